#pragma once

#include "data/AppError.h"
#include "data/Connection.h"
#include "data/DatabaseLocation.h"

#include <QString>

#include <functional>

// How a database reaches the backup file.
enum class BackupWay
{
    // Over a server: the utility when its version is the server engine's and it is estimated faster for this database
    // and this link (from its size, its blobs and one timed round trip); the service's output otherwise.
    Automatic,
    // The backup service sends the backup over its own output (slow: many round trips for little data each). The
    // server's own engine writes it, so it holds everything the server's database holds.
    ServiceStream,
    // The backup utility reads the database over the connection; fails when it is not installed or its version is
    // not the server engine's (an older one leaves out what it does not know, a newer one writes a format the office's
    // own cannot restore).
    ClientUtility,
    // What a result says besides: the server wrote the file on its own machine (--on-server), or this process's
    // engine wrote it (a local path).
    OnServer,
    Embedded,
};

// Why the backup took its way.
enum class BackupWayReason
{
    Faster,      // estimated faster of the ways that give a whole backup
    Version,     // the utility's version is not the server engine's
    Fallback,    // the utility failed on something the service's output carried
    Asked,       // the caller named the way
    NoUtility,   // the utility is not installed
    Unmeasured,  // the database's size and blobs could not be read; the utility, whose version matches, took it
    Local,       // the database is a local path
};

struct BackupOptions
{
    // Replace an existing FILE.
    bool force = false;
    // streamBackup: an existing FILE stays, and the backup takes the first free name of FILE-2, FILE-3 … (before the
    // extension) at its end; BackupResult::file says which. Two backups never end on one name.
    bool numbered = false;
    BackupWay way = BackupWay::Automatic;
    // streamBackup: a connection of the caller's, attached to the same database, which the backup reads its server's
    // version, size and blobs through instead of attaching one of its own (a login fewer). Used only while attached.
    Connection* attached = nullptr;
};

struct BackupResult
{
    // Absolute where the tool can see the file (embedded engine, loopback server); as given otherwise.
    QString file;
    // The file's size, or -1 when it lies on another machine.
    qint64 bytes = 0;
    int verboseLines = 0;
    // How the database came into the file, and why.
    BackupWay way = BackupWay::Automatic;
    BackupWayReason wayReason = BackupWayReason::Asked;
    // The major versions compared (0 when not asked): the server's engine and the utility's.
    int serverVersion = 0;
    int utilityVersion = 0;
    // The utility's own text, when the service's output took over after it failed.
    QString utilityFailure;
};

// The codes of a result's way and reason, the same in every language: "utility", "stream", "on-server",
// "embedded"; "faster", "version", "fallback", "asked", "no-utility", "unmeasured", "local".
QString backupWayCode(BackupWay way);
QString backupWayReasonCode(BackupWayReason reason);
// The way and the reason in the user's words, one line.
QString backupWayText(const BackupResult& result);

// The backup stopped because cancelled() asked for it; no partial file is left where the tool can see it.
// The text says that the file was not written (an existing one keeps its content); "cancelled" is the front end's.
class BackupCancelled : public AppError
{
public:
    explicit BackupCancelled(const QString& file);
};

// Backs up the database `connectionString` into `file` in the format gbak restores, through the backup service.
// Over a server the server writes the file: `file` is a path on the server's machine, and the server's account (not
// the user's) must be allowed to create it. Over the embedded engine this process writes it. Where the tool can see
// the file (embedded, loopback) a relative `file` is taken from this process's current folder, and the backup goes
// into a temporary file beside it that replaces `file` only at the end: a failure leaves an existing file as it was.
// An existing file is refused (AppError naming it) unless options.force; on another machine the server is asked
// (fileExistsOnServer).
// progress(line) gets each verbose line of the service (progress may be empty); the lines come in the service's whole
// answers, as many as it has written, one round trip for all of them. cancelled() is polled before each answer and
// each line, at least once a second and once more before the file is put in place: when it returns true the tool stops
// waiting, removes the partial file and throws BackupCancelled. Firebird 3 cannot stop a running backup: over the
// embedded engine it is read to its end first; a server finishes it into the removed file (loopback), or into FILE on
// another machine, where it then stays. Failures throw DbError with the service's own text, or AppError; a partial file
// goes with them.
BackupResult backupDatabase(const QString& connectionString, const Credentials& credentials, const QString& file,
                            const BackupOptions& options, const std::function<void(const QString&)>& progress,
                            const std::function<bool()>& cancelled);

// Whether `file` exists on the machine of the server `host`, asked through the server itself, which tries to open it
// as a database: a file it cannot open at all counts as absent (the backup could not replace it either), one it
// opens counts as present. Throws DbError when the server gives no answer (unreachable, login refused, access to
// the path barred by its configuration).
bool fileExistsOnServer(const QString& host, const Credentials& credentials, const QString& file);

// Backs up the database `connectionString` into `file` on this machine, into a temporary file beside `file` that is
// renamed at the end: the backup service of the database's server sends the backup to the client, which writes it;
// for a local path this process's own engine writes the temporary file itself. A relative `file` is taken from this
// process's current folder. An existing file is refused (AppError naming it) unless options.force.
// received(bytes) gets the running total after each block (it may be empty); from this process's engine, the bytes
// written so far at each step of the backup and the whole size at its end. cancelled() is polled after each block
// (step) and at least once a second: when it returns true the tool stops writing, removes the partial file and
// throws BackupCancelled. Firebird 3 cannot stop a running backup: this process's engine finishes it first, a
// server's is read for a few seconds, and then its service is detached. A file that cannot be written (a full disk)
// throws AppError naming it with the system's text; no partial file stays behind after any failure.
BackupResult streamBackup(const QString& connectionString, const Credentials& credentials, const QString& file,
                          const BackupOptions& options, const std::function<void(qint64)>& received,
                          const std::function<bool()>& cancelled);
