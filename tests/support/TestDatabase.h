#pragma once

#include "data/Connection.h"
#include "data/Statement.h"
#include "data/Transaction.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// A fresh database for one test group, dropped again by the destructor.
// Over the server on 127.0.0.1 by default (SELVARA_TEST_SERVER), or embedded through a plain path.
class TestDatabase
{
public:
    enum class Access
    {
        Server,
        Embedded
    };

    explicit TestDatabase(Access access = Access::Server, bool withSchema = true);
    // On another server ("127.0.0.1/3051"), in a folder of that server's; with the schema unless told otherwise.
    TestDatabase(const QString& server, const QString& folder, bool withSchema = true);
    // A database that exists already (a restored backup) on that server ("" for the embedded engine); dropped by the
    // destructor like the others.
    struct Existing
    {
    };
    TestDatabase(Existing, const QString& server, const QString& filePath);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // What a user would pass as the first argument.
    const QString& connectionString() const { return m_connectionString; }
    const QString& filePath() const { return m_filePath; }

    // Runs statements separated by ";" (outside quotes), each committed; DDL and DML alike.
    void run(const QString& script);
    // Puts back the demo office's rows (db/demo_data.sql) of these tables, whatever they hold now.
    void restoreDemoRows(const QStringList& tables);
    // The first column of the first row as text; std::nullopt for NULL or no row.
    std::optional<QString> scalar(const QString& sql);
    QByteArray blob(const QString& sql);

    // A connection of the test's own, as another program of the office would hold.
    Connection& connection();
    // Lets go of that connection, so that another process can open the file through the embedded engine.
    void disconnect();

    static QString sourceDir();
    static QString readSourceFile(const QString& relativePath);
    // The folder that holds test databases; writable for the server process.
    static QString databaseFolder();
    static Credentials credentials();

private:
    void create(const QString& server, const QString& folder, bool withSchema);

    QString m_filePath;
    QString m_connectionString;
    std::unique_ptr<Connection> m_connection;
};

// Splits a plain fixture script at ";" outside quotes; enough for schema and data files without SET TERM.
QStringList splitFixtureScript(const QString& script);
// Runs a fixture script on the connection, each statement committed on its own; COMMIT statements pass by.
void runFixtureScript(Connection& connection, const QString& script);
