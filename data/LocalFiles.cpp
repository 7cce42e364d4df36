#include "data/LocalFiles.h"

#include "data/AppError.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

QString currentFolder()
{
#ifdef Q_OS_UNIX
    // With no buffer glibc sizes one itself and walks up the tree when the kernel's limit is exceeded.
    const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
    if (!folder)
        throw AppError(QStringLiteral("Текущата папка не може да се определи: %1").arg(qt_error_string(errno)));
    return QFile::decodeName(folder.get());
#else
    return QDir::currentPath();
#endif
}
