#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

// This process's current folder as the system reports it, also beyond PATH_MAX, where QDir::currentPath() gives an
// empty text that callers took for the root. Throws AppError with the system's reason when there is none (removed).
QString currentFolder();

// Writes all of bytes; false when the system refused, with its reason in file.errorString(). Qt takes a write that a
// full disk cuts short for a success without a reason; the rest is then written once more to learn it. Open the file
// Unbuffered, or a buffered write fails later, in flush or commit, again without a reason.
[[nodiscard]] bool writeFully(QFileDevice& file, const QByteArray& bytes);
