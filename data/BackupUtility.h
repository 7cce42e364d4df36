#pragma once

#include "data/AppError.h"
#include "data/Connection.h"

#include <QString>

#include <functional>

class CheckedFile;

// The utility ran and failed; its text is the utility's own.
class BackupUtilityFailed : public AppError
{
public:
    using AppError::AppError;
};

// The server's own backup utility (gbak) in its client-side mode, as a child process: it reads the database over the
// connection and sends the backup to its standard output, which this process writes into `out`. It reads far fewer
// round trips than the backup service's output needs, so it is several times faster over any link.
//
// The credentials go to the child in its environment (ISC_USER, ISC_PASSWORD), never on its command line. The child
// runs in a process group of its own, so that a Ctrl-C at the terminal reaches only this process, and it ends when
// the thread that started it ends, also when this process is killed.
class BackupUtility
{
public:
    // The utility's path, or empty when it is not installed (then the caller takes another way).
    static QString find();

    // The utility's major version as it says itself (asked once for each program and server version in a process),
    // run the way run() runs it for a server of `serverVersion`: with FIREBIRD_VERSION set to it, which picks that
    // version where the utility is a wrapper over several installed ones (Debian 13) and means nothing otherwise.
    // 0 when it does not say.
    static int majorVersion(const QString& program, int serverVersion);

    // Runs the backup of `connectionString`, served by an engine of `serverVersion`, into `out` (not committed here).
    // received(bytes) gets the running total after each block; cancelled() is polled after each block and at least
    // every 200 ms, and when it returns true the child is stopped and BackupCancelled(`shownFile`) thrown. A failure of
    // the child throws BackupUtilityFailed with the utility's own text; a failed write throws the writer's AppError.
    // Nothing of the child outlives the call.
    static void run(const QString& program, int serverVersion, const QString& connectionString,
                    const Credentials& credentials, CheckedFile& out, const QString& shownFile,
                    const std::function<void(qint64)>& received, const std::function<bool()>& cancelled);
};
