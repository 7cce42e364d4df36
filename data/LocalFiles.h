#pragma once

#include <QByteArray>
#include <QString>

// This process's current folder as the system reports it, also beyond PATH_MAX, where QDir::currentPath() gives an
// empty text that callers took for the root. Throws AppError with the system's reason when there is none (removed).
QString currentFolder();
