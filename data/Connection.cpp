/*
 * Opens and runs one Firebird attachment through the client library's dispatcher. open() first
 * tries a bounded TCP connect of its own to a remote host and arms the link watch. It then
 * attaches with a WIN1251 parameter block and turns the library's terse errors into texts that say
 * what happened. Finally it reads the dialect, server version, file identity and size in one info
 * round trip. Every later library call runs inside a Call, which checks a requested stop and
 * brackets the call for the link watch. The executeImmediate variants build their own messages:
 * VARCHAR for text and bytes, BIGINT for integers.
 */
#include "data/Connection.h"

#include "data/AppError.h"
#include "data/CountedWord.h"
#include "data/DatabaseLocation.h"
#include "data/DbError.h"
#include "data/FbApi.h"
#include "data/LinkWatch.h"
#include "data/Transaction.h"
#include "data/Win1251.h"

#include <QElapsedTimer>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Firebird;
using fbapi::clientString;

ImmediateValue ImmediateValue::text(const QString& value)
{
    // Text is encoded as WIN1251, the same character set the attach asks for with
    // isc_dpb_lc_ctype. The number is unused and stays 0.
    return {Kind::Text, toWin1251(value), 0};
}

ImmediateValue ImmediateValue::bytes(const QByteArray& value)
{
    // Bytes go out unchanged; immediateMessage() sends them with the OCTETS character set, not
    // WIN1251.
    return {Kind::Bytes, value, 0};
}

ImmediateValue ImmediateValue::integer(qint64 value)
{
    // For an integer the data stays empty and the value travels in the number field, written as a
    // BIGINT.
    return {Kind::Integer, {}, value};
}

