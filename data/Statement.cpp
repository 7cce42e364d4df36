/*
 * Wraps one Firebird statement on a Connection and a Transaction. setSql() stores the text;
 * prepare(), which parameter setters and execute() run lazily, rewrites :NAME markers to ?,
 * prepares the statement and records each output column's layout in m_fields, with a row buffer of
 * the message's length. Setters fill m_params by name. execute() builds input metadata from those
 * values, then either opens a cursor and fetches the first row for a select, or executes once into
 * the row buffer. Field objects read the current row from that buffer by offset, and
 * connectionClosing() frees every handle without throwing.
 */
#include "data/Statement.h"

#include "data/DbError.h"
#include "data/FbApi.h"
#include "data/Win1251.h"

#include <QIODevice>
#include <QTimeZone>

#include <cmath>
#include <cstring>

using namespace Firebird;

namespace {

constexpr unsigned kWin1251CharSet = 52;
constexpr unsigned kOctetsCharSet = 1;
// Blobs move in 32 KiB pieces both ways; readBlob keeps a buffer of this size on the stack.
constexpr qint64 kBlobChunk = 32 * 1024;

// Releases a metadata interface when it leaves scope, including when a failed status throws.
struct MetadataOwner
{
    IMessageMetadata* metadata = nullptr;
    ~MetadataOwner()
    {
        if (metadata)
            metadata->release();
    }
};

template <typename T>
T readAt(const unsigned char* p)
{
    // memcpy reads values at offsets that may not be aligned for T.
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

qint64 pow10(int exponent)
{
    qint64 result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

// A scaled integer as exact decimal text: 153 with scale -2 gives "1.53".
QString scaledText(qint64 value, int scale)
{
    // A positive scale appends zeros: 12 with scale 2 gives "1200".
    if (scale >= 0)
        return QString::number(value) + QString(scale, QLatin1Char('0'));
    const bool negative = value < 0;
    QString digits = QString::number(value).remove(QLatin1Char('-'));
    const int places = -scale;
    // Too few digits get leading zeros so that one digit stays before the point: 5 with scale -3
    // becomes "0005", then "0.005".
    if (digits.size() <= places)
        digits = QString(places - digits.size() + 1, QLatin1Char('0')) + digits;
    digits.insert(digits.size() - places, QLatin1Char('.'));
    // The sign is removed at the start and put back at the end: -153 with scale -2 gives "-1.53".
    return negative ? QLatin1Char('-') + digits : digits;
}

bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

QString decodeText(const QByteArray& bytes, unsigned charSet)
{
    // OCTETS bytes map one to one onto Latin-1 characters; every other character set id is decoded
    // as Windows-1251.
    if (charSet == kOctetsCharSet)
        return QString::fromLatin1(bytes);
    return fromWin1251(bytes);
}

}  // namespace

// ---- Field ----

const unsigned char* Field::data() const
{
    // Without a current row the buffer holds no valid values, so reading throws.
    if (!m_statement->m_hasRow)
        throw DbError(QStringLiteral("No current row"));
    return m_statement->m_row.data() + m_statement->m_fields.at(static_cast<size_t>(m_index)).offset;
}

QString Field::name() const
{
    return m_statement->m_fields.at(static_cast<size_t>(m_index)).name;
}

int Field::type() const
{
    // The lowest bit of a type code marks the column nullable, as execute() sets with +1; clearing
    // it lets the switches compare with plain SQL_* values.
    return static_cast<int>(m_statement->m_fields.at(static_cast<size_t>(m_index)).type & ~1u);
}

int Field::subType() const
{
    return m_statement->m_fields.at(static_cast<size_t>(m_index)).subType;
}

int Field::scale() const
{
    return m_statement->m_fields.at(static_cast<size_t>(m_index)).scale;
}

bool Field::isNull() const
{
    if (!m_statement->m_hasRow)
        throw DbError(QStringLiteral("No current row"));
    const auto& info = m_statement->m_fields.at(static_cast<size_t>(m_index));
    // The null indicator is a short at nullOffset; any non-zero value means NULL.
    return readAt<short>(m_statement->m_row.data() + info.nullOffset) != 0;
}

QByteArray Field::asBytes() const
{
    if (isNull())
        return {};
    const auto& info = m_statement->m_fields.at(static_cast<size_t>(m_index));
    const unsigned char* p = data();
    switch (type()) {
    case SQL_TEXT:
        // CHAR columns give their full declared length, trailing padding included.
        return QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(info.length));
    case SQL_VARYING:
        // A VARCHAR value starts with a two-byte length, followed by that many bytes.
        return QByteArray(reinterpret_cast<const char*>(p + 2), readAt<unsigned short>(p));
    case SQL_BLOB:
        // The slot holds only the blob id; the whole blob is read from the server.
        return m_statement->readBlob(p);
    default:
        // Other types go through their text form, in UTF-8.
        return asString().toUtf8();
    }
}

QString Field::asString() const
{
    if (isNull())
        return {};
    const auto& info = m_statement->m_fields.at(static_cast<size_t>(m_index));
    const unsigned char* p = data();
    switch (type()) {
    case SQL_TEXT:
    case SQL_VARYING:
        // The raw bytes from asBytes() are decoded by the column's character set.
        return decodeText(asBytes(), info.charSet);
    case SQL_SHORT:
        return scaledText(readAt<short>(p), info.scale);
    case SQL_LONG:
        return scaledText(readAt<int>(p), info.scale);
    case SQL_INT64:
        return scaledText(readAt<qint64>(p), info.scale);
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        // Fifteen significant digits, in the shorter of fixed or exponent form: 0.1 stays "0.1".
        return QString::number(asDouble(), 'g', 15);
    case SQL_TIMESTAMP:
        return asDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case SQL_TYPE_DATE:
        return asDateTime().date().toString(QStringLiteral("yyyy-MM-dd"));
    case SQL_TYPE_TIME:
        return asDateTime().time().toString(QStringLiteral("HH:mm:ss"));
    case SQL_BOOLEAN:
        return *p ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case SQL_BLOB:
        // Sub-type 1 is text in the column's character set; other blobs map each byte to one
        // Latin-1 character.
        return info.subType == 1 ? decodeText(asBytes(), info.charSet) : QString::fromLatin1(asBytes());
    default:
        throw DbError(QStringLiteral("Unsupported type: ") + info.name);
    }
}

double Field::asDouble() const
{
    // NULL reads as 0.0, just as asInt64() gives 0 and asString() an empty text.
    if (isNull())
        return 0.0;
    const auto& info = m_statement->m_fields.at(static_cast<size_t>(m_index));
    const unsigned char* p = data();
    auto scaled = [&](qint64 value) {
        // Scaled integers divide by a power of ten: 153 with scale -2 gives 1.53, which a double
        // cannot hold exactly.
        return info.scale < 0 ? static_cast<double>(value) / static_cast<double>(pow10(-info.scale))
                              : static_cast<double>(value) * static_cast<double>(pow10(info.scale));
    };
    switch (type()) {
    case SQL_SHORT:
        return scaled(readAt<short>(p));
    case SQL_LONG:
        return scaled(readAt<int>(p));
    case SQL_INT64:
        return scaled(readAt<qint64>(p));
    case SQL_FLOAT:
        return static_cast<double>(readAt<float>(p));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return readAt<double>(p);
    default: {
        bool ok = false;
        // Text and other types are parsed from their text form; text that is not a number throws.
        const double value = asString().toDouble(&ok);
        if (!ok)
            throw DbError(QStringLiteral("Стойността на %1 не е число").arg(info.name));
        return value;
    }
    }
}

qint64 Field::asInt64() const
{
    if (isNull())
        return 0;
    const auto& info = m_statement->m_fields.at(static_cast<size_t>(m_index));
    const unsigned char* p = data();
    switch (type()) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
        const qint64 raw = type() == SQL_SHORT  ? readAt<short>(p)
                           : type() == SQL_LONG ? readAt<int>(p)
                                                : readAt<qint64>(p);
        // An integer with scale 0 comes back exactly, without passing through a double.
        if (info.scale == 0)
            return raw;
        // Scaled values round half away from zero: 155 with scale -1 is 15.5 and gives 16.
        return std::llround(asDouble());
    }
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return std::llround(asDouble());
    default: {
        bool ok = false;
        // trimmed() lets padded CHAR text such as "42   " parse.
        const qint64 value = asString().trimmed().toLongLong(&ok);
        if (!ok)
            throw DbError(QStringLiteral("Стойността на %1 не е цяло число").arg(info.name));
        return value;
    }
    }
}

