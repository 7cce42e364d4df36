/*
 * Compares the models tables stored in a database with the standard set built into the program.
 * parseCarriedModelsSet turns the carried script's UPDATE OR INSERT rows into per-table column
 * lists and rows keyed by their matching columns, with contents kept apart by model ID.
 * readModelsTables reads from each database table only the rows whose first key value the carried
 * set uses, in the same literal text form, and compareWithCarriedSet counts missing, differing and
 * office-only rows. Model contents are compared by length first; only for equal lengths does
 * markOtherContents ask the server to compare the bytes, marking those that differ.
 */
#include "models/ModelsComparison.h"

#include "data/AppError.h"
#include "data/Connection.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsExport.h"
#include "models/ModelsImport.h"
#include "update/DataStatement.h"
#include "update/ScriptParser.h"

#include <QSet>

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
    // The closing bracket is searched for outside quotes, so a ')' inside a literal does not end
    // the list; no '(' or no ')' gives nullopt, and the caller reports the row.
    const qsizetype close = indexOutsideQuotes(text, QLatin1Char(')'), pos + 1);
    if (close < 0)
        return std::nullopt;
    const QStringList items = splitOutsideQuotes(text.mid(pos + 1, close - pos - 1), QLatin1Char(','));
    pos = close + 1;
    return items;
}

// Skips spaces and matches the word case-insensitively, without checking what follows it; pos
// moves past the word only on a match.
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

// A model's contents come as their length; the server then compares the bytes of those whose length is the set's
// (markOtherContents). A MODELS without the contents column still reads.
QString contentsColumns(const QString& table)
{
    return table == QLatin1String("MODELS") ? QStringLiteral(", octet_length(t.SADARZANIE)") : QString();
}

// The rows whose first key column holds one of the set's values for it, and the count of every row: one row of
// nulls when none matches. The literals are the carried script's own.
QString carriedRowsSelect(const QString& table, const QString& firstKey, const QStringList& firstKeyLiterals,
                          bool withContents)
{
    // The server takes at most 1,500 values in one IN list.
    constexpr qsizetype kInListLimit = 1000;
    QStringList lists;
    // Literals are cut into IN lists of 1000 joined with or, so 2,300 literals give lists of 1000,
    // 1000 and 300. With no literals, the condition 1 = 0 matches no row and only the count row
    // comes back.
    for (qsizetype i = 0; i < firstKeyLiterals.size(); i += kInListLimit)
        lists << QStringLiteral("t.%1 in (%2)").arg(firstKey, firstKeyLiterals.mid(i, kInListLimit).join(u','));
    const QString match = lists.isEmpty() ? QStringLiteral("1 = 0") : lists.join(QStringLiteral(" or "));
    // The count comes from a derived table joined once: in the select list the server would count again for every row.
    return QStringLiteral("select t.*%1, n.total from (select count(*) as total from %2) n left join %2 t on %3 "
                          "order by %4")
        .arg(withContents ? contentsColumns(table) : QString(), table, match, QStringLiteral("t.") + firstKey);
}

// A database whose MODELS lacks the contents column still reads with the plain select.
bool tryExecute(Statement& statement, const QString& sql)
{
    // The statement is closed first so it can take a new query; a DbError is reported as false,
    // and any other exception passes on.
    try {
        statement.close();
        statement.setSql(sql);
        statement.execute();
        return true;
    } catch (const DbError&) {
        return false;
    }
}

// Joins the values at the key columns with ", ": a row keyed by ID and NR with 7 and 2 gives "7,
// 2". An index past the values gives an empty part. Carried and stored keys are built this way, so
// they match only when their literals are written alike.
QString keyOf(const QStringList& values, const std::vector<int>& keyIndexes)
{
    QStringList parts;
    for (int index : keyIndexes)
        parts.append(values.value(index));
    return parts.join(QStringLiteral(", "));
}

// Writes bytes as an upper-case hex literal, x'0AFF' for the bytes 0A FF, the form in which blob
// values compare.
QString hexLiteral(const QByteArray& bytes)
{
    return QStringLiteral("x'") + QString::fromLatin1(bytes.toHex().toUpper()) + QLatin1Char('\'');
}

}  // namespace

// Gives the text inside a quoted literal with doubled quotes undone, so 'O''K' gives O'K; anything
// not quoted at both ends, NULL included, gives an empty string.
QString textOfLiteral(const QString& literal)
{
    if (literal.size() < 2 || !literal.startsWith(QLatin1Char('\'')) || !literal.endsWith(QLatin1Char('\'')))
        return QString();
    return literal.mid(1, literal.size() - 2).replace(QStringLiteral("''"), QStringLiteral("'"));
}

