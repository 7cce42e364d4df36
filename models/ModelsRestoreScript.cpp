/*
 * Writes an isql script that puts back what an import of the carried models set would change. It
 * covers the rows of the set's tables as they are stored now, deletions of the rows the import
 * would insert, and the stored contents of models outside the set that a contents line replaces.
 * Everything is read in the given transaction before ScriptWriter buffers the lines into the file
 * and checks each statement's length. Non-null blobs enter the VALUES list as an empty x'' and are
 * rebuilt by appended UPDATE pieces, keeping each statement under the limit.
 */
#include "models/ModelsRestoreScript.h"

#include "data/AppError.h"
#include "data/CheckedFile.h"
#include "data/DbError.h"
#include "data/Statement.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <ibase.h>

#include <set>

namespace {

// A DSQL statement is at most 64 KB in Firebird 3; a piece in hexadecimal takes twice its bytes.
constexpr qsizetype kBlobPiece = 30000;
// ScriptWriter::statement checks this limit in characters. A blob piece of 30000 bytes becomes
// 60000 hex digits, which leaves room for the UPDATE around it.
constexpr qsizetype kMaxStatement = 65000;

// Accepts only printable ASCII, 0x20 to 0x7E. Text holding any other byte, a tab or a line break
// included, is written by restoreLiteral as a hex literal.
bool isPlainAscii(const QByteArray& bytes)
{
    for (char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code > 0x7E)
            return false;
    }
    return true;
}

// Gives the bytes as an uppercase hexadecimal string literal: the bytes 0x0A and 0xFF give
// x'0AFF', and no bytes give x''.
QString hexLiteral(QByteArrayView bytes)
{
    return QStringLiteral("x'") + QString::fromLatin1(bytes.toByteArray().toHex().toUpper()) + QLatin1Char('\'');
}

// A comment must not end early, and the script stays ASCII.
QString commentText(const QString& text)
{
    QString safe;
    for (QChar c : text)
        safe += c.unicode() >= 0x20 && c.unicode() < 0x7F ? c : QLatin1Char('?');
    return safe.replace(QStringLiteral("*/"), QStringLiteral("*?"));
}

// key holds the key columns' comparable values joined with ", ", the same form the set uses for
// its keys. blobs pairs each non-null blob column with its stored bytes.
struct RowToRestore
{
    QString key;
    QString values;  // the VALUES list, blobs as x'' when not NULL
    std::vector<std::pair<QString, QByteArray>> blobs;
};

// Gathers the script's lines as Latin-1 and writes them to the file once 64 KB have built up.
// flush must be called after the last line, or the tail is never written.
class ScriptWriter
{
public:
    explicit ScriptWriter(CheckedFile& file) : m_file(file) {}

    void statement(const QString& text)
    {
        if (text.size() > kMaxStatement)
            throw AppError(QStringLiteral("Ред на копието е по-дълъг от 64 KB: %1").arg(text.left(80)));
        line(text);
    }
    void line(const QString& text)
    {
        m_pending += text.toLatin1() + "\n";
        if (m_pending.size() >= kWriteBlock)
            flush();
    }
    void flush()
    {
        m_file.write(m_pending);
        m_pending.clear();
    }

private:
    static constexpr qsizetype kWriteBlock = 64 * 1024;
    CheckedFile& m_file;
    QByteArray m_pending;
};

// Splits the key back on ", " and pairs its parts with the key columns in order: columns ID, SIDE
// and key "5, 2" give ID = 5 AND SIDE = 2.
QString whereKey(const QStringList& keyColumns, const QString& key)
{
    const QStringList values = key.split(QStringLiteral(", "));
    QStringList parts;
    for (qsizetype i = 0; i < keyColumns.size(); ++i)
        parts.append(keyColumns.at(i) + QStringLiteral(" = ") + values.value(i));
    return parts.join(QStringLiteral(" AND "));
}

void appendBlob(ScriptWriter& writer, const QString& table, const QString& column, const QString& where,
                const QByteArray& bytes)
{
    // Each UPDATE appends at most kBlobPiece bytes, so 70000 bytes take three statements of 30000,
    // 30000 and 10000 bytes. Empty bytes write no statement, and the x'' from the VALUES list
    // stays.
    for (qsizetype at = 0; at < bytes.size(); at += kBlobPiece) {
        writer.statement(
            QStringLiteral("UPDATE %1 SET %2 = %2 || %3 WHERE %4;")
                .arg(table, column,
                     hexLiteral(QByteArrayView(bytes).sliced(at).first(std::min(kBlobPiece, bytes.size() - at))),
                     where));
    }
}

