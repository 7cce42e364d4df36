#include "data/DatabaseBackup.h"

#include "data/BackupUtility.h"
#include "data/CheckedFile.h"
#include "data/DbError.h"
#include "data/FbApi.h"
#include "data/LinkWatch.h"
#include "data/LocalFiles.h"
#include "data/Statement.h"
#include "data/Transaction.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <unistd.h>

using namespace Firebird;
using fbapi::clientString;

namespace {

// How long one query waits for the next verbose line; bounds how late a cancel is noticed.
constexpr int kPollSeconds = 1;
// How long a cancelled backup on a server is still read before the tool lets go of it.
constexpr int kServerDrainMilliseconds = 3000;

QString nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The link to the server of this thread's service attachment: a service that goes silent is cut after the I/O
// timeout, as a connection is.
LinkWatch& serviceLink()
{
    thread_local LinkWatch watch;
    return watch;
}

// Marks one call that waits for the service.
struct ServiceCall
{
    ServiceCall() { serviceLink().enterCall(); }
    ~ServiceCall() { serviceLink().leaveCall(); }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;
};

// The service manager attachment; detached on the way out. A successful detach() releases the interface.
class ServiceHandle
{
public:
    explicit ServiceHandle(IService* service) : m_service(service) {}
    ~ServiceHandle() { detachQuietly(); }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    IService* get() const { return m_service; }

    void detachQuietly() noexcept
    {
        if (!m_service)
            return;
        fbapi::Status status;
        {
            const ServiceCall call;
            m_service->detach(&status);
        }
        if (status.failed())
            m_service->release();
        m_service = nullptr;
        serviceLink().disarm();
    }

private:
    IService* m_service;
};

fbapi::XpbBuilder loginParameters(unsigned kind, const Credentials& credentials)
{
    fbapi::Status status;
    fbapi::XpbBuilder xpb = fbapi::newXpb(kind);
    const unsigned char userTag = kind == IXpbBuilder::DPB ? isc_dpb_user_name : isc_spb_user_name;
    const unsigned char passwordTag = kind == IXpbBuilder::DPB ? isc_dpb_password : isc_spb_password;
    xpb->insertString(&status, userTag, clientString(credentials.user).c_str());
    xpb->insertString(&status, passwordTag, clientString(credentials.password).c_str());
    status.check();
    return xpb;
}

IService* attachServiceManager(const DatabaseLocation& location, const Credentials& credentials)
{
    fbapi::Status status;
    fbapi::XpbBuilder spb = loginParameters(IXpbBuilder::SPB_ATTACH, credentials);
    // The paths are UTF-8. Unflagged, the client would convert them from the process's locale, and under the C
    // locale it refuses every path with a non-ASCII letter.
    spb->insertTag(&status, isc_spb_utf8_filename);
    // Without a host the default provider list would fall back to a server on localhost, which then writes the
    // file under its own account; the embedded backup is to be this process's work.
    if (!location.isServer())
        spb->insertString(&status, isc_spb_config, "Providers=Engine12");
    status.check();

    const QString serviceManager = QStringLiteral("service_mgr");
    const std::string name =
        clientString(location.isServer() ? location.host + QLatin1Char(':') + serviceManager : serviceManager);
    IProvider* provider = fbapi::master()->getDispatcher();
    fbapi::SignalDispositionGuard keepSignals;
    if (location.isServer())
        serviceLink().arm(LinkWatch::serverOf(location.host + QStringLiteral(":service_mgr")), credentials.ioTimeout);
    IService* service = nullptr;
    {
        const ServiceCall call;
        service = provider->attachServiceManager(&status, name.c_str(), spb->getBufferLength(&status),
                                                 spb->getBuffer(&status));
    }
    provider->release();
    if (status.failed())
        serviceLink().disarm();
    status.check();
    serviceLink().settle();
    return service;
}

// Without a file the service sends the backup itself to the client; it gives no verbose lines then.
void startBackup(IService* service, const QString& databasePath, const std::optional<QString>& backupFile)
{
    fbapi::Status status;
    fbapi::XpbBuilder spb = fbapi::newXpb(IXpbBuilder::SPB_START);
    spb->insertTag(&status, isc_action_svc_backup);
    spb->insertString(&status, isc_spb_dbname, clientString(databasePath).c_str());
    if (backupFile) {
        spb->insertString(&status, isc_spb_bkp_file, clientString(*backupFile).c_str());
        spb->insertTag(&status, isc_spb_verbose);
    } else {
        spb->insertString(&status, isc_spb_bkp_file, "stdout");
    }
    status.check();
    {
        const ServiceCall call;
        service->start(&status, spb->getBufferLength(&status), spb->getBuffer(&status));
    }
    status.check();
}

// What one query of the service brought: a verbose line, or a block of the backup that it sends to the client.
struct ServiceOutput
{
    QByteArray bytes;
    // Nothing came within the poll time, or the answer did not fit: the service is still running.
    bool waiting = false;

