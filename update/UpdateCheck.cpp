/*
 * Derives read-only queries from an update script that test whether each data statement's effect
 * is already in the database, runs them, and judges each section of the script between COMMITs.
 * planUpdateChecks parses the script into a plan: one StatementCheck per data statement, and one
 * with a negated line per COMMIT. plannedSections groups that plan into SectionCheck records plus
 * pointers into the plan, so the plan must outlive them. runChecks sends every query as one UNION
 * ALL, addCheckedRow gathers its rows by line, and applyResults turns them into a section's
 * verdict. checkUpdateSections chains these steps and falls back to one query per section when the
 * combined one fails.
 */
#include "update/UpdateCheck.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "update/DataStatement.h"
#include "update/ScriptParser.h"

#include <QRegularExpression>

#include <map>

namespace {

// Caps both the rows each check returns (FIRST n) and the examples kept for a section.
constexpr int kExamples = 5;

bool isIdentifier(const QString& text)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z][A-Za-z0-9_$]*$"));
    return identifier.match(text).hasMatch();
}

// Only quoted strings with doubled quotes, signed integers or decimals, and NULL qualify; "1e5" or
// a cast does not.
bool isLiteral(const QString& text)
{
    static const QRegularExpression literal(QStringLiteral("^(?:'(?:[^']|'')*'|[+-]?[0-9]+(?:\\.[0-9]+)?|NULL)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return literal.match(text).hasMatch();
}

// "column = literal" pairs; empty when any part is of another shape.
std::optional<std::vector<std::pair<QString, QString>>> assignments(const QStringList& parts)
{
    std::vector<std::pair<QString, QString>> pairs;
    for (const QString& part : parts) {
        std::pair<QString, QString> pair = splitAssignment(part);
        if (!isIdentifier(pair.first) || !isLiteral(pair.second))
            return std::nullopt;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// The key columns of a condition made of "column = literal" joined by AND; empty for any other condition.
QStringList equalityColumns(const QString& condition)
{
    // "1 = 1" yields no columns, because "1" is no identifier; an OR or a comparison other than
    // "=" yields none either.
    QStringList columns;
    static const QRegularExpression andWord(QStringLiteral("\\s+AND\\s+"), QRegularExpression::CaseInsensitiveOption);
    for (const QString& part : condition.split(andWord)) {
        const std::optional<std::vector<std::pair<QString, QString>>> pair = assignments({part});
        if (!pair)
            return {};
        columns << pair->front().first;
    }
    return columns;
}

QString sqlText(const QString& text)
{
    // Doubles each quote, so the text O'Brien becomes 'O''Brien'.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// A key text such as "ID=281, NR=2", built by the server from the row.
QString keyExpression(const QStringList& columns)
{
    QStringList parts;
    for (const QString& column : columns) {
        // For columns ID and NR this builds 'ID=' || coalesce(cast(ID as varchar(100)), 'NULL') ||
        // ', NR=' || ..., so the server prints each differing row's key.
        parts << sqlText((parts.isEmpty() ? QString() : QStringLiteral(", ")) + column + QLatin1Char('='))
                     + QStringLiteral(" || coalesce(cast(%1 as varchar(100)), 'NULL')").arg(column);
    }
    // With no key columns the key is NULL, and addCheckedRow then keeps no example for the row.
    return parts.isEmpty() ? QStringLiteral("cast(null as varchar(1))") : parts.join(QStringLiteral(" || "));
}

QString differingRows(int line, const QString& keyText, const QString& from)
{
    // Each check yields at most kExamples rows of the same shape, so the checks can be joined by
    // UNION ALL: a 'C' marker, the statement's line, n as the total count of differing rows (the
    // same on every row) and one example key.
    return QStringLiteral("select cast('C' as char(1)), cast(%1 as integer), cast(n as bigint), k from (select first "
                          "%2 count(*) over () n, cast(%3 as varchar(250)) k from %4)")
        .arg(line)
        .arg(kExamples)
        .arg(keyText, from);
}

QString checkOf(const QString& text, int line)
{
    const QString statement = text.trimmed();
    // Parameters or anything that looks like one cannot be read back; a colon inside a quoted value can.
    if (indexOutsideQuotes(statement, QLatin1Char('?')) >= 0 || indexOutsideQuotes(statement, QLatin1Char(':')) >= 0)
        return QString();
    const std::optional<DataStatement> read = readDataStatement(statement);
    if (!read || !read->plain || !isIdentifier(read->table))
        return QString();
    const QString& table = read->table;

    switch (read->shape) {
    case DataStatement::Shape::UpdateOrInsert: {
        const QStringList& columns = read->columns;
        const QStringList& values = read->values;
        // Without MATCHING no key is known, so no check is built.
        if (!read->matching || columns.size() != values.size())
            return QString();
        QStringList sameRow;
        QStringList keyText;
        for (qsizetype i = 0; i < columns.size(); ++i) {
            if (!isIdentifier(columns.at(i)) || !isLiteral(values.at(i)))
                return QString();
            // The row counts as present only if every listed column holds its value; a missing row
            // yields one row from rdb$database with n = 1.
            sameRow << QStringLiteral("%1 is not distinct from %2").arg(columns.at(i).toUpper(), values.at(i));
        }
        for (const QString& key : *read->matching) {
            const qsizetype index = columns.indexOf(key, Qt::CaseInsensitive);
            if (index < 0)
                return QString();
            // Quotes are dropped from the key example: CODE = 'A' shows as CODE=A.
            keyText << key.toUpper() + QLatin1Char('=') + QString(values.at(index)).remove(QLatin1Char('\''));
        }
        return differingRows(line, sqlText(keyText.join(QStringLiteral(", "))),
                             QStringLiteral("rdb$database where not exists (select 1 from %1 where %2)")
                                 .arg(table, sameRow.join(QStringLiteral(" and "))));
    }
    case DataStatement::Shape::Update: {
        // Without WHERE every row of the table is tested.
        const QString condition = read->condition.value_or(QStringLiteral("1 = 1"));
        const std::optional<std::vector<std::pair<QString, QString>>> set =
            assignments(splitOutsideQuotes(read->setList, QLatin1Char(',')));
        if (!set || set->empty())
            return QString();
        QStringList differs;
        QStringList setColumns;
        for (const auto& [column, value] : *set) {
            differs << QStringLiteral("%1 is distinct from %2").arg(column, value);
            setColumns << column;
        }
        // UPDATE T SET A = 1 WHERE ID = 5 checks "T where (ID = 5) and (A is distinct from 1)"
        // with key ID=5; a condition of another shape falls back to the SET columns as the key.
        QStringList keyColumns = equalityColumns(condition);
        if (keyColumns.isEmpty())
            keyColumns = setColumns;
        return differingRows(
            line, keyExpression(keyColumns),
            QStringLiteral("%1 where (%2) and (%3)").arg(table, condition, differs.join(QStringLiteral(" or "))));
    }
    case DataStatement::Shape::Delete:
        // A DELETE without WHERE is not checked; with one, every row that still matches counts as
        // differing.
        if (!read->condition)
            return QString();
        return differingRows(line, keyExpression(equalityColumns(*read->condition)),
                             QStringLiteral("%1 where %2").arg(table, *read->condition));
    // An INSERT gets no query, since its table and values say nothing about whether it already
    // ran.
    case DataStatement::Shape::Insert:
        break;
    }
    return QString();
}

// Runs the union of the checks; the rows of a line that holds are none.
std::map<int, CheckedLine> runChecks(Connection& connection, Transaction& transaction,
                                     const std::vector<const StatementCheck*>& checks)
{
    QStringList selects;
    for (const StatementCheck* check : checks)
        selects << check->sql;
    std::map<int, CheckedLine> results;
    if (selects.isEmpty())
        return results;
    Statement statement(connection, transaction);
    // One round trip for all checks; any single failing check makes the whole union fail.
    statement.setSql(selects.join(QStringLiteral("\r\nunion all\r\n")));
    statement.execute();
    while (!statement.eof()) {
        // Field 0 is the 'C' marker; fields 1 to 3 are line, count and example.
        addCheckedRow(results, statement.field(1).asInt64(), statement.field(2).asInt64(),
                      statement.field(3).isNull() ? QString() : statement.field(3).asString());
        statement.next();
    }
    statement.close();
    return results;
}

void applyResults(SectionCheck& section, const std::vector<const StatementCheck*>& checks,
                  const std::map<int, CheckedLine>& results)
{
    section.differingRows = 0;
    for (const StatementCheck* check : checks) {
        const auto found = results.find(check->line);
        if (found == results.end())
            continue;
        section.differingRows += found->second.differing;
        for (const QString& example : found->second.examples) {
            if (section.examples.size() < kExamples)
                section.examples << example;
        }
    }
    // Without differing rows a section holds only when it has no unchecked statements; otherwise
    // its verdict is left untouched.
    if (section.differingRows > 0)
        section.holds = false;
    else if (section.unchecked.empty())
        section.holds = true;
}

// The sections of a plan, each with the checks that have a query.
struct PlannedSections
{
    std::vector<SectionCheck> sections;
    std::vector<std::vector<const StatementCheck*>> checks;
};

PlannedSections plannedSections(const std::vector<StatementCheck>& plan)
{
    PlannedSections planned;
    for (const StatementCheck& check : plan) {
        if (planned.sections.empty() || planned.sections.back().section != check.section) {
            // A COMMIT that opens no section closes nothing: there was no data statement before
            // it.
            if (check.line < 0)
                continue;  // a COMMIT with nothing before it
            planned.sections.push_back(SectionCheck{check.section, check.line, check.line, {}, 0, {}, {}, {}});
            planned.checks.emplace_back();
        }
        SectionCheck& section = planned.sections.back();
        // A COMMIT's negated line becomes positive here, so the section ends at the COMMIT itself.
        section.lastLine = check.line < 0 ? -check.line : check.line;
        if (check.line < 0)
            continue;
        if (check.sql.isEmpty())
            section.unchecked.push_back(check.line);
        else
            planned.checks.back().push_back(&check);
    }
    return planned;
}

}  // namespace

std::vector<StatementCheck> planUpdateChecks(const QString& script)
{
    std::vector<StatementCheck> checks;
    ScriptParser parser(script);
    int section = 1;
    try {
        // Sections are numbered from 1; only a COMMIT, not a retaining commit or a rollback,
        // starts a new one.
        while (std::optional<ScriptStatement> statement = parser.next()) {
            switch (statement->kind) {
            case StatementKind::Data:
                checks.push_back({statement->line, section, checkOf(statement->text, statement->line)});
                break;
            case StatementKind::Commit:
                // The COMMIT's own line closes the section; it is kept as a check without a query.
                checks.push_back({-statement->line, section, QString()});
                ++section;
                break;
            case StatementKind::Other:
            case StatementKind::Invalid:
                // From an unknown or unsupported statement on, the runner would stop with a
                // failure, so nothing after it is planned.
                return checks;
            default:
                break;
            }
        }
    } catch (const AppError&) {
        // An unclosed comment: the runner stops there as well.
    }
    return checks;
}

void addCheckedRow(std::map<int, CheckedLine>& results, qint64 line, qint64 differing, const QString& example)
{
    CheckedLine& result = results[static_cast<int>(line)];
    // Every row of a line carries the same total, so repeated rows overwrite it with an equal
    // value.
    result.differing = static_cast<int>(differing);
    if (!example.isEmpty())
        result.examples << example.trimmed();
}

std::vector<SectionCheck> sectionResults(const std::vector<StatementCheck>& plan,
                                         const std::map<int, CheckedLine>& results)
{
    PlannedSections planned = plannedSections(plan);
    for (size_t i = 0; i < planned.sections.size(); ++i)
        applyResults(planned.sections[i], planned.checks[i], results);
    return planned.sections;
}

std::vector<SectionCheck> checkUpdateSections(Connection& connection, Transaction& transaction, const QString& script)
{
    const std::vector<StatementCheck> plan = planUpdateChecks(script);
    // The pointers in planned refer to plan, which lives until the end of this function.
    PlannedSections planned = plannedSections(plan);
    if (!transaction.active())
        transaction.start();
    std::vector<const StatementCheck*> all;
    for (const auto& checks : planned.checks)
        all.insert(all.end(), checks.begin(), checks.end());
    try {
        // sectionResults groups the plan anew, so this attempt leaves planned untouched for the
        // fallback below.
        return sectionResults(plan, runChecks(connection, transaction, all));
    } catch (const DbError&) {
        // A table or column that one section names is missing: read each section alone.
    }
    for (size_t i = 0; i < planned.sections.size(); ++i) {
        SectionCheck& section = planned.sections[i];
        try {
            applyResults(section, planned.checks[i], runChecks(connection, transaction, planned.checks[i]));
        } catch (const DbError& e) {
            // A section whose own query fails has no verdict; differingRows -1 and the error text
            // mark it.
            section.holds.reset();
            section.differingRows = -1;
            section.error = e.text();
        }
    }
    return planned.sections;
}