// Reads one table's rows whose key the set names, with the literals that give them back exactly.
std::vector<RowToRestore> rowsToRestore(Statement& statement, const CarriedTable& table, QString& error)
{
    std::vector<RowToRestore> rows;
    statement.close();
    statement.setSql(QStringLiteral("select ") + table.columns.join(QStringLiteral(", ")) + QStringLiteral(" from ")
                     + table.name);
    try {
        // A failed select is handed back through error with no rows rather than thrown; the caller
        // turns it into an AppError that names the table.
        statement.execute();
    } catch (const DbError& e) {
        error = e.text();
        return rows;
    }
    std::vector<int> keyIndexes;
    for (const QString& keyColumn : table.keyColumns)
        keyIndexes.push_back(static_cast<int>(table.columns.indexOf(keyColumn)));
    while (!statement.eof()) {
        QStringList keyParts;
        for (int index : keyIndexes)
            keyParts.append(comparableValue(statement.field(index)));
        RowToRestore row;
        row.key = keyParts.join(QStringLiteral(", "));
        if (table.rows.contains(row.key)) {
            QStringList values;
            for (int i = 0; i < statement.columnCount(); ++i) {
                const Field column = statement.field(i);
                // A non-null blob stays empty in the VALUES list and its bytes are appended later
                // by appendBlob, so a large blob cannot make the INSERT too long. A null blob
                // falls through to restoreLiteral and is written as NULL.
                if (column.type() == SQL_BLOB && !column.isNull()) {
                    values.append(QStringLiteral("x''"));
                    row.blobs.emplace_back(table.columns.at(i), column.asBytes());
                } else {
                    try {
                        values.append(restoreLiteral(column));
                    } catch (const AppError& e) {
                        throw AppError(QStringLiteral("Колоната %1.%2 не може да бъде запазена точно: %3")
                                           .arg(table.name, table.columns.at(i), e.text()));
                    }
                }
            }
            row.values = values.join(QStringLiteral(", "));
            rows.push_back(std::move(row));
        }
        statement.next();
    }
    statement.close();
    return rows;
}

}  // namespace

// Gives a literal that reads back as the stored value. That is NULL for null, the integer's text,
// a floating value with an exponent, quoted text when it is plain ASCII and hex otherwise, or a
// quoted ISO date. Any other type throws AppError "тип <code>".
QString restoreLiteral(const Field& column)
{
    if (column.isNull())
        return QStringLiteral("NULL");
    switch (column.type()) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
        return column.asString();
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        // An exponent makes it an approximate literal, read back as a double; 17 digits give the same double.
        return QString::number(column.asDouble(), 'e', 16);
    case SQL_TEXT:
    case SQL_VARYING: {
        const QByteArray bytes = column.asBytes();
        if (!isPlainAscii(bytes))
            return hexLiteral(bytes);
        // Single quotes are doubled, so O'Neil becomes 'O''Neil'.
        return QLatin1Char('\'') + QString::fromLatin1(bytes).replace(QLatin1Char('\''), QStringLiteral("''"))
               + QLatin1Char('\'');
    }
    case SQL_TYPE_DATE:
        return QLatin1Char('\'') + column.asDateTime().date().toString(Qt::ISODate) + QLatin1Char('\'');
    default:
        throw AppError(QStringLiteral("тип %1").arg(column.type()));
    }
}

