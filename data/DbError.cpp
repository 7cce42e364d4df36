/*
 * Builds DbError values from the client library's status vector: it gathers the gds codes, joins
 * the interpreted message lines and reads the SQLSTATE. The codes let callers classify an error as
 * a lock conflict or a lost connection. A process-wide text set by noteSilentLink(), guarded by a
 * mutex, replaces the message of lost-connection errors for as long as it is set.
 */
#include "data/DbError.h"

#include "data/Win1251.h"

#include <firebird/Interface.h>

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <mutex>

DbError::DbError(const QString& message, std::intptr_t iscCode, const QString& sqlState,
                 std::vector<std::intptr_t> gdsCodes)
    : AppError(message), m_iscCode(iscCode), m_sqlState(sqlState), m_gdsCodes(std::move(gdsCodes))
{}

QString decodeClientText(const char* text)
{
    // A stateless decoder starts fresh on each call; invalid UTF-8 sets hasError(), and the same
    // bytes are then read again as WIN1251.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8.decode(QByteArrayView(text));
    if (!utf8.hasError())
        return decoded;
    return fromWin1251(QByteArray(text));
}

namespace {

std::mutex g_silenceMutex;
QString g_silenceText;

}  // namespace

void DbError::noteSilentLink(const QString& text)
{
    // The mutex pairs this write with the read in fromStatus().
    std::lock_guard lock(g_silenceMutex);
    g_silenceText = text;
}

DbError DbError::fromStatus(const Firebird::IStatus* status)
{
    const std::intptr_t* vector = status->getErrors();

    std::vector<std::intptr_t> codes;
    // Walks the kind/value entries up to isc_arg_end and keeps only the gds codes, in order, so
    // codes.front() is the first one reported.
    for (const std::intptr_t* p = vector; *p != isc_arg_end;) {
        const std::intptr_t kind = *p++;
        if (kind == isc_arg_gds)
            codes.push_back(*p);
        // isc_arg_cstring carries a length before its pointer; every other argument is one value.
        p += (kind == isc_arg_cstring) ? 2 : 1;
    }

    QStringList lines;
    char buffer[1024];
    const ISC_STATUS* cursor = vector;
    // Each call writes one message into the buffer and moves the cursor on; a result of zero ends
    // the loop.
    while (fb_interpret(buffer, sizeof buffer, &cursor) > 0)
        lines << decodeClientText(buffer);
    QString message = lines.join(QStringLiteral("\r\n"));
    // Only the final stop goes: "Lock conflict." becomes "Lock conflict".
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    if (message.isEmpty())
        message = QStringLiteral("Unknown database error");

    // Room for a five-character SQLSTATE and its terminator; zeroed so the text ends even if
    // nothing is written.
    char state[6] = {};
    fb_sqlstate(state, vector);
    // iscCode is the first gds code, or 0 when the vector has none.
    const std::intptr_t first = codes.empty() ? 0 : codes.front();
    DbError error(message, first, QString::fromLatin1(state), std::move(codes));
    // Only the message is replaced; the codes and the state stay, so the new error still reports
    // isConnectionLost().
    if (error.isConnectionLost()) {
        std::lock_guard lock(g_silenceMutex);
        if (!g_silenceText.isEmpty())
            error = DbError(g_silenceText, first, QString::fromLatin1(state), error.gdsCodes());
    }
    return error;
}

DbError DbError::notOpen()
{
    return DbError(QStringLiteral("Cannot perform operation -- DB is not open"));
}

bool DbError::hasCode(std::intptr_t code) const
{
    // A linear search over the stored codes; an empty list never matches.
    return std::find(m_gdsCodes.begin(), m_gdsCodes.end(), code) != m_gdsCodes.end();
}

bool DbError::isLockConflict() const
{
    return hasCode(isc_lock_conflict) || hasCode(isc_update_conflict) || hasCode(isc_deadlock)
           || hasCode(isc_concurrent_transaction);
}

bool DbError::isConnectionLost() const
{
    return hasCode(isc_network_error) || hasCode(isc_net_read_err) || hasCode(isc_net_write_err)
           || hasCode(isc_conn_lost) || hasCode(isc_lost_db_connection) || hasCode(isc_att_shutdown)
           || hasCode(isc_shutdown);
}
