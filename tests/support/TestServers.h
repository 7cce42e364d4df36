#pragma once

#include "support/TestDatabase.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>

// The servers the tests run against: the Firebird 3 server of SELVARA_TEST_SERVER (127.0.0.1 by default) and the
// Firebird 4 server of SELVARA_TEST_SERVER4 ("127.0.0.1/3054", started by scripts/firebird4-server.sh, which
// scripts/test.sh always does). Both see the test folder at the same path.
enum class TestServer
{
    Firebird3,
    Firebird4
};

// "Firebird3", "Firebird4": for the names of parametrised tests.
std::string testServerName(TestServer server);
// What precedes ":" in a connection string; empty when that server is not configured.
QString testServerPrefix(TestServer server);
// Why the tests for that server cannot run (empty when they can): for GTEST_SKIP.
QString testServerMissing(TestServer server);

// A fresh database with the schema on that server, in the test folder; with the demo office's rows when asked.
std::unique_ptr<TestDatabase> databaseOn(TestServer server, bool demoRows = true);

struct ToolRun
{
    int status = -1;
    QString output;  // standard output and error together
};

// Runs that server's own gbak (version 3 from this machine, version 4 from the server's root through
// scripts/firebird4-server.sh, or SELVARA_TEST_SERVER4_SCRIPT), with the login in its environment only.
ToolRun runServerGbak(TestServer server, const QStringList& arguments);

// Restores a backup file with that server's own gbak, as a new database in the test
// folder (gbak reads the file, the server writes the database); returns that database, or nullptr with the tool's text in `why`.
std::unique_ptr<TestDatabase> restoreWithServerGbak(TestServer server, const QString& backupFile, QString& why);
