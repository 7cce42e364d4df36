#include "models/ModelsComparison.h"

#include "data/AppError.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsExport.h"
#include "models/ModelsImport.h"
#include "update/ScriptParser.h"

#include <ibase.h>

#include <algorithm>

namespace {

const QString kRowStart = QStringLiteral("UPDATE OR INSERT INTO ");

QString rowError(const ScriptStatement& statement)
{
    return QStringLiteral("Ред %1 от скрипта на моделите не е ред на таблица: %2")
        .arg(statement.line)
        .arg(statement.text.left(80));
}

// Reads "(a, b, c)" from pos; literals keep their quotes, with a doubled quote inside left as written.
std::optional<QStringList> parenthesisedList(const QString& text, qsizetype& pos)
{
    while (pos < text.size() && text.at(pos).isSpace())
        ++pos;
    if (pos >= text.size() || text.at(pos) != QLatin1Char('('))
        return std::nullopt;
    ++pos;
    QStringList items;
    QString item;
    while (pos < text.size()) {
        const QChar c = text.at(pos);
        if (c == QLatin1Char('\'')) {
            const qsizetype start = pos++;
            while (pos < text.size()) {
                if (text.at(pos) == QLatin1Char('\'')) {
                    if (pos + 1 < text.size() && text.at(pos + 1) == QLatin1Char('\'')) {
                        pos += 2;
                        continue;
                    }
                    break;
                }
                ++pos;
            }
            if (pos >= text.size())
                return std::nullopt;
            item += text.mid(start, pos - start + 1);
            ++pos;
        } else if (c == QLatin1Char(',') || c == QLatin1Char(')')) {
            items.append(item.trimmed());
            item.clear();
            ++pos;
            if (c == QLatin1Char(')'))
                return items;
        } else {
            item += c;
            ++pos;
        }
    }
    return std::nullopt;
}

bool skipWord(const QString& text, qsizetype& pos, QLatin1StringView word)
{
    while (pos < text.size() && text.at(pos).isSpace())
        ++pos;
    if (text.mid(pos, word.size()).compare(word, Qt::CaseInsensitive) != 0)
        return false;
    pos += word.size();
    return true;
}

QString trimmedName(const QString& name)
{
    return name.trimmed();
}

const QString kInlineContentsSelect = QStringLiteral(
    "select t.*, iif(octet_length(t.SADARZANIE) <= 4000, cast(t.SADARZANIE as varchar(4000) character set octets), "
    "null) from MODELS t");

// A database whose MODELS lacks the contents column still reads with the plain select.
bool tryExecute(Statement& statement, const QString& sql)
{
    try {
        statement.close();
        statement.setSql(sql);
        statement.execute();
        return true;
    } catch (const DbError&) {
        return false;
    }
}

QString keyOf(const QStringList& values, const std::vector<int>& keyIndexes)
{
    QStringList parts;
    for (int index : keyIndexes)
        parts.append(values.value(index));
    return parts.join(QStringLiteral(", "));
}

QString hexLiteral(const QByteArray& bytes)
{
    return QStringLiteral("x'") + QString::fromLatin1(bytes.toHex().toUpper()) + QLatin1Char('\'');
}

}  // namespace