RestoreScriptResult writeModelsRestoreScript(Connection& connection, Transaction& transaction,
                                             const CarriedModelsSet& carried, const QString& path, bool replaceExisting)
{
    const QString nativePath = QDir::toNativeSeparators(path);
    if (!replaceExisting && CheckedFile::nameExists(path))
        throw AppError(CheckedFile::existingText(path));

    // Everything is read before the file is opened: a table that cannot be copied leaves no file behind.
    if (!transaction.active())
        transaction.start();
    Statement statement(connection, transaction);
    std::vector<std::vector<RowToRestore>> tables;
    for (const CarriedTable& table : carried.tables) {
        QString error;
        // A table with no columns adds an empty list, so that tables stays indexed like
        // carried.tables.
        tables.push_back(table.columns.isEmpty() ? std::vector<RowToRestore>{}
                                                 : rowsToRestore(statement, table, error));
        if (!error.isEmpty())
            throw AppError(QStringLiteral("Таблицата %1 не може да бъде прочетена: %2").arg(table.name, error));
    }
    // Models outside the set whose contents a contents line replaces.
    std::vector<std::pair<int, std::optional<QByteArray>>> otherContents;
    const CarriedTable* models = carried.table(QStringLiteral("MODELS"));
    statement.close();
    statement.setSql(QStringLiteral("select ID, SADARZANIE from MODELS"));
    statement.execute();
    while (!statement.eof()) {
        const QString id = comparableValue(statement.field(0));
        // Only models that are not among the set's MODELS rows are taken here, because the UPDATE
        // OR INSERT statements already put those rows back whole.
        if (carried.contents.count(id.toInt()) && !(models && models->rows.contains(id))) {
            const Field contents = statement.field(1);
            otherContents.emplace_back(id.toInt(), contents.isNull() ? std::nullopt
                                                                     : std::optional<QByteArray>(contents.asBytes()));
        }
        statement.next();
    }
    statement.close();

    removeLeftoversOf(path);
    CheckedFile file(path, replaceExisting ? CheckedFile::Existing::Replace : CheckedFile::Existing::Refuse);
    ScriptWriter writer(file);
    RestoreScriptResult result;
    result.path = nativePath;

    writer.line(QStringLiteral("/* Puts back the rows of MODELS, MODELS2SIDES, MODELS2TAXES and MODELS2DETAIL that an "
                               "import of the standard models"));
    writer.line(QStringLiteral("   overwrites or inserts, as they were in %1 on %2.")
                    .arg(commentText(connection.databaseName()),
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    writer.line(QStringLiteral("   Run it with: isql-fb -bail -i FILE DATABASE (all of it or nothing: one COMMIT at "
                               "the end). */"));
    writer.line(QStringLiteral("SET NAMES WIN1251;"));

    // Rows the import inserts go first, children before their models.
    for (size_t t = carried.tables.size(); t-- > 0;) {
        const CarriedTable& table = carried.tables[t];
        std::set<QString> present;
        for (const RowToRestore& row : tables[t])
            present.insert(row.key);
        for (const QString& key : table.keys) {
            if (present.count(key))
                continue;
            writer.statement(
                QStringLiteral("DELETE FROM %1 WHERE %2;").arg(table.name, whereKey(table.keyColumns, key)));
            ++result.rowsDeleted;
        }
    }
    // Forward order puts models back before the rows that refer to them. UPDATE OR INSERT matching
    // the key columns rewrites each row whether or not it still exists.
    for (size_t t = 0; t < carried.tables.size(); ++t) {
        const CarriedTable& table = carried.tables[t];
        for (const RowToRestore& row : tables[t]) {
            writer.statement(QStringLiteral("UPDATE OR INSERT INTO %1 (%2) VALUES (%3) MATCHING (%4);")
                                 .arg(table.name, table.columns.join(QStringLiteral(", ")), row.values,
                                      table.keyColumns.join(QStringLiteral(", "))));
            for (const auto& [column, bytes] : row.blobs)
                appendBlob(writer, table.name, column, whereKey(table.keyColumns, row.key), bytes);
            ++result.rowsPutBack;
        }
    }
    for (const auto& [id, contents] : otherContents) {
        const QString where = QStringLiteral("ID = %1").arg(id);
        // The contents are first set to NULL or to an empty blob, which the appended pieces then
        // fill.
        writer.statement(QStringLiteral("UPDATE MODELS SET SADARZANIE = %1 WHERE %2;")
                             .arg(contents ? QStringLiteral("x''") : QStringLiteral("NULL"), where));
        if (contents)
            appendBlob(writer, QStringLiteral("MODELS"), QStringLiteral("SADARZANIE"), where, *contents);
    }
    writer.line(QStringLiteral("COMMIT;"));
    // Writes the buffered tail before the file is committed and its size is read.
    writer.flush();
    file.commit();
    result.bytes = file.size();
    return result;
}
