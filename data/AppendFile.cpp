#include "data/AppendFile.h"

#include "data/AppError.h"
#include "data/CheckedFile.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

AppendFile::AppendFile(const QString& path) : m_path(path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO planted at the name must not hold the tool at the open.
    m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int error = errno;
        struct stat link = {};
        if (error == ELOOP && ::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            throw AppError(CheckedFile::failureText(path, QStringLiteral("името е връзка към друг файл")));
        throw AppError(CheckedFile::failureText(path, qt_error_string(error)));
    }
    struct stat info = {};
    QString refusal;
    if (::fstat(m_fd, &info) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("не е обикновен файл");
    else if (info.st_uid != ::geteuid())
        refusal = QStringLiteral("файлът е на друг потребител");
    // A hard link makes the file another name's as well: appending would write there too.
    else if (info.st_nlink > 1)
        refusal = QStringLiteral("файлът има и друго име (твърда връзка)");
    if (!refusal.isEmpty()) {
        ::close(m_fd);
        m_fd = -1;
        throw AppError(CheckedFile::failureText(path, refusal));
    }
}

AppendFile::~AppendFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1))
{}

void AppendFile::appendLine(const QByteArray& line)
{
    const QByteArray bytes = line + '\n';
    // Others append to the same file under the same lock: the end found here stays the end until the line is in.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            throw AppError(CheckedFile::failureText(m_path, qt_error_string(errno)));
    }
    struct stat before = {};
    int error = ::fstat(m_fd, &before) == 0 ? 0 : errno;
    qsizetype written = 0;
    while (error == 0 && written < bytes.size()) {
        const ssize_t step = ::write(m_fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            error = step < 0 ? errno : ENOSPC;
        else
            written += step;
    }
    if (error == 0 && ::fsync(m_fd) != 0)
        error = errno;
    if (error != 0 && written > 0) {
        // A line cut short would join the next one: the file ends where it ended before.
        if (::ftruncate(m_fd, before.st_size) == 0)
            ::fsync(m_fd);
    }
    ::flock(m_fd, LOCK_UN);
    if (error != 0)
        throw AppError(CheckedFile::failureText(m_path, qt_error_string(error)));
}

qint64 AppendFile::size() const
{
    struct stat info = {};
    return ::fstat(m_fd, &info) == 0 ? static_cast<qint64>(info.st_size) : -1;
}