QString textOfLiteral(const QString& literal)
{
    if (literal.size() < 2 || !literal.startsWith(QLatin1Char('\'')) || !literal.endsWith(QLatin1Char('\'')))
        return QString();
    return literal.mid(1, literal.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
}

const CarriedTable* CarriedModelsSet::table(const QString& name) const
{
    for (const CarriedTable& carriedTable : tables) {
        if (carriedTable.name == name)
            return &carriedTable;
    }
    return nullptr;
}

CarriedModelsSet parseCarriedModelsSet(const QString& modelsScript, const QStringList& contentsLines)
{
    CarriedModelsSet set;
    for (const char* name : kModelsTables)
        set.tables.push_back(CarriedTable{QString::fromLatin1(name), {}, {}, {}, {}});

    ScriptParser parser(modelsScript);
    while (std::optional<ScriptStatement> statement = parser.next()) {
        if (statement->kind != StatementKind::Data)
            continue;
        const QString& text = statement->text;
        if (!text.startsWith(kRowStart, Qt::CaseInsensitive))
            throw AppError(rowError(*statement));
        qsizetype pos = kRowStart.size();
        const qsizetype nameEnd = text.indexOf(QLatin1Char(' '), pos);
        const QString tableName = text.mid(pos, nameEnd - pos).trimmed().toUpper();
        pos = nameEnd;
        std::optional<QStringList> columns = parenthesisedList(text, pos);
        std::optional<QStringList> values;
        std::optional<QStringList> keys;
        if (columns && skipWord(text, pos, QLatin1StringView("VALUES")))
            values = parenthesisedList(text, pos);
        if (values && skipWord(text, pos, QLatin1StringView("MATCHING")))
            keys = parenthesisedList(text, pos);
        auto found = std::find_if(set.tables.begin(), set.tables.end(),
                                  [&](const CarriedTable& t) { return t.name == tableName; });
        if (!keys || values->size() != columns->size() || found == set.tables.end())
            throw AppError(rowError(*statement));

        CarriedTable& table = *found;
        for (QString& column : *columns)
            column = column.toUpper();
        if (table.columns.isEmpty()) {
            table.columns = *columns;
            for (const QString& key : std::as_const(*keys))
                table.keyColumns.append(key.toUpper());
        } else if (table.columns != *columns) {
            throw AppError(rowError(*statement));
        }
        std::vector<int> keyIndexes;
        for (const QString& keyColumn : std::as_const(table.keyColumns)) {
            const int index = static_cast<int>(table.columns.indexOf(keyColumn));
            if (index < 0)
                throw AppError(rowError(*statement));
            keyIndexes.push_back(index);
        }
        const QString key = keyOf(*values, keyIndexes);
        if (!table.rows.contains(key))
            table.keys.push_back(key);
        table.rows.insert(key, *values);
        if (table.name == QLatin1String("MODELS"))
            set.contents[parseModelId(key)] = std::nullopt;
    }
    for (const QString& line : contentsLines) {
        const std::optional<ContentsLine> contents = parseContentsLine(line);
        if (contents)
            set.contents[parseModelId(contents->idText)] = contents->value;
    }
    return set;
}

CarriedModelsSet carriedModelsSet()
{
    const EmbeddedForm::Models carried = EmbeddedForm::carriedModels();
    return parseCarriedModelsSet(carried.script, carried.contentsLines);
}

int StoredTable::columnIndex(const QString& column) const
{
    return static_cast<int>(columns.indexOf(column));
}

QString comparableValue(const Field& column)
{
    if (column.isNull())
        return QStringLiteral("NULL");
    if (column.type() == SQL_BLOB)
        return hexLiteral(column.asBytes());
    try {
        return SqlLiteral(column);
    } catch (const AppError&) {
        // A type the export cannot write (a boolean, say) still compares by its text.
        return column.asString();
    }
}

std::vector<StoredTable> readModelsTables(Connection& connection, Transaction& transaction,
                                          const CarriedModelsSet& carried)
{
    if (!transaction.active())
        transaction.start();
    std::vector<StoredTable> tables;
    Statement statement(connection, transaction);
    for (const char* name : kModelsTables) {
        StoredTable table;
        table.name = QString::fromLatin1(name);
        const CarriedTable* carriedTable = carried.table(table.name);
        QStringList keyColumns =
            carriedTable && !carriedTable->keyColumns.isEmpty()
                ? carriedTable->keyColumns
                : (table.name == QLatin1String("MODELS") ? QStringList{QStringLiteral("ID")}
                                                         : QStringList{QStringLiteral("ID"), QStringLiteral("NR")});
        try {
            const QString order = QStringLiteral(" order by ") + keyColumns.join(QStringLiteral(", "));
            // Short contents come inline with their row: a blob of its own costs round trips of its own.
            const bool inlineContents =
                table.name == QLatin1String("MODELS") && tryExecute(statement, kInlineContentsSelect + order);
            if (!inlineContents) {
                statement.close();
                statement.setSql(QStringLiteral("select * from ") + table.name + order);
                statement.execute();
            }
            const int columnCount = statement.columnCount() - (inlineContents ? 1 : 0);
            for (int i = 0; i < columnCount; ++i)
                table.columns.append(trimmedName(statement.field(i).name()).toUpper());
            const int contentsIndex = table.columnIndex(QString::fromLatin1(kContentsColumn));
            std::vector<int> keyIndexes;
            for (const QString& keyColumn : std::as_const(keyColumns)) {
                keyIndexes.push_back(table.columnIndex(keyColumn));
                if (keyIndexes.back() < 0)
                    throw AppError(QStringLiteral("липсва колоната ") + keyColumn);
            }
            while (!statement.eof()) {
                QStringList values;
                values.reserve(columnCount);
                for (int i = 0; i < columnCount; ++i) {
                    if (inlineContents && i == contentsIndex && !statement.field(columnCount).isNull())
                        values.append(hexLiteral(statement.field(columnCount).asBytes()));
                    else
                        values.append(comparableValue(statement.field(i)));
                }
                const QString key = keyOf(values, keyIndexes);
                table.keys.push_back(key);
                table.rows.insert(key, values);
                statement.next();
            }
            statement.close();
        } catch (const DbError& e) {
            table = StoredTable{table.name, {}, {}, {}, e.text()};
            try {
                statement.close();
            } catch (...) {
            }
        } catch (const AppError& e) {
            table = StoredTable{table.name, {}, {}, {}, e.text()};
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

bool ModelsComparison::complete() const
{
    return std::all_of(tables.begin(), tables.end(), [](const TableComparison& t) { return t.error.isEmpty(); });
}

ModelsComparison compareWithCarriedSet(const std::vector<StoredTable>& stored, const CarriedModelsSet& carried)
{
    ModelsComparison comparison;
    const QString contentsColumn = QString::fromLatin1(kContentsColumn);
    for (const StoredTable& table : stored) {
        TableComparison result;
        result.table = table.name;
        const CarriedTable* carriedTable = carried.table(table.name);
        result.carriedRows = carriedTable ? static_cast<int>(carriedTable->keys.size()) : 0;
        result.error = table.error;
        std::vector<int> storedIndexes;
        if (result.error.isEmpty() && carriedTable) {
            for (const QString& column : carriedTable->columns) {
                storedIndexes.push_back(table.columnIndex(column));
                if (storedIndexes.back() < 0) {
                    result.error = QStringLiteral("липсва колоната ") + column;
                    break;
                }
            }
        }
        if (!result.error.isEmpty() || !carriedTable) {
            comparison.tables.push_back(result);
            continue;
        }
        for (const QString& key : carriedTable->keys) {
            const auto storedRow = table.rows.constFind(key);
            if (storedRow == table.rows.cend()) {
                ++result.missingRows;
                continue;
            }
            const QStringList& carriedRow = carriedTable->rows.value(key);
            for (qsizetype i = 0; i < carriedTable->columns.size(); ++i) {
                if (carriedTable->columns.at(i) == contentsColumn && table.name == QLatin1String("MODELS"))
                    continue;
                if (storedRow->at(storedIndexes.at(static_cast<size_t>(i))) != carriedRow.at(i)) {
                    ++result.differentRows;
                    break;
                }
            }
        }
        for (const QString& key : table.keys) {
            if (!carriedTable->rows.contains(key))
                ++result.officeRows;
        }
        comparison.tables.push_back(result);

        if (table.name == QLatin1String("MODELS")) {
            const int contentsIndex = table.columnIndex(contentsColumn);
            const int nameIndex = table.columnIndex(QStringLiteral("NAME"));
            for (const auto& [id, contents] : carried.contents) {
                const auto storedRow = table.rows.constFind(QString::number(id));
                if (storedRow == table.rows.cend() || contentsIndex < 0)
                    continue;
                const QString after = contents ? hexLiteral(*contents) : QStringLiteral("NULL");
                const QString& now = storedRow->at(contentsIndex);
                if (now != QLatin1String("NULL") && now != after) {
                    comparison.differentContents.push_back(
                        {id, nameIndex >= 0 ? textOfLiteral(storedRow->at(nameIndex)) : QString()});
                }
            }
        }
    }
    return comparison;
}
