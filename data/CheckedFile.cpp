#include "data/CheckedFile.h"

#include "data/AppError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRandomLength = 8;
// Existing::Number's last try: the suffix stays two digits.
constexpr int kMaxNumber = 99;
const QLatin1String kPartialSuffix(".partial");

std::function<void(const QString&)>& noticeSink()
{
    static std::function<void(const QString&)> sink;
    return sink;
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

QString reasonOf(int error)
{
    return qt_error_string(error);
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Whether `name` is a temporary file of a writer: PREFIX.XXXXXXXX.partial, the random part letters and digits.
bool isTemporaryName(const QString& name, const QString& prefix)
{
    if (!name.startsWith(prefix) || !name.endsWith(kPartialSuffix))
        return false;
    const QString middle = name.mid(prefix.size(), name.size() - prefix.size() - kPartialSuffix.size());
    if (middle.size() != kRandomLength)
        return false;
    for (QChar c : middle) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// Removes `path` when it is a regular file of this user that no writer holds locked.
bool removeIfAbandoned(const QString& path)
{
    const QByteArray name = encoded(path);
    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened = {};
    // Still the same file, and nobody writes it: the writer that made it is gone.
    if (::fstat(fd, &opened) == 0 && opened.st_ino == info.st_ino && opened.st_dev == info.st_dev
        && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        removed = ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
}

QStringList removeMatching(const QString& folder, const std::function<bool(const QString&)>& matches)
{
    QStringList removed;
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!matches(name))
            continue;
        const QString path = dir.filePath(name);
        if (removeIfAbandoned(path))
            removed.append(path);
    }
    return removed;
}

void syncFolder(const QString& folder) noexcept
{
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Some file systems cannot sync a folder (EINVAL); the file itself is on disk already.
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

QString CheckedFile::failureText(const QString& target, const QString& reason)
{
    return QStringLiteral("Файлът %1 не може да се запише: %2").arg(native(target), reason);
}

QString CheckedFile::existingText(const QString& target)
{
    return QStringLiteral("Файлът %1 вече съществува").arg(native(target));
}

bool CheckedFile::nameExists(const QString& path)
{
    struct stat info = {};
    return !path.isEmpty() && ::lstat(encoded(path).constData(), &info) == 0;
}

CheckedFile::CheckedFile(const QString& target, Existing existing, mode_t mode)
    : m_target(QFileInfo(target).absoluteFilePath()), m_existing(existing)
{
    if (target.trimmed().isEmpty())
        throw AppError(QStringLiteral("Не е зададен файл"));
    struct stat info = {};
    if (::lstat(encoded(m_target).constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode) && existing != Existing::Number)
            throw AppError(QStringLiteral("%1 е папка").arg(native(m_target)));
        // A link counts as the file it names would, a dangling one too: it is never written through.
        if (existing == Existing::Refuse)
            throw AppError(existingText(m_target));
    }

    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate =
            m_target + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128).left(kRandomLength)
            + kPartialSuffix;
        const QByteArray name = encoded(candidate);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw AppError(failureText(m_target, reasonOf(errno)));
        }
        // The mode asked for, whatever the umask took away; and locked through a second descriptor of its own, so
        // that no other run takes it for a leftover until it has its name, also after the writing one is closed.
        const int lockFd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened = {};
        struct stat named = {};
        if (lockFd < 0 || ::fchmod(fd, mode) != 0 || ::flock(lockFd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0) {
            const int error = errno;
            if (lockFd >= 0)
                ::close(lockFd);
            ::close(fd);
            ::unlink(name.constData());
            throw AppError(failureText(m_target, reasonOf(error)));
        }
        // Another run may have removed it between its creation and the lock; then it is not ours any more.
        if (::lstat(name.constData(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            ::close(lockFd);
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_lockFd = lockFd;
        m_temporary = candidate;
        return;
    }
    throw AppError(failureText(m_target, reasonOf(EEXIST)));
}

CheckedFile::~CheckedFile()
{
    discard();
}

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : m_target(std::move(other.m_target)), m_temporary(std::move(other.m_temporary)), m_existing(other.m_existing),
      m_fd(std::exchange(other.m_fd, -1)), m_lockFd(std::exchange(other.m_lockFd, -1)), m_size(other.m_size)
{}

void CheckedFile::discard() noexcept
{
    if (m_lockFd < 0)
        return;
    // Unlinked while still locked, so that no other run meets it half-removed.
    ::unlink(encoded(m_temporary).constData());
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_lockFd);
    m_fd = -1;
    m_lockFd = -1;
}

void CheckedFile::write(const QByteArray& bytes)
{
    if (m_fd < 0)
        throw AppError(failureText(m_target, reasonOf(EBADF)));
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t step = ::write(m_fd, data, static_cast<size_t>(left));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0) {
            // A write that takes nothing without a reason is a full disk.
            const int error = step < 0 ? errno : ENOSPC;
            discard();
            throw AppError(failureText(m_target, reasonOf(error)));
        }
        data += step;
        left -= step;
        m_size += step;
    }
}

