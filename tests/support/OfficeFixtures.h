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

// A trigger that keeps every update of `table` busy for `milliseconds` a row on the server, so that a command can
// be interrupted or cut off while it works there (TYPECLIENT: the update's third section; MODELS: the import).
// With a condition, only the updates of rows that meet it (on the trigger's OLD and NEW).
void slowDown(TestDatabase& db, const QString& table, int milliseconds, const QString& condition = QString());

// Waits up to a minute until another connection runs a statement that names `table`, for at least
// `runningMilliseconds` (a held statement, not one of the quick ones that name the same table on the way).
bool waitForRunningStatement(TestDatabase& db, const QString& table, int runningMilliseconds = 0);

// The update's third section as it stands: each TYPECLIENT row's id and RESIDENCE_.
QString typeClients(TestDatabase& db);

// Connections to the database other than the test's own.
int otherAttachments(TestDatabase& db);