QDateTime Field::asDateTime() const
{
    if (isNull())
        return {};
    const unsigned char* p = data();
    IUtil* util = fbapi::util();
    unsigned year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, fractions = 0;
    // Defaults for the part a type lacks: a TIME gets the date 1899-12-30, a DATE gets the time
    // 00:00.
    QDate date(1899, 12, 30);
    QTime time(0, 0);
    switch (type()) {
    case SQL_TIMESTAMP: {
        const auto stamp = readAt<ISC_TIMESTAMP>(p);
        util->decodeDate(stamp.timestamp_date, &year, &month, &day);
        util->decodeTime(stamp.timestamp_time, &hours, &minutes, &seconds, &fractions);
        date = QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
        // Fractions are in ten-thousandths of a second, so dividing by 10 gives milliseconds:
        // 12345 gives 1234 ms.
        time = QTime(static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                     static_cast<int>(fractions / 10));
        break;
    }
    case SQL_TYPE_DATE:
        util->decodeDate(readAt<ISC_DATE>(p), &year, &month, &day);
        date = QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
        break;
    case SQL_TYPE_TIME:
        util->decodeTime(readAt<ISC_TIME>(p), &hours, &minutes, &seconds, &fractions);
        time = QTime(static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                     static_cast<int>(fractions / 10));
        break;
    default:
        throw DbError(QStringLiteral("Стойността на %1 не е дата или час").arg(name()));
    }
    // With UTC as the zone, the stored wall time is kept as it is, unmoved by the local zone or
    // its daylight saving.
    return QDateTime(date, time, QTimeZone::utc());
}

