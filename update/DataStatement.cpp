/*
 * Reads the shape of one INSERT, UPDATE OR INSERT, UPDATE or DELETE statement with regular
 * expressions. The head gives the kind and the table; then a reader for that kind fills the
 * columns and values, the SET list or the WHERE condition. It sets plain only when the rest has
 * the expected form. The quote-aware helpers split lists at commas and find keywords without
 * looking inside '…' strings.
 */
#include "update/DataStatement.h"

#include <QRegularExpression>

namespace {

constexpr auto kOptions = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// Only a matched head reaches this, so text that holds INSERT without starting with it can only be
// UPDATE OR INSERT INTO.
DataStatement::Shape shapeOf(const QString& words)
{
    if (words.startsWith(QLatin1String("INSERT"), Qt::CaseInsensitive))
        return DataStatement::Shape::Insert;
    if (words.startsWith(QLatin1String("DELETE"), Qt::CaseInsensitive))
        return DataStatement::Shape::Delete;
    return words.contains(QLatin1String("INSERT"), Qt::CaseInsensitive) ? DataStatement::Shape::UpdateOrInsert
                                                                        : DataStatement::Shape::Update;
}

void readRows(DataStatement& statement, const QString& tail)
{
    // The values end at the first ")" that only a MATCHING list or the end follows, so that a call inside them stays.
    static const QRegularExpression rows(
        QStringLiteral("^\\s*\\(([^)]*)\\)\\s*VALUES\\s*\\((.*?)\\)\\s*(?:MATCHING\\s*\\(([^)]*)\\))?\\s*$"), kOptions);
    const QRegularExpressionMatch match = rows.match(tail);
    if (!match.hasMatch())
        return;
    // A tail in any other form returns before plain or any list is set.
    statement.plain = true;
    statement.columns = splitOutsideQuotes(match.captured(1), QLatin1Char(','));
    statement.values = splitOutsideQuotes(match.captured(2), QLatin1Char(','));
    // capturedStart is -1 when the optional MATCHING group took no part, which tells an absent
    // list from an empty one.
    if (match.capturedStart(3) >= 0)
        statement.matching = splitOutsideQuotes(match.captured(3), QLatin1Char(','));
}

void readUpdate(DataStatement& statement, const QString& tail)
{
    static const QRegularExpression set(QStringLiteral("^\\s+SET\\s+(.*)$"), kOptions);
    const QRegularExpressionMatch match = set.match(tail);
    if (!match.hasMatch())
        return;
    statement.plain = true;
    const QString rest = match.captured(1);
    const QLatin1StringView whereWord("WHERE");
    // WHERE counts only as a whole word outside quotes, so a column such as NOWHERE or a 'where'
    // literal does not split the statement.
    const qsizetype where = keywordOutsideQuotes(rest, whereWord);
    statement.setList = (where < 0 ? rest : rest.left(where)).trimmed();
    if (where >= 0)
        statement.condition = rest.mid(where + whereWord.size()).trimmed();
}

void readDelete(DataStatement& statement, const QString& tail)
{
    static const QRegularExpression where(QStringLiteral("^\\s+WHERE\\s+(.*)$"), kOptions);
    const QRegularExpressionMatch match = where.match(tail);
    if (match.hasMatch())
        statement.condition = match.captured(1).trimmed();
    // A DELETE with nothing after the table counts as plain; any tail other than a WHERE clause
    // does not.
    statement.plain = match.hasMatch() || tail.trimmed().isEmpty();
}

}  // namespace

std::optional<DataStatement> readDataStatement(const QString& statementText)
{
    // The table name is either double-quoted or made of word characters and $; toUpper also
    // uppercases a quoted name and keeps its quotes.
    static const QRegularExpression head(
        QStringLiteral("^\\s*(UPDATE\\s+OR\\s+INSERT\\s+INTO|INSERT\\s+INTO|DELETE\\s+FROM|UPDATE)\\s+"
                       "(\"[^\"]+\"|[\\w$]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = head.match(statementText);
    if (!match.hasMatch())
        return std::nullopt;
    DataStatement statement;
    statement.shape = shapeOf(match.captured(1));
    statement.table = match.captured(2).toUpper();
    const QString tail = statementText.mid(match.capturedEnd(0));
    switch (statement.shape) {
    case DataStatement::Shape::Insert:
    case DataStatement::Shape::UpdateOrInsert:
        readRows(statement, tail);
        break;
    case DataStatement::Shape::Update:
        readUpdate(statement, tail);
        break;
    case DataStatement::Shape::Delete:
        readDelete(statement, tail);
        break;
    }
    return statement;
}

// Every ' flips the state, so in 'it''s' the doubled quote flips twice and the rest stays quoted;
// double quotes are not tracked.
qsizetype indexOutsideQuotes(const QString& text, QChar c, qsizetype from)
{
    bool quoted = false;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar at = text.at(i);
        if (at == QLatin1Char('\''))
            quoted = !quoted;
        else if (at == c && !quoted)
            return i;
    }
    return -1;
}

QStringList splitOutsideQuotes(const QString& text, QChar separator)
{
    QStringList parts;
    qsizetype start = 0;
    // "a, 'x,y' ,b" gives a, 'x,y' and b; an empty text still gives one empty part.
    for (qsizetype at = indexOutsideQuotes(text, separator); at >= 0;
         at = indexOutsideQuotes(text, separator, at + 1)) {
        parts << text.mid(start, at - start).trimmed();
        start = at + 1;
    }
    parts << text.mid(start).trimmed();
    return parts;
}

qsizetype keywordOutsideQuotes(const QString& text, QLatin1StringView keyword)
{
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\''))
            quoted = !quoted;
        // A match must start the text or follow whitespace, and must end the text or be followed
        // by whitespace.
        if (quoted || (i > 0 && !text.at(i - 1).isSpace()))
            continue;
        if (QStringView(text).mid(i, keyword.size()).compare(keyword, Qt::CaseInsensitive) == 0
            && (i + keyword.size() == text.size() || text.at(i + keyword.size()).isSpace()))
            return i;
    }
    return -1;
}

std::pair<QString, QString> splitAssignment(const QString& item)
{
    // Only the first = splits: "a = b = c" gives A and "b = c"; with no = the name is empty and
    // the whole item is the value.
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    if (equals < 0)
        return {QString(), item.trimmed()};
    return {item.left(equals).trimmed().toUpper(), item.mid(equals + 1).trimmed()};
}