void CheckedFile::commit()
{
    if (m_fd < 0)
        throw AppError(failureText(m_target, reasonOf(EBADF)));
    const QByteArray temporary = encoded(m_temporary);
    const QByteArray target = encoded(m_target);
    const auto fail = [this](int error) {
        discard();
        throw AppError(failureText(m_target, reasonOf(error)));
    };
    // Data the disk has not taken yet (a full disk that shows only now, an I/O error) fails here, not later.
    struct stat written = {};
    if (::fsync(m_fd) != 0 || ::fstat(m_fd, &written) != 0)
        fail(errno);
    m_size = written.st_size;
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0 && errno != EINTR)
        fail(errno);

    // Never onto a name that appeared meanwhile. Where the file system cannot rename without replacing, a hard link
    // does the same.
    const auto placeWithoutReplacing = [&temporary](const QByteArray& name) {
        int placed = ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE);
        if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            placed = ::link(temporary.constData(), name.constData());
            if (placed == 0)
                ::unlink(temporary.constData());
        }
        return placed;
    };
    int placed = 0;
    if (m_existing == Existing::Replace) {
        placed = ::rename(temporary.constData(), target.constData());
    } else if (m_existing == Existing::Refuse) {
        placed = placeWithoutReplacing(target);
    } else {
        for (int n = 1; n <= kMaxNumber; ++n) {
            const QString candidate = numberedName(m_target, n);
            placed = placeWithoutReplacing(encoded(candidate));
            if (placed == 0) {
                m_target = candidate;
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    if (placed != 0) {
        const int error = errno;
        discard();
        if (error == EEXIST)
            throw AppError(existingText(m_target));
        throw AppError(failureText(m_target, reasonOf(error)));
    }
    ::close(m_lockFd);
    m_lockFd = -1;
    syncFolder(QFileInfo(m_target).absolutePath());
}

QString CheckedFile::numberedName(const QString& target, int n)
{
    if (n <= 1)
        return target;
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    qsizetype dot = target.lastIndexOf(QLatin1Char('.'));
    // A dot that starts the name (".hidden") or stands in a folder's name is no extension.
    if (dot <= slash + 1)
        dot = target.size();
    return target.left(dot) + QStringLiteral("-%1").arg(n) + target.mid(dot);
}

QStringList CheckedFile::removeLeftovers(const QString& target)
{
    const QFileInfo info(QFileInfo(target).absoluteFilePath());
    const QString prefix = info.fileName() + QLatin1Char('.');
    return removeMatching(info.absolutePath(), [&prefix](const QString& name) { return isTemporaryName(name, prefix); });
}

QStringList CheckedFile::removeLeftoversIn(const QString& folder)
{
    return removeMatching(folder, [](const QString& name) {
        const qsizetype dot = name.size() - kPartialSuffix.size() - kRandomLength - 1;
        return dot > 0 && name.at(dot) == QLatin1Char('.') && isTemporaryName(name, name.left(dot + 1));
    });
}

void setFileNotice(std::function<void(const QString&)> notice)
{
    noticeSink() = std::move(notice);
}

void fileNotice(const QString& text)
{
    if (noticeSink())
        noticeSink()(text);
}

void removeLeftoversOf(const QString& target)
{
    for (const QString& removed : CheckedFile::removeLeftovers(target))
        fileNotice(QStringLiteral("Премахнат е останал непълен файл от прекъснат запис: %1").arg(native(removed)));
}