// ---- Statement ----

Statement::Statement(Connection& connection, Transaction& transaction)
    : m_connection(connection), m_transaction(transaction)
{
    // Registered as a client of the connection; the destructor removes it first and only then
    // frees the handles.
    m_connection.addClient(this);
}

Statement::~Statement()
{
    m_connection.removeClient(this);
    freeHandles();
}

void Statement::freeHandles() noexcept
{
    fbapi::Status status;
    if (m_cursor) {
        // A cursor is closed on the server only while the transaction it was opened in is still
        // active; otherwise it is only released.
        if (m_transaction.active() && m_transaction.handle() == m_cursorTransaction) {
            m_cursor->close(&status);
            // close() and free() release the interface when they succeed, so release() is called
            // only on failure.
            if (status.failed())
                m_cursor->release();
        } else {
            m_cursor->release();
        }
        m_cursor = nullptr;
    }
    if (m_outputMetadata) {
        m_outputMetadata->release();
        m_outputMetadata = nullptr;
    }
    if (m_statement) {
        fbapi::Status freeStatus;
        m_statement->free(&freeStatus);
        if (freeStatus.failed())
            m_statement->release();
        m_statement = nullptr;
    }
    // After freeing, the statement reads as being at the end with no current row.
    m_eof = true;
    m_hasRow = false;
}

void Statement::connectionClosing() noexcept
{
    freeHandles();
}

void Statement::setSql(const QString& sql)
{
    // New text drops the prepared statement, its columns and its parameters, so the next use
    // prepares again.
    unprepare();
    m_sql = sql;
}

void Statement::unprepare()
{
    freeHandles();
    m_fields.clear();
    m_params.clear();
    m_paramNames.clear();
    m_row.clear();
}

