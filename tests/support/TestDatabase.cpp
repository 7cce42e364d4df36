/*
 * Creates, fills, queries and drops throwaway Firebird databases for tests. Each constructor sets
 * a connection string; the creating ones name the file by a fresh UUID and can run db/schema.sql.
 * connection() opens one Connection lazily, and run, scalar and blob all go through it. The
 * destructor closes that connection before dropping the database and falls back to deleting the
 * file. Scripts are cut by splitFixtureScript and each statement is committed on its own.
 */
#include "support/TestDatabase.h"

#include "data/DbError.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QUuid>

#include <stdexcept>

QString TestDatabase::sourceDir()
{
    // SELVARA_TEST_SOURCE_DIR is not read here: SELVARA_SOURCE_DIR is a string literal macro
    // defined outside this file, so the path is fixed when the tests are compiled, not taken from
    // the working folder.
    return QStringLiteral(SELVARA_SOURCE_DIR);
}

QString TestDatabase::readSourceFile(const QString& relativePath)
{
    QFile file(sourceDir() + QLatin1Char('/') + relativePath);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + relativePath.toStdString());
    return QString::fromUtf8(file.readAll());
}

QString TestDatabase::databaseFolder()
{
    // SELVARA_TEST_DIR wins; otherwise, with a temp path of /tmp, the folder is
    // /tmp/selvara-tests.
    QString folder = qEnvironmentVariable("SELVARA_TEST_DIR");
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/selvara-tests");
    // mkpath also succeeds when the folder exists already, so this runs on every call.
    QDir().mkpath(folder);
    // The server may run under its own account; it must be able to create files here.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                      | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    return folder;
}

Credentials TestDatabase::credentials()
{
    return Credentials::fromEnvironment();
}

TestDatabase::TestDatabase(Access access, bool withSchema)
{
    create(access == Access::Server ? qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"))
                                    : QString(),
           databaseFolder(), withSchema);
}

TestDatabase::TestDatabase(const QString& server, const QString& folder, bool withSchema)
{
    create(server, folder, withSchema);
}

TestDatabase::TestDatabase(Existing, const QString& server, const QString& filePath)
    : m_filePath(filePath), m_connectionString(server.isEmpty() ? filePath : server + QLatin1Char(':') + filePath)
{
}

void TestDatabase::create(const QString& server, const QString& folder, bool withSchema)
{
    // Id128 prints the UUID as 32 hex digits without braces or dashes, so test groups running side
    // by side get different files.
    m_filePath = folder + QStringLiteral("/t_") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    m_connectionString = server.isEmpty() ? m_filePath : server + QLatin1Char(':') + m_filePath;
    Connection::createDatabase(m_connectionString, credentials(), false);
    // The schema script opens connection(), which then stays open for the test.
    if (withSchema)
        run(readSourceFile(QStringLiteral("db/schema.sql")));
}

TestDatabase::~TestDatabase()
{
    // A destructor must not throw, so a failure in closing or dropping ends in removing the file
    // by its path instead.
    try {
        if (m_connection)
            m_connection->close();
        // Reset before the drop, so this object holds no connection to the database it drops.
        m_connection.reset();
        Connection::dropDatabase(m_connectionString, credentials());
    } catch (...) {
        QFile::remove(m_filePath);
    }
}

Connection& TestDatabase::connection()
{
    // Opened on first use and reused until disconnect() or destruction.
    if (!m_connection) {
        m_connection = std::make_unique<Connection>();
        m_connection->setDatabaseName(m_connectionString);
        m_connection->setCredentials(credentials());
        m_connection->open();
    }
    return *m_connection;
}

void TestDatabase::disconnect()
{
    if (m_connection)
        m_connection->close();
    // The next connection() call opens a fresh connection.
    m_connection.reset();
}