    // Nothing came and nothing more will come.
    bool ended() const { return bytes.isEmpty() && !waiting; }
};

// One query for `item`: isc_info_svc_line (a verbose line) or isc_info_svc_to_eof (the backup sent to the client).
// A failed service raises its error here, once its output has been read.
ServiceOutput readService(IService* service, unsigned char item)
{
    static const unsigned char sendItems[] = {isc_info_svc_timeout, 4, 0, kPollSeconds, 0, 0, 0};
    const unsigned char receiveItems[] = {item};
    // The largest answer there is: the buffer's length travels as 16 bits, and anything from 64 KiB on arrives as its
    // remainder, a few bytes a query. The server ends an answer early now and then (when its own small queue runs
    // full at the wrong moment), so the answers of one backup range from 1 KB to the whole buffer.
    std::vector<unsigned char> buffer(65535);

    fbapi::Status status;
    const ServiceCall call;
    service->query(&status, sizeof sendItems, sendItems, sizeof receiveItems, receiveItems,
                   static_cast<unsigned>(buffer.size()), buffer.data());
    status.check();

    ServiceOutput output;
    const unsigned char* p = buffer.data();
    const unsigned char* end = p + buffer.size();
    while (p < end && *p != isc_info_end) {
        const unsigned char answered = *p++;
        if (answered == item) {
            if (end - p < 2)
                break;
            const int length = p[0] | (p[1] << 8);
            p += 2;
            if (length > end - p)
                throw DbError(QStringLiteral("Услугата за архивиране върна повреден отговор"));
            output.bytes.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else if (answered == isc_info_svc_timeout || answered == isc_info_data_not_ready
                   || answered == isc_info_truncated) {
            // Truncated: the rest comes with the next query.
            output.waiting = true;
        } else {
            throw DbError(QStringLiteral("Услугата за архивиране върна непознат елемент %1").arg(answered));
        }
    }
    return output;
}

// Removes a file of the backup; a failure to remove it is not allowed to hide the backup's own outcome.
void removeQuietly(const QString& path) noexcept
{
    try {
        QFile::remove(path);
    } catch (...) {
    }
}

CheckedFile::Existing existingMode(const BackupOptions& options)
{
    if (options.force)
        return CheckedFile::Existing::Replace;
    return options.numbered ? CheckedFile::Existing::Number : CheckedFile::Existing::Refuse;
}

std::filesystem::path filesystemPath(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

// Moves the finished backup to its name: over an existing file only when that was allowed, and never onto a file
// that appeared meanwhile otherwise (QFile::rename does not replace).
void putInPlace(const QString& partial, const QString& file, bool force)
{
    if (force) {
        std::error_code error;
        std::filesystem::rename(filesystemPath(partial), filesystemPath(file), error);
        if (error)
            throw AppError(QStringLiteral("Файлът %1 не може да се замени: %2")
                               .arg(nativePath(file), QString::fromLocal8Bit(error.message())));
        return;
    }
    QFile moved(partial);
    if (!moved.rename(file)) {
        if (CheckedFile::nameExists(file))
            throw AppError(CheckedFile::existingText(file));
        throw AppError(CheckedFile::failureText(file, moved.errorString()));
    }
}

bool statusHasCode(const IStatus* status, std::intptr_t code)
{
    for (const std::intptr_t* p = status->getErrors(); *p != isc_arg_end;) {
        const std::intptr_t kind = *p++;
        if (kind == isc_arg_gds && *p == code)
            return true;
        p += (kind == isc_arg_cstring) ? 2 : 1;
    }
    return false;
}

// Reads the service's `item` until the backup in it has ended, dropping what comes, or until the time is up
// (a negative time: no limit). False when the end was not seen: the time was up, or the connection broke.
bool drainQuietly(IService* service, unsigned char item, int maxMilliseconds) noexcept
{
    try {
        QElapsedTimer waited;
        waited.start();
        while (maxMilliseconds < 0 || waited.elapsed() < maxMilliseconds) {
            if (readService(service, item).ended())
                return true;
        }
    } catch (const DbError& error) {
        // The service ended with an error of its own, and nothing is left running; unless the connection broke.
        return !error.isConnectionLost();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

}  // namespace

QString backupWayCode(BackupWay way)
{
    switch (way) {
    case BackupWay::ClientUtility:
        return QStringLiteral("utility");
    case BackupWay::ServiceStream:
        return QStringLiteral("stream");
    case BackupWay::OnServer:
        return QStringLiteral("on-server");
    case BackupWay::Embedded:
        return QStringLiteral("embedded");
    case BackupWay::Automatic:
        break;
    }
    return {};
}

QString backupWayReasonCode(BackupWayReason reason)
{
    switch (reason) {
    case BackupWayReason::Faster:
        return QStringLiteral("faster");
    case BackupWayReason::Version:
        return QStringLiteral("version");
    case BackupWayReason::Fallback:
        return QStringLiteral("fallback");
    case BackupWayReason::Asked:
        return QStringLiteral("asked");
    case BackupWayReason::NoUtility:
        return QStringLiteral("no-utility");
    case BackupWayReason::Unmeasured:
        return QStringLiteral("unmeasured");
    case BackupWayReason::Local:
        return QStringLiteral("local");
    }
    return {};
}

QString backupWayText(const BackupResult& result)
{
    QString way;
    switch (result.way) {
    case BackupWay::ClientUtility:
        way = QStringLiteral("чрез gbak на този компютър");
        break;
    case BackupWay::ServiceStream:
        way = QStringLiteral("чрез услугата за архивиране на сървъра");
        break;
    case BackupWay::OnServer:
        way = QStringLiteral("от сървъра, на неговата машина");
        break;
    case BackupWay::Embedded:
        way = QStringLiteral("от вграденото ядро на този компютър");
        break;
    case BackupWay::Automatic:
        break;
    }
    QString reason;
    switch (result.wayReason) {
    case BackupWayReason::Faster:
        reason = QStringLiteral("по-бързият начин за тази база и тази връзка");
        break;
    case BackupWayReason::Version:
        reason = result.utilityVersion > 0
                     ? QStringLiteral("gbak на този компютър е версия %1, а сървърът е версия %2")
                           .arg(result.utilityVersion)
                           .arg(result.serverVersion)
                     : QStringLiteral("няма gbak с версията на сървъра (%1)").arg(result.serverVersion);
        break;
    case BackupWayReason::Fallback:
        reason = QStringLiteral("gbak не успя: %1")
                     .arg(QString(result.utilityFailure).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        break;
    case BackupWayReason::Asked:
        reason = QStringLiteral("както е поискано");
        break;
    case BackupWayReason::NoUtility:
        reason = QStringLiteral("gbak не е инсталиран");
        break;
    case BackupWayReason::Unmeasured:
        reason = QStringLiteral("размерът на базата не можа да се измери");
        break;
    case BackupWayReason::Local:
        reason = QStringLiteral("базата е на този компютър");
        break;
    }
    return QStringLiteral("Архивът е направен %1 (%2)").arg(way, reason);
}

BackupCancelled::BackupCancelled(const QString& file)
    : AppError(QStringLiteral("файлът %1 не е записан").arg(nativePath(file)))
{}

bool fileExistsOnServer(const QString& host, const Credentials& credentials, const QString& file)
{
    fbapi::Status status;
    fbapi::XpbBuilder dpb = loginParameters(IXpbBuilder::DPB, credentials);
    const std::string name = clientString(host + QLatin1Char(':') + file);
    IProvider* provider = fbapi::master()->getDispatcher();
    IAttachment* attachment =
        provider->attachDatabase(&status, name.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
    provider->release();
    if (attachment) {
        fbapi::Status detachStatus;
        attachment->detach(&detachStatus);
        if (detachStatus.failed())
            attachment->release();
        return true;
    }
    // The server could not open the file, so the backup cannot replace one there either. The OS's own reason
    // reaches us only as text, which is not to be decided on.
    const IStatus* errors = &status;
    if (statusHasCode(errors, isc_io_error) && statusHasCode(errors, isc_io_open_err))
        return false;
    // Opened but no database (or not readable as one): the file is there.
    if (statusHasCode(errors, isc_io_error) || statusHasCode(errors, isc_bad_db_format))
        return true;
    status.check();
    return true;
}

namespace {

// The written part of a backup that the engine itself writes into target, where the tool can see it: data the
// engine has not handed to the system yet does not count.
qint64 writtenSoFar(const QString& target)
{
    return QFileInfo(target).size();
}

// Hands the file's data to the disk before it takes the final name, so that a crash does not leave a short file
// under it. A file the server wrote and this process may not open is left to the server's own close.
void syncToDisk(const QString& path, const QString& shownName)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (::fsync(file.handle()) != 0)
        throw AppError(CheckedFile::failureText(shownName, qt_error_string(errno)));
}

// The backup service writes the file itself: over a server on the server's machine, over the embedded engine by
// this process. line(text, target) gets each verbose line and the name the service writes into, and an empty text
// once the service has ended.
BackupResult backupByService(const QString& connectionString, const DatabaseLocation& location,
                             const Credentials& credentials, const QString& file, const BackupOptions& options,
                             const std::function<void(const QString&, const QString&)>& line,
                             const std::function<bool()>& cancelled)
{
    if (file.trimmed().isEmpty())
        throw AppError(QStringLiteral("Не е зададен файл за архива"));

    const bool visible = !location.isServer() || location.isLoopback();
    BackupResult result;
    result.file = visible ? QFileInfo(file).absoluteFilePath() : file;
    result.bytes = -1;
    result.way = location.isServer() ? BackupWay::OnServer : BackupWay::Embedded;
    result.wayReason = location.isServer() ? BackupWayReason::Asked : BackupWayReason::Local;

    if (visible) {
        if (QFileInfo(result.file).isDir())
            throw AppError(QStringLiteral("%1 е папка").arg(nativePath(result.file)));
        // The embedded engine's file is claimed below, where an existing name is refused, replaced or numbered.
        if (location.isServer() && !options.force && CheckedFile::nameExists(result.file))
            throw AppError(CheckedFile::existingText(result.file));
    } else if (!options.force) {
        bool exists = true;
        try {
            exists = fileExistsOnServer(location.host, credentials, file);
        } catch (const DbError& error) {
            throw AppError(QStringLiteral("Не може да се провери дали файлът %1 съществува на сървъра %2: %3")
                               .arg(file, location.host, error.text()));
        }
        if (exists)
            throw AppError(QStringLiteral("Файлът %1 вече съществува на сървъра %2").arg(file, location.host));
    }

    // This process's engine writes into a file that the tool made itself (owner-only, never through a link): it
    // writes into the file it finds, in place. A server writes into a name of its own beside the target, which it
    // must be able to create where it creates the target; the final rename stays within one file system.
    std::optional<CheckedFile> ownFile;
    if (!location.isServer()) {
        removeLeftoversOf(result.file);
        ownFile.emplace(result.file, existingMode(options));
    }
    const QString target =
        ownFile ? ownFile->temporaryPath()
        : visible
            ? result.file + QStringLiteral(".%1.partial").arg(QUuid::createUuid().toString(QUuid::Id128).left(8))
            : file;
    ServiceHandle service(attachServiceManager(location, credentials));
    bool running = false;
    // Firebird 3 cannot stop a running backup; ending its attachment from outside brought the server down in our
    // tests. An in-process backup is therefore read to its end; a server's is left to finish into a file that is
    // already removed (over loopback), so nothing of it stays on disk.
    // Whether the server may still write a file that the tool could not remove (the failure names it then).
    bool mayRemainOnServer = false;
    const auto cleanUp = [&]() noexcept {
        // Waiting a little on a server lets a small backup end and a large one create its file before the removal.
        bool ended = true;
        if (running)
            ended =
                drainQuietly(service.get(), isc_info_svc_to_eof, location.isServer() ? kServerDrainMilliseconds : -1);
        service.detachQuietly();
        if (ownFile) {
            ownFile.reset();
        } else if (visible) {
            removeQuietly(target);
            // A server cut off before it opened the file goes on and creates it later: it is removed when it comes,
            // and the server then finishes into a removed file.
            if (!ended) {
                QElapsedTimer waited;
                waited.start();
                while (!QFileInfo::exists(target) && waited.elapsed() < kServerDrainMilliseconds)
                    QThread::msleep(50);
                mayRemainOnServer = !QFileInfo::exists(target);
                removeQuietly(target);
            }
        } else {
            mayRemainOnServer = !ended;
        }
    };
    const auto remainingText = [&]() {
        return QStringLiteral("; сървърът може да довърши архива и да остави файла %1 на своята машина")
            .arg(visible ? nativePath(target) : file);
    };
    try {
        startBackup(service.get(), location.isServer() ? location.path : connectionString, target);
        running = true;
        // The verbose text is asked for in whole answers, as many lines as have come, not a line a query: a server
        // writes several hundred lines for a small database, and a round trip each cost far more than its writing.
        QByteArray unfinished;
        const auto takeLine = [&](const QByteArray& bytes) {
            const QString text = decodeClientText(bytes.constData()).trimmed();
            if (text.isEmpty())
                return;
            // A stop is heeded between the lines of one answer as well: nothing after it is reported.
            if (cancelled && cancelled())
                throw BackupCancelled(result.file);
            ++result.verboseLines;
            if (line)
                line(text, target);
        };
        for (;;) {
            if (cancelled && cancelled())
                throw BackupCancelled(result.file);
            // The service raises its failure once it has ended: nothing is left running after that.
            running = false;
            const ServiceOutput reply = readService(service.get(), isc_info_svc_to_eof);
            running = !reply.ended();
            unfinished += reply.bytes;
            qsizetype start = 0;
            for (qsizetype end = unfinished.indexOf('\n'); end >= 0; end = unfinished.indexOf('\n', start)) {
                takeLine(unfinished.mid(start, end - start));
                start = end + 1;
            }
            unfinished.remove(0, start);
            if (reply.ended())
                break;
        }
        takeLine(unfinished);
        running = false;
        // The service has ended, and with it the writing: the whole file is there to be counted.
        if (line)
            line(QString(), target);
        // A cancel that came while the last reply was awaited still counts: nobody has been told the file is there.
        if (cancelled && cancelled())
            throw BackupCancelled(result.file);
        service.detachQuietly();
        if (ownFile) {
            ownFile->commit();
            result.bytes = ownFile->size();
            result.file = ownFile->target();
        } else if (visible) {
            syncToDisk(target, result.file);
            putInPlace(target, result.file, options.force);
            result.bytes = QFileInfo(result.file).size();
        }
    } catch (const DbError& error) {
        cleanUp();
        // The service names the file it was given; the user knows only the target's name.
        QString text = error.text();
        if (visible && text.contains(target))
            text.replace(target, result.file);
        if (mayRemainOnServer)
            text += remainingText();
        throw DbError(text, error.iscCode(), error.sqlState(), error.gdsCodes());
    } catch (const BackupCancelled&) {
        cleanUp();
        throw;
    } catch (const AppError& error) {
        cleanUp();
        if (mayRemainOnServer)
            throw AppError(error.text() + remainingText());
        throw;
    } catch (...) {
        cleanUp();
        throw;
    }
    return result;
}

}  // namespace

BackupResult backupDatabase(const QString& connectionString, const Credentials& credentials, const QString& file,
                            const BackupOptions& options, const std::function<void(const QString&)>& progress,
                            const std::function<bool()>& cancelled)
{
    return backupByService(
        connectionString, DatabaseLocation::parse(connectionString), credentials, file, options,
        [&progress](const QString& text, const QString&) {
            if (progress && !text.isEmpty())
                progress(text);
        },
        cancelled);
}

namespace {

// What decides which way a server's database reaches this machine fastest: its size, how many blob values it holds,
// and how long one round trip to the server takes.
struct DatabaseShape
{
    qint64 bytes = 0;
    qint64 blobs = 0;
    double roundTripSeconds = 0;
};

// Attaches probe, a connection of the backup's own that only reads; throws the DbError of attaching when it cannot.
void openProbe(Connection& probe, const QString& connectionString, const Credentials& credentials)
{
    probe.setDatabaseName(connectionString);
    probe.setCredentials(credentials);
    probe.open();
}

// The database's size and the round trip come from the probe's attach (its info request, which the server answers
// with no work); the values in its blob columns are counted by the server in one statement, no blob is read.
DatabaseShape readShape(Connection& probe)
{
    DatabaseShape shape;
    shape.bytes = probe.attachedBytes();
    shape.roundTripSeconds = probe.infoSeconds();
    if (shape.bytes <= 0) {
        QElapsedTimer trip;
        trip.start();
        shape.bytes = probe.allocatedBytes();
        shape.roundTripSeconds = double(trip.nsecsElapsed()) / 1e9;
    }

    // Each table's blob columns counted in one select of that table; the names come from the system tables and go
    // into the text quoted. The block's variables go without colons, which would make them parameters here.
    Transaction transaction(probe, Transaction::EndAction::Rollback);
    transaction.start();
    Statement count(probe, transaction);
    count.setSql(QStringLiteral(
        "execute block returns (blobs bigint) as "
        "declare relation varchar(300) character set utf8; "
        "declare counts varchar(8000) character set utf8; "
        "declare one bigint; "
        "begin "
        "  blobs = 0; "
        "  for select '\"' || replace(trim(rf.rdb$relation_name), '\"', '\"\"') || '\"', "
        "      cast(list('count(\"' || replace(trim(rf.rdb$field_name), '\"', '\"\"') || '\")', ' + ') "
        "           as varchar(8000) character set utf8) "
        "    from rdb$relation_fields rf "
        "    join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
        "    join rdb$relations r on r.rdb$relation_name = rf.rdb$relation_name "
        "    where f.rdb$field_type = 261 and coalesce(r.rdb$system_flag, 0) = 0 and r.rdb$view_blr is null "
        "      and r.rdb$external_file is null "
        "    group by rf.rdb$relation_name "
        "    into relation, counts do "
        "  begin "
        "    execute statement 'select cast(' || counts || ' as bigint) from ' || relation into one; "
        "    blobs = blobs + one; "
        "  end "
        "  suspend; "
        "end"));
    count.execute();
    shape.blobs = count.eof() ? 0 : count.field(0).asInt64();
    count.close();
    transaction.rollback();
    return shape;
}

// The way with the shorter estimate, from figures measured here (BackupBench). gbak's client-side mode reads rows in
// batches of some 200 KB a round trip and at some 170 MB/s over loopback, but spends about 3.6 round trips on every
// blob; the service's output, asked for in the largest answers there are, brings 28 to 56 KB of the database a round
// trip on average (20 MB of rows in 320 to 620 answers over 20 ms), at some 16 MB/s over loopback, and blobs cost it
// nothing extra. So 120 MB of rows took 0.7 s with gbak against 7.4 s over loopback; but 10,500 small blobs took
// 2.0 s against 0.2 s over loopback, and over 20 ms gbak needs an hour for them where the service's output takes 16 s.
//
// The utility's time holds from run to run; the service's output over a slow link does not (its answers end early
// whenever the server's own small queue runs full at the wrong moment: the same 60 MB over 20 ms took from 59 s to
// 624 s). So the service's output is taken, at the low end of its answers, only where that estimate is a quarter of
// the utility's or less: near a tie the steadier way goes.
BackupWay fasterWay(const DatabaseShape& shape)
{
    constexpr double kStreamMargin = 4.0;
    const double bytes = double(shape.bytes);
    const double rtt = shape.roundTripSeconds;
    const double utility = bytes / 170e6 + double(shape.blobs) * (1.5e-4 + 3.6 * rtt) + bytes / 200e3 * rtt;
    const double serviceStream = bytes / 16e6 + bytes / 25e3 * rtt;
    return serviceStream * kStreamMargin < utility ? BackupWay::ServiceStream : BackupWay::ClientUtility;
}

// Throws the DbError of attaching the database, when it cannot be attached; returns when it can.
void explainByAttaching(const QString& connectionString, const Credentials& credentials)
{
    Connection probe;
    openProbe(probe, connectionString, credentials);
    probe.close();
}

}  // namespace

BackupResult streamBackup(const QString& connectionString, const Credentials& credentials, const QString& file,
                          const BackupOptions& options, const std::function<void(qint64)>& received,
                          const std::function<bool()>& cancelled)
{
    const DatabaseLocation location = DatabaseLocation::parse(connectionString);
    if (!location.isServer()) {
        // This process's engine writes the file here itself, as fast as the disk takes it. Sent through the service's
        // output the same backup took some thirty times as long, and a cancelled one, which runs to its end all the
        // same, kept the tool waiting for as long.
        return backupByService(
            connectionString, location, credentials, file, options,
            [&received](const QString&, const QString& target) {
                if (received)
                    received(writtenSoFar(target));
            },
            cancelled);
    }
    if (file.trimmed().isEmpty())
        throw AppError(QStringLiteral("Не е зададен файл за архива"));

    BackupResult result;
    result.file = QFileInfo(file).absoluteFilePath();
    removeLeftoversOf(result.file);
    // Refuses a folder or (unless forced) an existing name before the server is asked for anything.
    std::optional<CheckedFile> out;
    out.emplace(result.file, existingMode(options));

    // Over a server the utility may take the database only when its version is the server engine's: an older one
    // leaves out what it does not know (a version 4 role's privileges, SQL SECURITY, publications) and says nothing,
    // a newer one writes a format that the office's own utility cannot restore. The service's output is the server's
    // own engine at work and always whole; speed decides only between whole ways.
    QString utility;
    if (options.way == BackupWay::ServiceStream) {
        result.way = BackupWay::ServiceStream;
        result.wayReason = BackupWayReason::Asked;
    } else {
        utility = BackupUtility::find();
        if (utility.isEmpty()) {
            if (options.way == BackupWay::ClientUtility)
                throw AppError(QStringLiteral("Програмата gbak не е намерена"));
            result.way = BackupWay::ServiceStream;
            result.wayReason = BackupWayReason::NoUtility;
        }
    }
    if (!utility.isEmpty()) {
        // A database that cannot be attached fails here, with its codes, before the utility waits for it in vain. The
        // caller's connection to it, where there is one, spares a login of its own.
        std::optional<Connection> ownProbe;
        Connection* attached = options.attached && options.attached->connected() ? options.attached : nullptr;
        if (!attached) {
            ownProbe.emplace();
            openProbe(*ownProbe, connectionString, credentials);
        }
        Connection& probe = attached ? *attached : *ownProbe;
        result.serverVersion = probe.serverMajorVersion();
        result.utilityVersion = BackupUtility::majorVersion(utility, result.serverVersion);
        if (result.serverVersion == 0 || result.utilityVersion != result.serverVersion) {
            if (options.way == BackupWay::ClientUtility)
                throw AppError(QStringLiteral("gbak на този компютър (версия %1) не може да направи пълен архив от "
                                              "сървър с версия %2")
                                   .arg(result.utilityVersion)
                                   .arg(result.serverVersion));
            result.way = BackupWay::ServiceStream;
            result.wayReason = BackupWayReason::Version;
            utility.clear();
        } else if (options.way == BackupWay::ClientUtility) {
            result.way = BackupWay::ClientUtility;
            result.wayReason = BackupWayReason::Asked;
        } else {
            // One whose blobs cannot be counted (no right to read a table) leaves the utility; a connection that broke
            // or went silent meanwhile, or a stop, ends the backup: the utility would fare no better.
            try {
                result.way = fasterWay(readShape(probe));
                result.wayReason = BackupWayReason::Faster;
            } catch (const DbError& e) {
                if (e.isConnectionLost() || (cancelled && cancelled()))
                    throw;
                result.way = BackupWay::ClientUtility;
                result.wayReason = BackupWayReason::Unmeasured;
            }
            if (result.way == BackupWay::ServiceStream)
                utility.clear();
        }
        if (ownProbe) {
            try {
                ownProbe->close();
            } catch (const DbError&) {
            }
        }
    }
    if (!utility.isEmpty()) {
        try {
            BackupUtility::run(utility, result.serverVersion, connectionString, credentials, *out, result.file,
                               received, cancelled);
            out->commit();
            result.bytes = out->size();
            result.file = out->target();
            return result;
        } catch (const BackupUtilityFailed& failure) {
            // Never after a stop: the user asked for no backup.
            if (cancelled && cancelled())
                throw BackupCancelled(result.file);
            // The utility says why only in words; a database that cannot be reached says it with its codes.
            explainByAttaching(connectionString, credentials);
            // Anything else the server's own engine may well carry: once, into a fresh file of its own, so that
            // nothing the utility wrote goes into the backup.
            result.way = BackupWay::ServiceStream;
            result.wayReason = BackupWayReason::Fallback;
            result.utilityFailure = failure.text();
            out.reset();
            out.emplace(result.file, existingMode(options));
        }
    }
    std::optional<ServiceHandle> service;
    bool running = false;
    const auto cleanUp = [&]() noexcept {
        if (service && running)
            drainQuietly(service->get(), isc_info_svc_to_eof, kServerDrainMilliseconds);
        if (service)
            service->detachQuietly();
    };
    try {
        service.emplace(attachServiceManager(location, credentials));
        startBackup(service->get(), location.path, std::nullopt);
        running = true;
        for (;;) {
            if (cancelled && cancelled())
                throw BackupCancelled(result.file);
            // The service raises its failure once it has ended: nothing is left running after that.
            running = false;
            const ServiceOutput block = readService(service->get(), isc_info_svc_to_eof);
            running = !block.ended();
            if (!block.bytes.isEmpty()) {
                out->write(block.bytes);
                result.bytes += block.bytes.size();
                if (received)
                    received(result.bytes);
            }
            if (block.ended())
                break;
        }
        // A cancel that came while the last block was awaited still counts: nobody has been told the file is there.
        if (cancelled && cancelled())
            throw BackupCancelled(result.file);
        service->detachQuietly();
        out->commit();
        result.bytes = out->size();
        result.file = out->target();
    } catch (...) {
        cleanUp();
        throw;
    }
    return result;
}