// Copies the SQL, turning each :NAME marker into ? and adding one entry per marker to names, in
// order: empty for ?, the upper-cased name, or a quoted name as written. Text inside quotes and
// comments is copied unchanged.
QString Statement::replaceParameterMarkers(const QString& sql, QStringList* names)
{
    QString out;
    out.reserve(sql.size());
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        // A '...' or "..." run is copied whole; a doubled quote inside it is an escaped quote, so
        // 'it''s :x' stays as it is.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n) {
                if (sql.at(j) == c) {
                    if (j + 1 < n && sql.at(j + 1) == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote runs to the end of the text.
            const qsizetype end = std::min(j + 1, n);
            out += QStringView(sql).mid(i, end - i);
            i = end;
        } else if (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')) {
            qsizetype close = sql.indexOf(QLatin1String("*/"), i + 2);
            // An unclosed block comment runs to the end of the text.
            const qsizetype end = close < 0 ? n : close + 2;
            out += QStringView(sql).mid(i, end - i);
            i = end;
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            // A line comment stops before the line break, which the next pass copies.
            qsizetype eol = i;
            while (eol < n && sql.at(eol) != QLatin1Char('\n') && sql.at(eol) != QLatin1Char('\r'))
                ++eol;
            out += QStringView(sql).mid(i, eol - i);
            i = eol;
        } else if (c == QLatin1Char('?')) {
            if (names)
                names->append(QString());
            out += c;
            ++i;
        } else if (c == QLatin1Char(':') && i + 1 < n
                   && (isIdentifierChar(sql.at(i + 1)) || sql.at(i + 1) == QLatin1Char('"'))) {
            // Example: where a = :id or b = :"Id" becomes where a = ? or b = ?, with the names ID
            // and Id.
            qsizetype j = i + 1;
            QString name;
            if (sql.at(j) == QLatin1Char('"')) {
                const qsizetype close = sql.indexOf(QLatin1Char('"'), j + 1);
                const qsizetype end = close < 0 ? n : close;
                // An unclosed quoted name takes the rest of the text.
                name = sql.mid(j + 1, end - j - 1);
                j = close < 0 ? n : close + 1;
            } else {
                while (j < n && isIdentifierChar(sql.at(j)))
                    ++j;
                name = sql.mid(i + 1, j - i - 1).toUpper();
            }
            if (names)
                names->append(name);
            out += QLatin1Char('?');
            i = j;
        } else {
            // Everything else, including a colon not followed by a name, is copied unchanged.
            out += c;
            ++i;
        }
    }
    return out;
}

void Statement::prepare()
{
    // Preparing happens once; only unprepare(), which setSql() calls, clears m_statement so the
    // text is prepared again.
    if (m_statement)
        return;
    IAttachment* attachment = m_connection.attachment();
    ITransaction* transaction = m_transaction.handle();

    QStringList names;
    // With m_paramCheck off, the text goes to the server unchanged and every parameter gets an
    // empty name.
    const QString text = m_paramCheck ? replaceParameterMarkers(m_sql, &names) : m_sql;
    const QByteArray encoded = toWin1251(text);

    fbapi::Status status;
    const Connection::Call call(m_connection);
    IStatement* statement =
        attachment->prepare(&status, transaction, static_cast<unsigned>(encoded.size()), encoded.constData(),
                            static_cast<unsigned>(m_connection.sqlDialect()), IStatement::PREPARE_PREFETCH_METADATA);
    status.check();
    // The handle is stored at once, so that unprepare() in the catch below frees it on a later
    // failure.
    m_statement = statement;

    try {
        IMessageMetadata* output = m_statement->getOutputMetadata(&status);
        status.check();
        m_outputMetadata = output;
        const unsigned count = output->getCount(&status);
        status.check();
        m_fields.clear();
        for (unsigned i = 0; i < count; ++i) {
            FieldInfo info;
            const char* alias = output->getAlias(&status, i);
            status.check();
            // Column aliases arrive in Windows-1251 and are trimmed of padding.
            info.name = fromWin1251(QByteArray(alias)).trimmed();
            info.type = output->getType(&status, i);
            info.subType = output->getSubType(&status, i);
            info.scale = output->getScale(&status, i);
            info.length = output->getLength(&status, i);
            info.charSet = output->getCharSet(&status, i);
            info.offset = output->getOffset(&status, i);
            info.nullOffset = output->getNullOffset(&status, i);
            status.check();
            m_fields.push_back(info);
        }
        // The row buffer has the output message's length; the offsets recorded above point into
        // it.
        m_row.assign(output->getMessageLength(&status), 0);
        status.check();

        MetadataOwner input;
        input.metadata = m_statement->getInputMetadata(&status);
        status.check();
        const unsigned inputCount = input.metadata->getCount(&status);
        status.check();
        if (!m_paramCheck)
            names = QStringList(static_cast<int>(inputCount), QString());
        // names is padded or cut to the server's parameter count: a marker the rewrite missed gets
        // an empty name, and an extra name is dropped.
        while (names.size() < static_cast<int>(inputCount))
            names.append(QString());
        m_paramNames = names.mid(0, static_cast<int>(inputCount));
        // Every parameter starts as a default ParamValue until a setter fills it.
        m_params.assign(inputCount, ParamValue{});
    } catch (...) {
        // Any failure drops the prepared handle and the partial layout, so the next call prepares
        // afresh.
        unprepare();
        throw;
    }
}

