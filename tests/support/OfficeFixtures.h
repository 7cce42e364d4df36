#pragma once

#include "support/TestDatabase.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// The current folder of a run for as long as it lives: holds the report templates, as an office's folder would.
class OfficeFolder
{
public:
    OfficeFolder();
    ~OfficeFolder();
    OfficeFolder(const OfficeFolder&) = delete;
    OfficeFolder& operator=(const OfficeFolder&) = delete;

    QString path(const QString& name) const { return m_folder.filePath(name); }

private:
    QTemporaryDir m_folder;
    QString m_previous;
};

// A fresh database with the demo office's rows (db/demo_data.sql). Through the embedded engine it is left
// without the test's connection, since the process that works on it needs the file to itself.
std::unique_ptr<TestDatabase> officeDatabase(TestDatabase::Access access = TestDatabase::Access::Server);
