#pragma once

#include <QByteArray>
#include <QString>

// A file that whole lines are appended to, and that may already hold earlier ones (a fleet's report): opened for
// appending without following a link, created owner-only. A link, anything but a regular file, or a file of another
// user is refused. Each line goes in one write under a lock, is synced, and is cut back to where it began when the
// disk does not take it whole. Move-only.
class AppendFile
{
public:
    // Throws AppError with the system's reason, or the reason it refuses the file.
    explicit AppendFile(const QString& path);
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&&) = delete;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Appends line and a line end. Throws AppError naming the file with the system's reason; the file then ends
    // where it ended before.
    void appendLine(const QByteArray& line);

    // The file's size now, or -1 when the system cannot say.
    qint64 size() const;

private:
    QString m_path;
    int m_fd = -1;
};