std::vector<int> Statement::paramIndexes(const QString& name)
{
    prepare();
    std::vector<int> indexes;
    // Names match either upper-cased or exactly, so both :id and a quoted :"Id" are found; every
    // marker with the name is returned, and none throws.
    const QString wanted = name.toUpper();
    for (int i = 0; i < m_paramNames.size(); ++i) {
        if (m_paramNames.at(i) == wanted || m_paramNames.at(i) == name)
            indexes.push_back(i);
    }
    if (indexes.empty())
        throw DbError(QStringLiteral("Parameter %1 not found").arg(name));
    return indexes;
}

void Statement::setParamString(const QString& name, const QString& value)
{
    // The text is encoded once, and each marker with the name gets the same bytes.
    const QByteArray bytes = toWin1251(value);
    for (int i : paramIndexes(name)) {
        m_params[static_cast<size_t>(i)].kind = ParamKind::Text;
        m_params[static_cast<size_t>(i)].text = bytes;
    }
}

void Statement::setParamInt(const QString& name, qint64 value)
{
    for (int i : paramIndexes(name)) {
        m_params[static_cast<size_t>(i)].kind = ParamKind::Integer;
        m_params[static_cast<size_t>(i)].integer = value;
    }
}

void Statement::setParamNull(const QString& name)
{
    for (int i : paramIndexes(name))
        m_params[static_cast<size_t>(i)] = ParamValue{};
}

void Statement::setParamBlob(const QString& name, QIODevice& source)
{
    // The blob is written once, in the current transaction, and its id is shared by every marker
    // with the name.
    const std::vector<int> indexes = paramIndexes(name);
    ParamValue value;
    writeBlob(value, &source, nullptr);
    for (int i : indexes)
        m_params[static_cast<size_t>(i)] = value;
}

void Statement::setParamBlob(const QString& name, const QByteArray& bytes)
{
    const std::vector<int> indexes = paramIndexes(name);
    ParamValue value;
    writeBlob(value, nullptr, &bytes);
    for (int i : indexes)
        m_params[static_cast<size_t>(i)] = value;
}

void Statement::writeBlob(ParamValue& value, QIODevice* source, const QByteArray* bytes)
{
    IAttachment* attachment = m_connection.attachment();
    ITransaction* transaction = m_transaction.handle();
    fbapi::Status status;
    ISC_QUAD id{};
    const Connection::Call call(m_connection);
    // The server fills the blob id on creation; it is copied into value only after the blob has
    // been closed.
    IBlob* blob = attachment->createBlob(&status, transaction, &id, 0, nullptr);
    status.check();
    try {
        if (bytes) {
            // 70000 bytes go as 32768, 32768 and 4464.
            for (qsizetype pos = 0; pos < bytes->size(); pos += kBlobChunk) {
                const qsizetype len = std::min<qsizetype>(kBlobChunk, bytes->size() - pos);
                blob->putSegment(&status, static_cast<unsigned>(len), bytes->constData() + pos);
                status.check();
            }
        } else {
            QByteArray chunk(kBlobChunk, Qt::Uninitialized);
            for (;;) {
                // Reads to the end of the device; an empty source gives an empty blob.
                const qint64 got = source->read(chunk.data(), kBlobChunk);
                if (got < 0)
                    throw AppError(source->errorString());
                if (got == 0)
                    break;
                blob->putSegment(&status, static_cast<unsigned>(got), chunk.constData());
                status.check();
            }
        }
        blob->close(&status);
        status.check();
    } catch (...) {
        fbapi::Status cancelStatus;
        // cancel() discards the half-written blob; release() is needed only when cancel fails.
        blob->cancel(&cancelStatus);
        if (cancelStatus.failed())
            blob->release();
        throw;
    }
    value.kind = ParamKind::Blob;
    // The id is kept as raw bytes in the parameter, and execute() copies it into the input
    // message.
    std::memcpy(value.blobId, &id, sizeof id);
}