// Linear search by exact name; nullptr when the set has no such table.
const CarriedTable* CarriedModelsSet::table(const QString& name) const
{
    for (const CarriedTable& carriedTable : tables) {
        if (carriedTable.name == name)
            return &carriedTable;
    }
    return nullptr;
}

// Every table of kModelsTables gets an entry first, in that order, so a table the script never
// mentions is still present with no columns or rows. Only data statements count, and each must be
// UPDATE OR INSERT INTO a known table, with a column list, VALUES of the same count and MATCHING
// keys, or the parse throws naming its line.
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
        // The table name runs to the next space and is upper-cased before it is matched against
        // the known names.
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
        // The first row of a table fixes its column order and key columns; every later row must
        // list the same columns in the same order after upper-casing.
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
        // A repeated key keeps its first place in keys, but its row takes the later values.
        const QString key = keyOf(*values, keyIndexes);
        if (!table.rows.contains(key))
            table.keys.push_back(key);
        table.rows.insert(key, *values);
        // Each carried model gets a contents entry with no value, which a contents line may then
        // fill.
        if (table.name == QLatin1String("MODELS"))
            set.contents[parseModelId(key)] = std::nullopt;
    }
    for (const QString& line : contentsLines) {
        // Lines that parseContentsLine does not accept are skipped. A later line for the same ID
        // overwrites an earlier one, and a line for an ID the script lacks still adds an entry.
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

// -1 when the column is absent.
int StoredTable::columnIndex(const QString& column) const
{
    return static_cast<int>(columns.indexOf(column));
}

// Gives a value in the same text form as the carried script's literals, so the two compare as
// strings: NULL, a blob as a hex literal, anything else as SqlLiteral writes it.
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

// A contents value appears in rows only as its length, "1024 bytes" for 1024 bytes, so equal
// lengths compare equal until markOtherContents marks those whose bytes differ.
QString contentsDigest(qint64 length)
{
    return QStringLiteral("%1 bytes").arg(length);
}

QString contentsDigest(const QByteArray& bytes)
{
    return contentsDigest(bytes.size());
}

namespace {

// Appended to a stored digest whose bytes differ from the carried contents of the same length, so
// "1024 bytes" becomes "1024 bytes, other bytes" and no longer matches.
const QString kOtherBytes = QStringLiteral(", other bytes");

// One server request: which of `models` (the set's contents of the length the office holds) the office holds byte
// for byte. The contents travel as parameters, in pieces of at most one parameter's length, and the server compares
// each piece with the same piece of the stored contents; it answers the IDs that hold, each followed by a blank.
QSet<int> sameContents(Connection& connection, Transaction& transaction,
                       const std::vector<std::pair<int, const QByteArray*>>& models)
{
    // Every piece becomes one parameter, p0, p1 and so on, numbered across all models. With a
    // piece length of kMaxLength L, a model of 2L + 1 bytes gets pieces starting at 1, L + 1 and
    // 2L + 1, the last one a single byte.
    QStringList declarations;
    QStringList checks;
    std::vector<ImmediateValue> values;
    for (const auto& [id, contents] : models) {
        QStringList pieces;
        for (qsizetype at = 0; at < contents->size(); at += ImmediateValue::kMaxLength) {
            const QByteArray piece = contents->mid(at, ImmediateValue::kMaxLength);
            const QString name = QStringLiteral("p%1").arg(values.size());
            declarations << QStringLiteral("%1 varchar(%2) character set octets = ?").arg(name).arg(piece.size());
            pieces << QStringLiteral("substring(SADARZANIE from %1 for %2) = :%3").arg(at + 1).arg(piece.size()).arg(name);
            values.push_back(ImmediateValue::bytes(piece));
        }
        // A model counts as the same only when its row exists and every piece matches; its ID and
        // a blank are then appended to the answer. Only models of equal length are sent, so
        // matching every piece means matching all the bytes.
        checks << QStringLiteral("  if (exists(select 1 from MODELS where ID = %1 and %2)) then same = same || '%1 ';\n")
                      .arg(id)
                      .arg(pieces.join(QStringLiteral(" and ")));
    }
    const QString sql = QStringLiteral("execute block (%1)\nreturns (same varchar(%2))\nas\nbegin\n"
                                       "  same = '';\n%3  suspend;\nend")
                            .arg(declarations.join(QStringLiteral(", ")))
                            .arg(ImmediateValue::kMaxLength)
                            .arg(checks.join(QString()));
    QSet<int> same;
    const QByteArray answer = connection.executeImmediateReading(transaction, sql, values);
    // The answer is split on blanks; the empty part after the last blank, and anything else that
    // is not a number, is skipped.
    for (const QByteArray& id : answer.split(' ')) {
        bool isNumber = false;
        const int value = id.toInt(&isNumber);
        if (isNumber)
            same.insert(value);
    }
    return same;
}

}  // namespace

// Does nothing unless the contents column was read as a length. It asks only about models whose
// carried contents are non-empty and whose stored digest equals the carried one, then appends
// kOtherBytes to each model it asked about that the server did not report as the same; models of
// other lengths already differ and are not sent.
void markOtherContents(Connection& connection, Transaction& transaction, const CarriedModelsSet& carried,
                       StoredTable& models)
{
    const int contentsIndex = models.columnIndex(QString::fromLatin1(kContentsColumn));
    if (contentsIndex < 0)
        return;
    // Only what can still be the same goes: contents of the same length, not empty.
    constexpr qsizetype kMaxRequestBytes = 32 * 1024;
    constexpr qsizetype kMaxRequestModels = 100;
    std::vector<std::pair<int, const QByteArray*>> request;
    qsizetype requestBytes = 0;
    QSet<int> asked;
    QSet<int> same;
    // Sends the gathered models as one request and starts a new, empty one.
    const auto send = [&] {
        if (request.empty())
            return;
        same.unite(sameContents(connection, transaction, request));
        request.clear();
        requestBytes = 0;
    };
    // Models are gathered in carried order. A batch goes out before a model that would take it
    // past 32 KiB of contents, or when it already holds 100 models.
    for (const auto& [id, contents] : carried.contents) {
        if (!contents || contents->isEmpty())
            continue;
        const auto row = models.rows.constFind(QString::number(id));
        if (row == models.rows.cend() || row->at(contentsIndex) != contentsDigest(*contents))
            continue;
        // A model of more than one request's bytes goes alone.
        if (!request.empty()
            && (requestBytes + contents->size() > kMaxRequestBytes || qsizetype(request.size()) == kMaxRequestModels))
            send();
        request.emplace_back(id, &*contents);
        requestBytes += contents->size();
        asked.insert(id);
    }
    send();
    for (const int id : std::as_const(asked)) {
        if (!same.contains(id))
            models.rows[QString::number(id)][contentsIndex] += kOtherBytes;
    }
}

// Reads each table of kModelsTables, in that order, into a StoredTable, starting the transaction
// when it is not active. A table that fails to read is still listed, with the error text and no
// rows, so one bad table does not stop the others.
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
        // Key columns come from the carried table; otherwise they are ID for MODELS and ID, NR for
        // the other tables.
        QStringList keyColumns =
            carriedTable && !carriedTable->keyColumns.isEmpty()
                ? carriedTable->keyColumns
                : (table.name == QLatin1String("MODELS") ? QStringList{QStringLiteral("ID")}
                                                         : QStringList{QStringLiteral("ID"), QStringLiteral("NR")});
        // Distinct non-empty first-key literals of the carried rows limit the read to rows the
        // comparison can use. Rows that share the first key with a carried row but differ in a
        // later key part are read too, and they count as the office's own.
        QStringList firstKeyLiterals;
        if (carriedTable) {
            const qsizetype firstKeyIndex = carriedTable->columns.indexOf(keyColumns.first());
            for (const QString& key : carriedTable->keys) {
                const QString literal = carriedTable->rows.value(key).value(firstKeyIndex);
                if (!literal.isEmpty() && !firstKeyLiterals.contains(literal))
                    firstKeyLiterals << literal;
            }
        }
        try {
            // For MODELS, the select with the contents length is tried first and the plain select
            // runs when it fails; other tables go straight to the plain select.
            const bool withContents =
                table.name == QLatin1String("MODELS")
                && tryExecute(statement, carriedRowsSelect(table.name, keyColumns.first(), firstKeyLiterals, true));
            if (!withContents) {
                statement.close();
                statement.setSql(carriedRowsSelect(table.name, keyColumns.first(), firstKeyLiterals, false));
                statement.execute();
            }
            // The select adds the count as its last column, and for MODELS with contents the
            // length just before it, so the table's own columns are all but these one or two.
            const int extraColumns = withContents ? 2 : 1;
            const int columnCount = statement.columnCount() - extraColumns;
            for (int i = 0; i < columnCount; ++i)
                table.columns.append(trimmedName(statement.field(i).name()).toUpper());
            const int contentsIndex = withContents ? table.columnIndex(QString::fromLatin1(kContentsColumn)) : -1;
            std::vector<int> keyIndexes;
            for (const QString& keyColumn : std::as_const(keyColumns)) {
                keyIndexes.push_back(table.columnIndex(keyColumn));
                if (keyIndexes.back() < 0)
                    throw AppError(QStringLiteral("липсва колоната ") + keyColumn);
            }
            while (!statement.eof()) {
                // Every row carries the same total. With an empty table the left join still gives
                // one row, so totalRows is set to 0 from it.
                table.totalRows = static_cast<int>(statement.field(statement.columnCount() - 1).asInt64());
                // A null first key marks the row of nulls that the left join gives when no row
                // matches.
                if (statement.field(keyIndexes.front()).isNull()) {
                    statement.next();
                    continue;
                }
                QStringList values;
                values.reserve(columnCount);
                for (int i = 0; i < columnCount; ++i) {
                    // The contents column itself is not used; its value is the length from the
                    // extra column, as a digest or NULL.
                    if (i == contentsIndex) {
                        const Field length = statement.field(columnCount);
                        values.append(length.isNull() ? QStringLiteral("NULL") : contentsDigest(length.asInt64()));
                    } else {
                        values.append(comparableValue(statement.field(i)));
                    }
                }
                const QString key = keyOf(values, keyIndexes);
                table.keys.push_back(key);
                table.rows.insert(key, values);
                statement.next();
            }
            statement.close();
            if (withContents)
                markOtherContents(connection, transaction, carried, table);
        } catch (const DbError& e) {
            table = StoredTable{table.name, {}, {}, {}, 0, e.text()};
            try {
                statement.close();
            } catch (...) {
            }
        } catch (const AppError& e) {
            table = StoredTable{table.name, {}, {}, {}, 0, e.text()};
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

// True when no table has an error, and so also when there are no tables.
bool ModelsComparison::complete() const
{
    return std::all_of(tables.begin(), tables.end(), [](const TableComparison& t) { return t.error.isEmpty(); });
}

// For each stored table, counts the carried rows, the carried keys the database lacks, the carried
// rows with any differing column, and the rows the database holds beyond the carried set. A read
// error, a missing carried table or a carried column the database lacks leaves the result with
// only the error and the carried count.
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
                // MODELS contents are judged separately below, so they do not make a row different
                // here.
                if (carriedTable->columns.at(i) == contentsColumn && table.name == QLatin1String("MODELS"))
                    continue;
                if (storedRow->at(storedIndexes.at(static_cast<size_t>(i))) != carriedRow.at(i)) {
                    ++result.differentRows;
                    break;
                }
            }
        }
        // Office rows are all stored rows less the rows read whose key is carried: a total of 120
        // with 35 read rows keyed as carried gives 85.
        result.officeRows = table.totalRows;
        for (const QString& key : table.keys) {
            if (carriedTable->rows.contains(key))
                --result.officeRows;
        }
        comparison.tables.push_back(result);

        // Contents are compared only when they were read as lengths, and a carried model with no
        // stored row is left to the missing count. Equal digests mean equal bytes for non-empty
        // contents, because markOtherContents has marked those that differ; a NULL on either side
        // equals only a NULL.
        const int contentsIndex = table.columnIndex(contentsColumn);
        if (table.name == QLatin1String("MODELS") && contentsIndex >= 0) {
            comparison.contentsKnown = true;
            const int nameIndex = table.columnIndex(QStringLiteral("NAME"));
            for (const auto& [id, contents] : carried.contents) {
                const auto storedRow = table.rows.constFind(QString::number(id));
                if (storedRow == table.rows.cend())
                    continue;
                const QString after = contents ? contentsDigest(*contents) : QStringLiteral("NULL");
                if (storedRow->at(contentsIndex) != after) {
                    // The model's name is its stored NAME literal with the quotes removed, or
                    // empty when there is no NAME column.
                    comparison.differentContents.push_back(
                        {id, nameIndex >= 0 ? textOfLiteral(storedRow->at(nameIndex)) : QString()});
                }
            }
        }
    }
    return comparison;
}
