/*
 * Maps each TestServer to a connection prefix taken from the environment, and builds test
 * databases and gbak runs on it. databaseOn and restoreWithServerGbak both return a TestDatabase
 * that drops its database when destroyed. runServerGbak passes the login through ISC_USER and
 * ISC_PASSWORD rather than its arguments, starts gbak directly for Firebird 3, and starts it
 * through a script for Firebird 4.
 */
#include "support/TestServers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

std::string testServerName(TestServer server)
{
    return server == TestServer::Firebird3 ? "Firebird3" : "Firebird4";
}

QString testServerPrefix(TestServer server)
{
    if (server == TestServer::Firebird3)
        return qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    return qEnvironmentVariable("SELVARA_TEST_SERVER4");
}

QString testServerMissing(TestServer server)
{
    if (!testServerPrefix(server).isEmpty())
        return QString();
    return QStringLiteral("no Firebird 4 server: SELVARA_TEST_SERVER4 is not set (scripts/test.sh sets it; "
                          "scripts/firebird4-server.sh start --share FOLDER starts one, e.g. on 127.0.0.1/3054)");
}

std::unique_ptr<TestDatabase> databaseOn(TestServer server, bool demoRows)
{
    auto db = std::make_unique<TestDatabase>(testServerPrefix(server), TestDatabase::databaseFolder());
    if (demoRows)
        db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    return db;
}

namespace {

// The port of a "host/port" prefix, for the script that knows the Firebird 4 server by its port.
QString portOf(const QString& prefix)
{
    const qsizetype slash = prefix.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("3050") : prefix.mid(slash + 1);
}

}  // namespace

ToolRun runServerGbak(TestServer server, const QStringList& arguments)
{
    QProcess gbak;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Credentials credentials = TestDatabase::credentials();
    environment.insert(QStringLiteral("ISC_USER"), credentials.user);
    environment.insert(QStringLiteral("ISC_PASSWORD"), credentials.password);
    // Merged channels let a single readAll collect errors together with normal output.
    gbak.setProcessChannelMode(QProcess::MergedChannels);
    if (server == TestServer::Firebird3) {
        // Debian 12's gbak is version 3; on Debian 13 the wrapper picks the version by this variable.
        environment.insert(QStringLiteral("FIREBIRD_VERSION"), QStringLiteral("3.0"));
        gbak.setProcessEnvironment(environment);
        gbak.start(QStringLiteral("gbak"), arguments);
    } else {
        environment.insert(QStringLiteral("SELVARA_FB4_PORT"), portOf(testServerPrefix(server)));
        gbak.setProcessEnvironment(environment);
        const QString script = qEnvironmentVariable(
            "SELVARA_TEST_SERVER4_SCRIPT", TestDatabase::sourceDir() + QStringLiteral("/scripts/firebird4-server.sh"));
        gbak.start(QStringLiteral("bash"), QStringList{script, QStringLiteral("tool"), QStringLiteral("gbak")} + arguments);
    }
    ToolRun run;
    // 300000 ms is the five minutes of the message; the kill is waited for so that the output can
    // still be read.
    if (!gbak.waitForFinished(300000)) {
        gbak.kill();
        gbak.waitForFinished();
        run.output = QStringLiteral("gbak did not finish within 5 minutes\n");
    }
    run.output += QString::fromLocal8Bit(gbak.readAll());
    // A crashed or killed run keeps status -1, which callers that treat nonzero as failure catch.
    if (gbak.exitStatus() == QProcess::NormalExit)
        run.status = gbak.exitCode();
    return run;
}

std::unique_ptr<TestDatabase> restoreWithServerGbak(TestServer server, const QString& backupFile, QString& why)
{
    const QString prefix = testServerPrefix(server);
    // The r_ prefix keeps restored files apart from the t_ files that TestDatabase creates.
    const QString target = TestDatabase::databaseFolder() + QStringLiteral("/r_")
                           + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    // The file is the tool's, owner-only: gbak reads it here (in the server's root for version 4) and sends it.
    const ToolRun run = runServerGbak(server, {QStringLiteral("-c"), backupFile, prefix + QLatin1Char(':') + target});
    if (run.status != 0) {
        why = QStringLiteral("gbak -c (exit %1): %2").arg(run.status).arg(run.output);
        return nullptr;
    }
    // Existing makes the restored database dropped by the destructor like the created ones.
    return std::make_unique<TestDatabase>(TestDatabase::Existing{}, prefix, target);
}