QByteArray Statement::readBlob(const unsigned char* blobId) const
{
    IAttachment* attachment = m_connection.attachment();
    ITransaction* transaction = m_transaction.handle();
    ISC_QUAD id;
    std::memcpy(&id, blobId, sizeof id);
    fbapi::Status status;
    const Connection::Call call(m_connection);
    IBlob* blob = attachment->openBlob(&status, transaction, &id, 0, nullptr);
    status.check();
    QByteArray result;
    try {
        char buffer[kBlobChunk];
        for (;;) {
            unsigned got = 0;
            // A segment larger than the buffer arrives in several pieces; the loop ends only at
            // RESULT_NO_DATA.
            const int rc = blob->getSegment(&status, sizeof buffer, buffer, &got);
            status.check();
            if (rc == IStatus::RESULT_NO_DATA)
                break;
            result.append(buffer, got);
        }
        blob->close(&status);
        status.check();
    } catch (...) {
        // On failure the blob is released without a close.
        blob->release();
        throw;
    }
    return result;
}

bool Statement::isQuery() const
{
    if (!m_statement)
        return false;
    fbapi::Status status;
    const unsigned type = m_statement->getType(&status);
    status.check();
    // Only SELECT and SELECT ... FOR UPDATE are run through a cursor.
    return type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
}

void Statement::execute()
{
    prepare();
    // close() drops any cursor of an earlier run before the statement runs again.
    close();
    ITransaction* transaction = m_transaction.handle();
    fbapi::Status status;

    MetadataOwner input;
    std::vector<unsigned char> inputBuffer;
    // Without parameters, execute passes null input metadata and a null buffer.
    if (!m_params.empty()) {
        MetadataOwner original;
        original.metadata = m_statement->getInputMetadata(&status);
        status.check();
        // The builder starts from the server's parameter layout and changes each slot to the type
        // of the value that was set, leaving the server to convert it to the declared type.
        IMetadataBuilder* builder = original.metadata->getBuilder(&status);
        status.check();
        try {
            for (unsigned i = 0; i < m_params.size(); ++i) {
                const ParamValue& value = m_params[i];
                const unsigned originalType = original.metadata->getType(&status, i) & ~1u;
                const unsigned originalCharSet = original.metadata->getCharSet(&status, i);
                status.check();
                switch (value.kind) {
                case ParamKind::Null:
                    // +1 makes the slot nullable; a NULL keeps the declared type.
                    builder->setType(&status, i, originalType + 1);
                    break;
                case ParamKind::Text:
                    builder->setType(&status, i, SQL_VARYING + 1);
                    // Text goes as a VARCHAR of its own length, at least 1 so that empty text
                    // still has a slot. It keeps a text column's character set, and otherwise uses
                    // Windows-1251, the encoding toWin1251 produced.
                    builder->setLength(&status, i, static_cast<unsigned>(std::max<qsizetype>(value.text.size(), 1)));
                    builder->setCharSet(&status, i,
                                        (originalType == SQL_TEXT || originalType == SQL_VARYING) ? originalCharSet
                                                                                                  : kWin1251CharSet);
                    break;
                case ParamKind::Integer:
                    // Integers always go as 64-bit values with scale 0, whatever the column's
                    // type.
                    builder->setType(&status, i, SQL_INT64 + 1);
                    builder->setLength(&status, i, sizeof(qint64));
                    builder->setScale(&status, i, 0);
                    break;
                case ParamKind::Blob:
                    builder->setType(&status, i, SQL_BLOB + 1);
                    builder->setLength(&status, i, sizeof(ISC_QUAD));
                    // A blob bound to a parameter that is not a blob is given sub-type 0.
                    if (originalType != SQL_BLOB)
                        builder->setSubType(&status, i, 0);
                    break;
                }
                status.check();
            }
            input.metadata = builder->getMetadata(&status);
            status.check();
        } catch (...) {
            builder->release();
            throw;
        }
        // The builder is released on both paths; input owns the metadata the builder produced.
        builder->release();

        // The buffer follows the new metadata, whose offsets match the lengths just set.
        inputBuffer.assign(input.metadata->getMessageLength(&status), 0);
        status.check();
        for (unsigned i = 0; i < m_params.size(); ++i) {
            const ParamValue& value = m_params[i];
            unsigned char* slot = inputBuffer.data() + input.metadata->getOffset(&status, i);
            // The null indicator is -1 for NULL and 0 for a value.
            const short nullFlag = value.kind == ParamKind::Null ? -1 : 0;
            std::memcpy(inputBuffer.data() + input.metadata->getNullOffset(&status, i), &nullFlag, sizeof nullFlag);
            status.check();
            switch (value.kind) {
            case ParamKind::Null:
                break;
            case ParamKind::Text: {
                // A VARCHAR slot holds a two-byte length, then the bytes.
                const auto length = static_cast<unsigned short>(value.text.size());
                std::memcpy(slot, &length, sizeof length);
                std::memcpy(slot + 2, value.text.constData(), static_cast<size_t>(value.text.size()));
                break;
            }
            case ParamKind::Integer:
                std::memcpy(slot, &value.integer, sizeof value.integer);
                break;
            case ParamKind::Blob:
                std::memcpy(slot, value.blobId, sizeof value.blobId);
                break;
            }
        }
    }

    // One Connection::Call covers both opening a cursor and executing.
    const Connection::Call call(m_connection);
    if (isQuery()) {
        IResultSet* cursor =
            m_statement->openCursor(&status, transaction, input.metadata,
                                    inputBuffer.empty() ? nullptr : inputBuffer.data(), m_outputMetadata, 0);
        status.check();
        m_cursor = cursor;
        m_cursorTransaction = transaction;
        // The first row is fetched at once, so m_hasRow tells whether the query returned any rows.
        m_eof = !fetch();
        m_hasRow = !m_eof;
    } else {
        // A statement with output columns, such as a procedure that returns values, fills m_row
        // once; that single row is current until next() ends it.
        const bool hasOutput = !m_fields.empty();
        m_statement->execute(&status, transaction, input.metadata, inputBuffer.empty() ? nullptr : inputBuffer.data(),
                             hasOutput ? m_outputMetadata : nullptr, hasOutput ? m_row.data() : nullptr);
        status.check();
        m_eof = !hasOutput;
        m_hasRow = hasOutput;
    }
}