// Walks the script once, tracking quote, line comment and block comment states; comments are
// dropped, quoted text is kept as it is, and a ; outside both ends a statement. For example "a
// 'x;y'; -- c\nb" gives "a 'x;y'" and "b".
QStringList splitFixtureScript(const QString& script)
{
    QStringList statements;
    QString current;
    QChar quote;
    bool lineComment = false;
    bool blockComment = false;
    for (qsizetype i = 0; i < script.size(); ++i) {
        const QChar c = script.at(i);
        const QChar next = i + 1 < script.size() ? script.at(i + 1) : QChar();
        if (lineComment) {
            if (c == QLatin1Char('\n'))
                lineComment = false;
            continue;
        }
        if (blockComment) {
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                blockComment = false;
                ++i;
            }
            continue;
        }
        if (!quote.isNull()) {
            current += c;
            // A doubled '' closes the quote and reopens it at once, so an escaped quote stays
            // inside the string.
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            current += c;
        } else if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            // The second dash is eaten by the line comment branch on the next pass.
            lineComment = true;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            blockComment = true;
            ++i;
        } else if (c == QLatin1Char(';')) {
            // Empty pieces, as between ";;", are dropped.
            if (!current.trimmed().isEmpty())
                statements << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.trimmed().isEmpty())
        statements << current.trimmed();
    return statements;
}

void runFixtureScript(Connection& connection, const QString& script)
{
    // One transaction object is restarted for each statement, so a table created by one statement
    // is committed before a later one fills it.
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    for (const QString& sql : splitFixtureScript(script)) {
        // A COMMIT in the script is skipped, since each statement is committed anyway.
        if (sql.compare(QStringLiteral("COMMIT"), Qt::CaseInsensitive) == 0)
            continue;
        transaction.start();
        Statement statement(connection, transaction);
        statement.setParamCheck(false);
        statement.setSql(sql);
        statement.execute();
        statement.close();
        transaction.commit();
    }
}

void TestDatabase::run(const QString& script)
{
    runFixtureScript(connection(), script);
}

void TestDatabase::restoreDemoRows(const QStringList& tables)
{
    // The demo script is split once, and only the inserts for each requested table are kept, each
    // set after a DELETE of that table.
    const QStringList demo = splitFixtureScript(readSourceFile(QStringLiteral("db/demo_data.sql")));
    QStringList script;
    for (const QString& table : tables) {
        script << QStringLiteral("DELETE FROM ") + table;
        const QString insert = QStringLiteral("INSERT INTO ") + table;
        for (const QString& statement : demo) {
            // The table name must be followed by a space or "(", so table T does not pick up the
            // inserts of T_OTHER.
            if (statement.startsWith(insert + QLatin1Char(' ')) || statement.startsWith(insert + QLatin1Char('(')))
                script << statement;
        }
    }
    // run() splits this again, which keeps a ; inside quoted values because the splitter respects
    // quotes.
    run(script.join(QStringLiteral(";\n")));
}

// Runs a query in a transaction of its own and hands the first row's first column to read, if there is a row.
template <typename Read>
void readFirstColumn(Connection& db, const QString& sql, Read read)
{
    Transaction transaction(db, Transaction::EndAction::Rollback);
    transaction.start();
    Statement statement(db, transaction);
    statement.setSql(sql);
    statement.execute();
    // With no row, read is never called and the caller keeps its default.
    if (!statement.eof())
        read(statement.field(0));
    statement.close();
    transaction.commit();
}

std::optional<QString> TestDatabase::scalar(const QString& sql)
{
    std::optional<QString> value;
    readFirstColumn(connection(), sql, [&value](const Field& field) {
        // NULL and no row both leave nullopt.
        if (!field.isNull())
            value = field.asString();
    });
    return value;
}

QByteArray TestDatabase::blob(const QString& sql)
{
    QByteArray value;
    // With no row the array stays empty.
    readFirstColumn(connection(), sql, [&value](const Field& field) { value = field.asBytes(); });
    return value;
}
