/*
 * Builds one JSON record per run from the start time, program, accounts, host and the caller's
 * result fields, then appends it as a compact line to the file that SELVARA_RUN_LOG selects.
 * writeTo() creates missing folders owner-only and takes an exclusive flock on the folder. It
 * moves the file to a ".1" name when the next line would pass kRotateBytes, then appends through
 * AppendFile. Any std::exception on the way comes back as its message instead of being thrown.
 */
#include "data/RunRecord.h"

#include "data/AppError.h"
#include "data/AppendFile.h"
#include "data/Version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString accountName()
{
    // The effective user's login name, or its numeric id when the password database has no entry
    // for it.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(::geteuid());
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The folder's own lock: every writer takes it before it opens the file, so none appends to a file that another
// has just moved to runs.jsonl.1.
class FolderLock
{
public:
    explicit FolderLock(const QString& folder)
    {
        // The lock is on the folder, not the file, so it still holds across the rename of the file
        // to runs.jsonl.1 and keeps writers that reopen the path in order.
        m_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            throw AppError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), qt_error_string(errno)));
        // Blocks until the lock is free; a signal that interrupts the wait (EINTR) only restarts
        // it.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(m_fd);
                throw AppError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), qt_error_string(error)));
            }
        }
    }
    // Closing the descriptor drops the flock.
    ~FolderLock() { ::close(m_fd); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd = -1;
};

// Creates the missing folders of path owner-only; an existing folder is left as it is.
void makeFolder(const QString& folder)
{
    QStringList missing;
    QString current = QDir::cleanPath(QDir(folder).absolutePath());
    // Walks upward, collecting each missing ancestor until it reaches an existing one or the root,
    // then creates them top-down: for /a/b/c with only /a present, first /a/b, then /a/b/c.
    while (!current.isEmpty() && !QFileInfo(current).exists() && current != QStringLiteral("/")) {
        missing.prepend(current);
        current = QFileInfo(current).path();
    }
    for (const QString& part : missing) {
        // EEXIST is accepted because another writer may create the same folder between the
        // existence check and mkdir.
        if (::mkdir(QFile::encodeName(part).constData(), 0700) != 0 && errno != EEXIST)
            throw AppError(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(part), qt_error_string(errno)));
    }
}

}  // namespace

RunRecord::RunRecord(Program program)
    : m_program(program), m_start(QDateTime::currentDateTime()), m_startMs(m_start.toMSecsSinceEpoch())
{}

QString RunRecord::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME does not count: the freedesktop rule is to fall back to the default then.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/selvara-update/runs.jsonl");
}

QString RunRecord::pathFor(Program program)
{
    const QString setting = qEnvironmentVariable("SELVARA_RUN_LOG");
    if (setting == QStringLiteral("0"))
        return {};
    if (setting == QStringLiteral("1"))
        return defaultPath();
    if (setting.isEmpty())
        return program == Program::Cli ? defaultPath() : QString();
    return setting;
}

QJsonObject RunRecord::line(const QJsonObject& result, const QString& dbUser) const
{
    // seconds counts from the constructor, where m_startMs was taken, to this call.
    QJsonObject record{
        {QStringLiteral("schemaVersion"), kSchemaVersion},
        {QStringLiteral("time"), m_start.toOffsetFromUtc(m_start.offsetFromUtc()).toString(Qt::ISODate)},
        {QStringLiteral("seconds"), static_cast<double>(nowMs() - m_startMs) / 1000.0},
        {QStringLiteral("program"), m_program == Program::Window ? QStringLiteral("window") : QStringLiteral("cli")},
        {QStringLiteral("toolVersion"), FileVersionText()},
        {QStringLiteral("user"), accountName()},
        {QStringLiteral("dbUser"), dbUser},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
    };
    for (auto field = result.begin(); field != result.end(); ++field) {
        // The run's own time after connecting stays apart from the whole run's.
        const QString key = field.key() == QStringLiteral("seconds") ? QStringLiteral("commandSeconds") : field.key();
        // A result key that matches a common field, such as "user", is dropped, so result cannot
        // overwrite the common fields.
        if (!record.contains(key))
            record.insert(key, field.value());
    }
    return record;
}

QString RunRecord::write(const QJsonObject& result, const QString& dbUser) const
{
    const QString path = pathFor(m_program);
    if (path.isEmpty())
        return {};
    return writeTo(path, result, dbUser);
}

QString RunRecord::writeTo(const QString& path, const QJsonObject& result, const QString& dbUser) const
{
    try {
        const QString folder = QFileInfo(path).absolutePath();
        makeFolder(folder);
        // The line is serialised before the lock is taken, which keeps the time spent under the
        // lock short.
        const QByteArray bytes = QJsonDocument(line(result, dbUser)).toJson(QJsonDocument::Compact);
        FolderLock lock(folder);
        // optional lets the file be reopened after the rename: emplace() destroys the old
        // AppendFile before it opens the new one at the same path.
        std::optional<AppendFile> file(std::in_place, path);
        // A non-empty file rotates when this line and its newline would pass 1 MiB: 1,048,000
        // bytes plus a 600-byte line gives 1,048,601 > 1,048,576. An empty file never rotates,
        // however long the line.
        if (file->size() > 0 && file->size() + bytes.size() + 1 > kRotateBytes) {
            const QString previous = path + QStringLiteral(".1");
            // rename() replaces any earlier runs.jsonl.1, so only one older file is kept.
            if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(previous).constData()) != 0)
                throw AppError(
                    QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(previous), qt_error_string(errno)));
            file.emplace(path);
        }
        file->appendLine(bytes);
        return {};
    } catch (const std::exception& e) {
        // Each std::exception ends here, and its message becomes the returned text.
        return QString::fromUtf8(e.what());
    }
}