bool Statement::fetch()
{
    fbapi::Status status;
    const Connection::Call call(m_connection);
    const int rc = m_cursor->fetchNext(&status, m_row.data());
    status.check();
    // RESULT_OK means a row was read into m_row; anything else ends the rows.
    return rc == IStatus::RESULT_OK;
}

void Statement::next()
{
    // With no cursor (after a non-query) or at the end, next() only marks the end.
    if (!m_cursor || m_eof) {
        m_eof = true;
        m_hasRow = false;
        return;
    }
    m_eof = !fetch();
    m_hasRow = !m_eof;
}

qint64 Statement::rowsAffected() const
{
    // Zero when nothing is prepared.
    if (!m_statement)
        return 0;
    fbapi::Status status;
    const ISC_UINT64 count = m_statement->getAffectedRecords(&status);
    status.check();
    return static_cast<qint64>(count);
}

Field Statement::field(int index) const
{
    // Valid indexes run from 0 to columnCount() - 1.
    if (index < 0 || index >= columnCount())
        throw DbError(QStringLiteral("Column %1 not found").arg(index));
    return Field(*this, index);
}

Field Statement::fieldByName(const QString& name) const
{
    for (int i = 0; i < columnCount(); ++i) {
        // Aliases compare without regard to case; among duplicate names, the first column wins.
        if (m_fields[static_cast<size_t>(i)].name.compare(name, Qt::CaseInsensitive) == 0)
            return Field(*this, i);
    }
    throw DbError(QStringLiteral("Field \"%1\" not found").arg(name));
}

void Statement::close()
{
    m_eof = true;
    m_hasRow = false;
    if (!m_cursor)
        return;
    // A cursor dies with the transaction it was opened in; then there is nothing left to close on the server.
    if (!m_transaction.active() || m_transaction.handle() != m_cursorTransaction) {
        m_cursor->release();
        m_cursor = nullptr;
        return;
    }
    fbapi::Status status;
    {
        const Connection::Call call(m_connection, false);
        m_cursor->close(&status);
    }
    // On failure the interface is released and forgotten before the status throws, so no handle is
    // left behind.
    if (status.failed()) {
        m_cursor->release();
        m_cursor = nullptr;
        status.check();
    }
    // close() has released the interface.
    m_cursor = nullptr;
}