namespace {

// The connection parameter that sets the forms of data types, from version 4 on; version 3's headers lack it.
constexpr unsigned char kDpbSetBind = 93;

// open() passes the client dialect here, while createDatabase() and dropDatabase() always pass 3.
fbapi::XpbBuilder attachParameters(const Credentials& credentials, int dialect)
{
    fbapi::Status status;
    fbapi::XpbBuilder dpb = fbapi::newXpb(IXpbBuilder::DPB);
    dpb->insertString(&status, isc_dpb_user_name, clientString(credentials.user).c_str());
    dpb->insertString(&status, isc_dpb_password, clientString(credentials.password).c_str());
    dpb->insertString(&status, isc_dpb_lc_ctype, "WIN1251");
    dpb->insertInt(&status, isc_dpb_sql_dialect, dialect);
    // The timeout is in seconds, the same unit checkServerAnswers() multiplies by 1000.
    dpb->insertInt(&status, isc_dpb_connect_timeout, credentials.connectTimeout);
    // A version 4 server sends its new types (DECFLOAT, INT128, the time zone types, also from expressions such as
    // SUM of a BIGINT or CURRENT_TIMESTAMP) in forms this client library cannot read; asked at the attach, it sends
    // them as the version 3 types. Older servers and the embedded engine accept the item and ignore it.
    dpb->insertString(&status, kDpbSetBind, "decfloat to legacy;int128 to legacy;time zone to legacy");
    // The status is checked only once, after the last item has been inserted.
    status.check();
    return dpb;
}

DbError cancelledError()
{
    // A stop noticed by this code, rather than by the library, still reports as a cancellation,
    // with isc_cancelled and SQLSTATE HY008.
    return DbError(QStringLiteral("operation was cancelled"), isc_cancelled, QStringLiteral("HY008"), {isc_cancelled});
}

QString noAnswerText(const QString& host, int timeoutSeconds)
{
    // The seconds are worded by counted(), which is given both word forms.
    return QStringLiteral("Сървърът %1 не отговори за %2")
        .arg(host, counted(timeoutSeconds, QStringLiteral("секунда"), QStringLiteral("секунди")));
}

// The Firebird release whose engine writes files of an on-disk structure.
QString releaseOfStructure(int major, int minor)
{
    // Example: structure 13.0 gives "4", and 13.1 gives "5". An unknown major such as 10 is shown
    // as its raw structure numbers.
    switch (major) {
    case 11:
        return QStringLiteral("2.5");
    case 12:
        return QStringLiteral("3");
    case 13:
        return minor == 0 ? QStringLiteral("4") : QStringLiteral("5");
    default:
        return QStringLiteral("(структура %1.%2)").arg(major).arg(minor);
    }
}

// A plain path is opened by the engine inside this process, which reads the files of its own version only (version 3:
// on-disk structure 12). A file of another version is refused in words that name the engine it needs.
std::optional<QString> otherEngineText(const QString& path, const DbError& error)
{
    // The regex takes the file's structure and the engine's supported structure from a text such
    // as "found 13.0, support 12.0".
    static const QRegularExpression versions(QStringLiteral("found (\\d+)\\.(\\d+), support (\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch match = versions.match(error.text());
    // Any other error, or a wrong_ods whose text does not match, gives nullopt, and open()
    // rethrows the original error.
    if (!error.hasCode(isc_wrong_ods) || !match.hasMatch())
        return std::nullopt;
    // Example: "found 13.0, support 12.0" gives needed "4" and embedded "3".
    const QString needed = releaseOfStructure(match.captured(1).toInt(), match.captured(2).toInt());
    const QString embedded = releaseOfStructure(match.captured(3).toInt(), match.captured(4).toInt());
    // %1 appears twice, so the suggested connection string is the server address followed by the
    // same path.
    return QStringLiteral("%1 е база данни на Firebird %2, а вграденото ядро на тази програма е на Firebird %3 и не я "
                          "отваря: отворете я през сървър на Firebird %2 (например 127.0.0.1:%1)")
        .arg(path, needed, embedded);
}

// The client library's connect() to a server waits for as long as the system retries (minutes) when the host drops
// the request; its connect timeout covers only what follows. A connect of our own, bounded, comes first. Returns the
// server's host, empty for a local database, and its port.
QString checkServerAnswers(const QString& connectionString, int timeoutSeconds, const std::atomic<bool>& stop,
                           QString* portOut)
{
    auto [host, port] = LinkWatch::hostAndPort(connectionString);
    // A local database has no host, so there is nothing to probe; the empty result also tells
    // open() not to arm the link watch.
    if (host.isEmpty())
        return {};
    // A bracketed IPv6 literal loses its brackets, because getaddrinfo() takes the bare address.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    *portOut = port;

    // No address family is set, so every address the name resolves to (IPv4 and IPv6) is tried in
    // the order given, until one answers.
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // A name that does not resolve is left to the client library, which reports it in its own words.
    if (::getaddrinfo(host.toUtf8().constData(), port.toUtf8().constData(), &hints, &addresses) != 0)
        return host;
    bool answered = false;
    bool refused = false;
    for (addrinfo* address = addresses; address && !answered; address = address->ai_next) {
        // The socket is non-blocking, so connect() returns EINPROGRESS at once instead of waiting
        // out the system's retries.
        const int probe = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0)
            continue;
        // A connect can complete at once, for example over loopback.
        if (::connect(probe, address->ai_addr, address->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            // In slices, so that a stop ends the wait at once.
            for (int waited = 0; waited < timeoutSeconds * 1000 && !answered && !stop; waited += 100) {
                pollfd waiting = {probe, POLLOUT, 0};
                // Any event counts, an error such as a late refusal included. The host has
                // answered then, and the client library reports the outcome.
                answered = ::poll(&waiting, 1, std::min(100, timeoutSeconds * 1000 - waited)) == 1;
            }
        } else {
            // An immediate failure other than EINPROGRESS, such as a refusal or an unreachable
            // network, is left for the client library to report.
            refused = true;
        }
        ::close(probe);
    }
    ::freeaddrinfo(addresses);
    // The address list is freed before this throw, so a stop leaks nothing.
    if (stop)
        throw cancelledError();
    // A refusal or an error comes back at once: the client library then reports it as it always has.
    if (!answered && !refused)
        throw DbError(noAnswerText(host, timeoutSeconds));
    // The host comes back without brackets; open() adds them again for the link watch when it
    // contains a colon.
    return host;
}

// A server that requires encryption by plugins the client library lacks (version 3's library has Arc4 alone) refuses
// it with a text that does not say what to change.
QString wireEncryptionText(const QString& host)
{
    // The text ends in a colon because open() appends a line break and the server's own message.
    return QStringLiteral("Сървърът %1 изисква шифроване на връзката, което клиентската библиотека на програмата не "
                          "поддържа. В firebird.conf на сървъра добавете Arc4 към "
                          "WireCryptPlugin или задайте WireCrypt = Enabled. Съобщение на сървъра:")
        .arg(host);
}

// A host that takes the connection and then never answers makes the client library give up after the connect
// timeout with a text that blames the server ("connection rejected by remote interface").
bool noAnswerWithinTimeout(const DbError& error, qint64 elapsedMs, int timeoutSeconds)
{
    // 250 ms of slack: with a 10 s timeout, a matching error after 9750 ms or more counts as no
    // answer.
    return (error.hasCode(isc_connect_reject) || error.hasCode(isc_network_error) || error.hasCode(isc_net_read_err))
           && elapsedMs >= qint64(timeoutSeconds) * 1000 - 250;
}

// What the attach reads of the database and its server, in one round trip.
struct AttachInfo
{
    // The defaults stand when the server leaves an item out. file stays empty, and attachedFile()
    // then asks again later.
    int dialect = 3;
    QString serverVersion;
    QByteArray fileId;
    qint64 pageSize = 0;
    qint64 pages = 0;
    std::optional<AttachedFile> file;
};

// The isc_info_db_id answer: a count, then that many strings, each after its length byte: the file first, the
// server's machine second.
AttachedFile attachedFileOf(const QByteArray& value)
{
    // An empty value gives an AttachedFile with both names empty.
    AttachedFile attached;
    if (value.isEmpty())
        return attached;
    QStringList names;
    // The first byte is the count. Example: bytes 02, 03 'a' 'b' 'c', 02 'h' 'x' give file "abc"
    // and site "hx".
    for (qsizetype at = 1, left = static_cast<unsigned char>(value.at(0)); left > 0 && at < value.size(); --left) {
        const int length = static_cast<unsigned char>(value.at(at));
        names << QString::fromLocal8Bit(value.mid(at + 1, length));
        at += 1 + length;
    }
    // value() gives an empty string when the answer held fewer than two names.
    attached.file = names.value(0);
    attached.site = names.value(1);
    return attached;
}

// The strings of an info item that holds a count and then that many strings, each after its length byte.
QList<QByteArray> countedStrings(const unsigned char* value, int length)
{
    QList<QByteArray> strings;
    if (length < 1)
        return strings;
    int at = 1;
    for (int left = value[0]; left > 0 && at < length; --left) {
        const int size = value[at];
        // The parse stops at a string whose length byte would run past the item, instead of
        // reading beyond it.
        if (at + 1 + size > length)
            break;
        strings << QByteArray(reinterpret_cast<const char*>(value + at + 1), size);
        at += 1 + size;
    }
    return strings;
}

AttachInfo readAttachInfo(IAttachment* attachment)
{
    fbapi::Status status;
    const unsigned char items[] = {isc_info_db_sql_dialect,
                                   isc_info_firebird_version,
                                   fb_info_db_file_id,
                                   isc_info_page_size,
                                   isc_info_allocation,
                                   isc_info_db_id,
                                   isc_info_end};
    // The answer buffer is zero-filled, so a short answer still ends in bytes the loop stops on.
    unsigned char buffer[2048] = {};
    attachment->getInfo(&status, sizeof items, items, sizeof buffer, buffer);
    status.check();
    AttachInfo info;
    // Each item is a code byte, a two-byte little-endian length, then the value. The loop stops at
    // isc_info_end, at truncation, or where a value would leave the buffer.
    for (const unsigned char* p = buffer; p + 3 <= buffer + sizeof buffer && *p != isc_info_end;) {
        const unsigned char item = p[0];
        const int length = p[1] | (p[2] << 8);
        const unsigned char* value = p + 3;
        if (item == isc_info_truncated || value + length > buffer + sizeof buffer)
            break;
        if (item == isc_info_db_sql_dialect) {
            int dialect = 0;
            // The dialect is read little-endian, from at most four bytes.
            for (int i = 0; i < length && i < 4; ++i)
                dialect |= value[i] << (8 * i);
            // A zero or missing dialect is taken as dialect 1.
            info.dialect = dialect > 0 ? dialect : 1;
        } else if (item == isc_info_firebird_version) {
            // The server's engine first; over the network the remote interfaces' versions follow.
            const QList<QByteArray> versions = countedStrings(value, length);
            if (!versions.isEmpty())
                info.serverVersion = QString::fromLatin1(versions.first());
        } else if (item == fb_info_db_file_id) {
            // The identity as text (the file's device and node in hex), without a count.
            info.fileId = QByteArray(reinterpret_cast<const char*>(value), length);
        } else if (item == isc_info_page_size || item == isc_info_allocation) {
            // isc_portable_integer() reads a little-endian integer of the given length, whatever
            // the host's byte order.
            const qint64 number = isc_portable_integer(value, static_cast<short>(length));
            (item == isc_info_page_size ? info.pageSize : info.pages) = number;
        } else if (item == isc_info_db_id) {
            // Present only when the server sent isc_info_db_id; otherwise attachedFile() fetches
            // it on demand.
            info.file = attachedFileOf(QByteArray(reinterpret_cast<const char*>(value), length));
        }
        p = value + length;
    }
    return info;
}

}  // namespace

Credentials Credentials::fromEnvironment()
{
    Credentials credentials;
    credentials.user = qEnvironmentVariable("ISC_USER", QStringLiteral("sysdba"));
    credentials.password = qEnvironmentVariable("ISC_PASSWORD", QStringLiteral("masterkey"));
    // qEnvironmentVariable() returns the default only when the variable is unset, so a user set to
    // empty is replaced here. An empty password is kept.
    if (credentials.user.isEmpty())
        credentials.user = QStringLiteral("sysdba");
    bool isNumber = false;
    // Text that is not a number, and values of 0 or less, keep the Credentials defaults.
    const int timeout = qEnvironmentVariable("SELVARA_CONNECT_TIMEOUT").toInt(&isNumber);
    if (isNumber && timeout > 0)
        credentials.connectTimeout = timeout;
    const int ioTimeout = qEnvironmentVariable("SELVARA_IO_TIMEOUT").toInt(&isNumber);
    if (isNumber && ioTimeout > 0)
        credentials.ioTimeout = ioTimeout;
    return credentials;
}

int Connection::majorVersionOf(const QString& version)
{
    // Platform, a letter for the kind of build (V release, T test, B beta, X experimental), then the numbers.
    static const QRegularExpression pattern(QStringLiteral("\\b[A-Z0-9]{2}-[VTBX](\\d+)\\.\\d+"));
    const QRegularExpressionMatch match = pattern.match(version);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

Connection::Connection() : m_credentials(Credentials::fromEnvironment()), m_linkWatch(std::make_shared<LinkWatch>()) {}

Connection::~Connection()
{
    if (!m_attachment)
        return;
    // close() can throw from a client's callback or from detach(); the attachment is then released
    // without a detach, so the destructor never throws.
    try {
        close();
    } catch (...) {
        releaseAttachment();
    }
}

void Connection::open()
{
    // Opening an open connection does nothing, and beforeConnect is not called again.
    if (m_attachment)
        return;
    if (beforeConnect)
        beforeConnect();

    // The stop flag is cleared before the probe, so a stop from an earlier use does not end this
    // one. A stop during the probe or the attach still counts.
    m_stopRequested = false;
    QString port;
    const QString host = checkServerAnswers(m_databaseName, m_credentials.connectTimeout, m_stopRequested, &port);
    if (!host.isEmpty()) {
        // An IPv6 host contains colons, so it is bracketed before the port is added.
        const QString server = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host, port)
                                                                : QStringLiteral("%1:%2").arg(host, port);
        // Only a remote link is watched, with the I/O timeout.
        m_linkWatch->arm(server, m_credentials.ioTimeout);
    }
    fbapi::XpbBuilder dpb = attachParameters(m_credentials, m_clientDialect);
    fbapi::Status status;
    fbapi::SignalDispositionGuard keepSignals;
    IProvider* provider = fbapi::master()->getDispatcher();
    const std::string name = clientString(m_databaseName);
    QElapsedTimer attaching;
    attaching.start();
    IAttachment* attachment = nullptr;
    {
        // The attach is bracketed for the link watch by hand, as Call does for later calls,
        // because no attachment exists yet for Call's stop check.
        m_linkWatch->enterCall();
        attachment =
            provider->attachDatabase(&status, name.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
        m_linkWatch->leaveCall();
    }
    // The provider is released whether or not the attach succeeded, before the status is checked.
    provider->release();
    try {
        // The error translations are tried in order, and the first that fits wins: stop, a silent
        // link, no answer in time, wire encryption, a file of another engine. Otherwise the
        // library's own error is rethrown.
        status.check();
    } catch (const DbError& e) {
        // The watch is disarmed before any error leaves, so a failed open keeps nothing armed.
        m_linkWatch->disarm();
        if (m_stopRequested)
            throw cancelledError();
        if (const QString silence = m_linkWatch->silenceText(); !silence.isEmpty())
            throw DbError(silence, e.iscCode(), e.sqlState(), e.gdsCodes());
        // Only a remote attach can end this way; a local path has no host to wait for.
        if (!host.isEmpty() && noAnswerWithinTimeout(e, attaching.elapsed(), m_credentials.connectTimeout))
            throw DbError(noAnswerText(host, m_credentials.connectTimeout), e.iscCode(), e.sqlState(), e.gdsCodes());
        if (e.hasCode(isc_miss_wirecrypt) || e.hasCode(isc_wirecrypt_incompatible) || e.hasCode(isc_wirecrypt_plugin))
            throw DbError(wireEncryptionText(host) + QStringLiteral("\r\n") + e.text(), e.iscCode(), e.sqlState(),
                          e.gdsCodes());
        // The engine-version text applies only to a plain path, opened by the embedded engine.
        if (host.isEmpty()) {
            if (const std::optional<QString> text = otherEngineText(m_databaseName, e))
                throw DbError(*text, e.iscCode(), e.sqlState(), e.gdsCodes());
        }
        throw;
    }
    // The attachment is stored before the info read, so that Call and releaseAttachment() can work
    // on it.
    m_attachment = attachment;
    m_linkWatch->settle();

    try {
        // Call checks the stop flag too, so a stop right after the attach releases the attachment
        // here and throws a cancellation.
        Call call(*this);
        QElapsedTimer asking;
        asking.start();
        const AttachInfo info = readAttachInfo(m_attachment);
        // The time of this single round trip is kept as seconds.
        m_infoSeconds = double(asking.nsecsElapsed()) / 1e9;
        // Example: 8192-byte pages times 1000 pages give 8192000 bytes.
        m_attachedBytes = info.pageSize * info.pages;
        m_attachedFile = info.file;
        m_databaseDialect = info.dialect;
        m_serverVersion = info.serverVersion;
        m_fileId = info.fileId;
        // The dialect used is the lower of the two. Example: client 3 with a dialect 1 database
        // gives 1.
        m_sqlDialect = std::min(m_clientDialect, m_databaseDialect);
    } catch (...) {
        releaseAttachment();
        throw;
    }

    // afterConnect runs only after a fully successful open.
    if (afterConnect)
        afterConnect();
}

void Connection::close()
{
    if (!m_attachment)
        return;
    // Copy: a client may unregister itself while it winds down.
    const std::vector<ConnectionClient*> clients = m_clients;
    for (ConnectionClient* client : clients)
        client->connectionClosing();

    fbapi::Status status;
    {
        // The Call is not stoppable, so a requested stop never prevents the detach.
        Call call(*this, false);
        m_attachment->detach(&status);
    }
    // After a failed detach the interface is released without a detach, and the library's error is
    // thrown. releaseAttachment() has already cleared m_attachment.
    if (status.failed()) {
        releaseAttachment();
        m_linkWatch->disarm();
        status.check();
    }
    // detach() has released the interface.
    m_attachment = nullptr;
    m_linkWatch->disarm();
}

void Connection::cancelOperation() noexcept
{
    // The pointer is read once into a local, and an error from the cancel is discarded, since the
    // method is noexcept.
    IAttachment* attachment = m_attachment;
    if (!attachment)
        return;
    fbapi::Status status;
    // fb_cancel_raise makes the call running on this attachment fail with a cancellation.
    attachment->cancelOperation(&status, fb_cancel_raise);
}

void Connection::requestStop() noexcept
{
    // The flag is set first. With an attachment the running call is cancelled; before one exists
    // (during the probe or the attach) the link is cut instead.
    m_stopRequested = true;
    if (m_attachment)
        cancelOperation();
    else
        cutLink();
}

void Connection::cutLink() noexcept
{
    m_linkWatch->cut();
}

void Connection::checkStop() const
{
    // Each stoppable Call runs this check first, so no new library call starts after a stop.
    if (m_stopRequested)
        throw cancelledError();
}

Connection::Call::Call(const Connection& connection, bool stoppable) : m_connection(connection)
{
    // Only the detach in close() passes false.
    if (stoppable)
        connection.checkStop();
    connection.m_linkWatch->enterCall();
}

Connection::Call::~Call()
{
    m_connection.m_linkWatch->leaveCall();
}

QString Connection::silenceText() const
{
    return m_linkWatch->silenceText();
}

IAttachment* Connection::attachment() const
{
    // Every caller that needs the interface comes through here, so an unopened connection throws
    // notOpen instead of using a null pointer.
    if (!m_attachment)
        throw DbError::notOpen();
    return m_attachment;
}

namespace {

// The database's answer to `items`, each item's value as the bytes the server sent.
std::vector<std::pair<unsigned char, QByteArray>> databaseInfo(IAttachment* attachment,
                                                               const std::vector<unsigned char>& items)
{
    // The answer has the same layout readAttachInfo() parses. Here each value stays raw bytes, and
    // an item that would overrun the buffer ends the list.
    unsigned char answer[1024] = {};
    fbapi::Status status;
    // The caller holds a Connection::Call.
    attachment->getInfo(&status, static_cast<unsigned>(items.size()), items.data(), sizeof answer, answer);
    status.check();
    std::vector<std::pair<unsigned char, QByteArray>> values;
    for (const unsigned char* p = answer; p + 3 <= answer + sizeof answer && *p != isc_info_end;) {
        const int length = p[1] | (p[2] << 8);
        if (p + 3 + length > answer + sizeof answer)
            break;
        values.emplace_back(*p, QByteArray(reinterpret_cast<const char*>(p + 3), length));
        p += 3 + length;
    }
    return values;
}

}  // namespace

AttachedFile Connection::attachedFile() const
{
    // attachment() runs first, so a closed connection throws even when a cached file is known.
    IAttachment* attached = attachment();
    if (m_attachedFile)
        return *m_attachedFile;
    AttachedFile file;
    Call call(*this);
    for (const auto& [item, value] : databaseInfo(attached, {isc_info_db_id, isc_info_end})) {
        if (item == isc_info_db_id && !value.isEmpty())
            file = attachedFileOf(value);
    }
    return file;
}

qint64 Connection::allocatedBytes() const
{
    qint64 pageSize = 0;
    qint64 pages = 0;
    Call call(*this);
    for (const auto& [item, value] :
         databaseInfo(attachment(), {isc_info_page_size, isc_info_allocation, isc_info_end})) {
        const qint64 number = isc_portable_integer(reinterpret_cast<const unsigned char*>(value.constData()),
                                                   static_cast<short>(value.size()));
        if (item == isc_info_page_size)
            pageSize = number;
        else if (item == isc_info_allocation)
            pages = number;
    }
    // Example: 4096 times 2500 gives 10240000. When either item is missing the result is 0.
    return pageSize * pages;
}

void Connection::executeImmediate(Transaction& transaction, const QString& sql)
{
    // The SQL is encoded as WIN1251, the connection's character set.
    const QByteArray encoded = toWin1251(sql);
    fbapi::Status status;
    Call call(*this);
    // The statement has no input or output message. The effective dialect from open() is used.
    attachment()->execute(&status, transaction.handle(), static_cast<unsigned>(encoded.size()), encoded.constData(),
                          static_cast<unsigned>(m_sqlDialect), nullptr, nullptr, nullptr, nullptr);
    status.check();
}

namespace {

// A message of "?" values for a statement run at once: the metadata and the buffer it describes.
struct ImmediateMessage
{
    std::unique_ptr<IMessageMetadata, void (*)(IMessageMetadata*)> metadata{nullptr,
                                                                            [](IMessageMetadata* m) { m->release(); }};
    std::vector<unsigned char> buffer;
};

// Text and bytes as VARCHAR of `charSet`, integers as BIGINT.
ImmediateMessage immediateMessage(const std::vector<ImmediateValue>& values)
{
    constexpr unsigned kOctets = 1;
    constexpr unsigned kWin1251 = 52;
    fbapi::Status status;
    IMetadataBuilder* builder = fbapi::master()->getMetadataBuilder(&status, static_cast<unsigned>(values.size()));
    status.check();
    ImmediateMessage message;
    try {
        for (unsigned i = 0; i < values.size(); ++i) {
            const ImmediateValue& value = values[i];
            if (value.kind == ImmediateValue::Kind::Integer) {
                // The type code plus one marks a nullable field. The zero-filled buffer leaves
                // each null indicator at 0, meaning not null.
                builder->setType(&status, i, SQL_INT64 + 1);
                builder->setLength(&status, i, sizeof(qint64));
                builder->setScale(&status, i, 0);
            } else {
                // This check keeps the length within the two-byte prefix written below.
                if (value.data.size() > ImmediateValue::kMaxLength)
                    throw AppError(
                        QStringLiteral("A value of %1 bytes does not fit a parameter").arg(value.data.size()));
                builder->setType(&status, i, SQL_VARYING + 1);
                // An empty value is declared with length 1, because a zero length is not given;
                // its actual length prefix is still 0.
                builder->setLength(&status, i, static_cast<unsigned>(std::max<qsizetype>(value.data.size(), 1)));
                builder->setCharSet(&status, i, value.kind == ImmediateValue::Kind::Bytes ? kOctets : kWin1251);
            }
            status.check();
        }
        message.metadata.reset(builder->getMetadata(&status));
        status.check();
    } catch (...) {
        // The builder is released on both paths. The metadata is owned by the unique_ptr, which
        // releases it.
        builder->release();
        throw;
    }
    builder->release();

    // The buffer is zero-filled, so null indicators and padding are all zero.
    message.buffer.assign(message.metadata->getMessageLength(&status), 0);
    status.check();
    for (unsigned i = 0; i < values.size(); ++i) {
        const ImmediateValue& value = values[i];
        unsigned char* slot = message.buffer.data() + message.metadata->getOffset(&status, i);
        status.check();
        if (value.kind == ImmediateValue::Kind::Integer) {
            // The integer is copied in the machine's byte order, as the library's messages expect.
            std::memcpy(slot, &value.number, sizeof value.number);
        } else {
            // VARCHAR layout: a two-byte length, then the bytes.
            const auto length = static_cast<unsigned short>(value.data.size());
            std::memcpy(slot, &length, sizeof length);
            std::memcpy(slot + sizeof length, value.data.constData(), static_cast<size_t>(value.data.size()));
        }
    }
    return message;
}

}  // namespace

void Connection::executeImmediate(Transaction& transaction, const QString& sql,
                                  const std::vector<ImmediateValue>& values)
{
    // Without values the plain overload runs, with no input message at all.
    if (values.empty()) {
        executeImmediate(transaction, sql);
        return;
    }
    ImmediateMessage message = immediateMessage(values);
    fbapi::Status status;
    const QByteArray encoded = toWin1251(sql);
    Call call(*this);
    attachment()->execute(&status, transaction.handle(), static_cast<unsigned>(encoded.size()), encoded.constData(),
                          static_cast<unsigned>(m_sqlDialect), message.metadata.get(), message.buffer.data(), nullptr,
                          nullptr);
    status.check();
}

QByteArray Connection::executeImmediateReading(Transaction& transaction, const QString& sql,
                                               const std::vector<ImmediateValue>& values)
{
    ImmediateMessage input = immediateMessage(values);
    // The output is one binary VARCHAR of kMaxLength, so the statement's single result must fit
    // it.
    ImmediateMessage output = immediateMessage({ImmediateValue::bytes(QByteArray(ImmediateValue::kMaxLength, '\0'))});
    fbapi::Status status;
    const QByteArray encoded = toWin1251(sql);
    {
        Call call(*this);
        // Without values no input message is passed, although one was built.
        attachment()->execute(&status, transaction.handle(), static_cast<unsigned>(encoded.size()),
                              encoded.constData(), static_cast<unsigned>(m_sqlDialect),
                              values.empty() ? nullptr : input.metadata.get(),
                              values.empty() ? nullptr : input.buffer.data(), output.metadata.get(),
                              output.buffer.data());
    }
    // The Call ends before the status is checked, so the link watch leaves the call first.
    status.check();
    unsigned short length = 0;
    const unsigned offset = output.metadata->getOffset(&status, 0);
    const unsigned nullOffset = output.metadata->getNullOffset(&status, 0);
    status.check();
    // A NULL result gives an empty array, the same as an empty value.
    if (*reinterpret_cast<const short*>(output.buffer.data() + nullOffset) != 0)
        return {};
    std::memcpy(&length, output.buffer.data() + offset, sizeof length);
    return QByteArray(reinterpret_cast<const char*>(output.buffer.data() + offset + sizeof length), length);
}

void Connection::addClient(ConnectionClient* client)
{
    // A client added twice is stored twice; removeClient() removes every copy.
    m_clients.push_back(client);
}

void Connection::removeClient(ConnectionClient* client) noexcept
{
    // The erase-remove idiom drops every occurrence and leaves the order of the rest unchanged.
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

void Connection::releaseAttachment() noexcept
{
    // release() drops the interface without a detach.
    if (m_attachment) {
        m_attachment->release();
        m_attachment = nullptr;
    }
    // The watch is disarmed even when there was no attachment.
    m_linkWatch->disarm();
}

void Connection::createDatabase(const QString& name, const Credentials& credentials, bool forcedWrites)
{
    fbapi::Status status;
    // The credentials come from the caller, since no Connection is involved; the dialect is fixed
    // at 3.
    fbapi::XpbBuilder dpb = attachParameters(credentials, 3);
    dpb->insertString(&status, isc_dpb_set_db_charset, "WIN1251");
    dpb->insertInt(&status, isc_dpb_page_size, 8192);
    // Forced writes are only ever turned off here; otherwise the engine's default stands.
    if (!forcedWrites)
        dpb->insertInt(&status, isc_dpb_force_write, 0);
    status.check();

    fbapi::SignalDispositionGuard keepSignals;
    IProvider* provider = fbapi::master()->getDispatcher();
    const std::string path = clientString(name);
    IAttachment* attachment =
        provider->createDatabase(&status, path.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
    provider->release();
    status.check();
    // The new database is detached at once; using it takes a separate open().
    attachment->detach(&status);
    // After a failed detach the interface is released and the error thrown.
    if (status.failed()) {
        attachment->release();
        status.check();
    }
}

void Connection::dropDatabase(const QString& name, const Credentials& credentials)
{
    fbapi::Status status;
    fbapi::XpbBuilder dpb = attachParameters(credentials, 3);
    fbapi::SignalDispositionGuard keepSignals;
    IProvider* provider = fbapi::master()->getDispatcher();
    const std::string path = clientString(name);
    IAttachment* attachment =
        provider->attachDatabase(&status, path.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
    provider->release();
    status.check();
    // On success dropDatabase() ends the attachment itself; only a failure needs the explicit
    // release below.
    attachment->dropDatabase(&status);
    if (status.failed()) {
        attachment->release();
        status.check();
    }
}
