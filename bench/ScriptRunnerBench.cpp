// The script runner against isql-fb on the same database: (a) the update script carried in aMemo and (b) a
// generated script of 10,000 single-row UPDATEs in 10 committed sections on a 1,000-row table. Each run attaches,
// runs the script and detaches, as a process of its own would; the figure is the median of the runs.
//
// Usage: ScriptRunnerBench [--runs N]
// Needs the Firebird server (SELVARA_TEST_SERVER, default 127.0.0.1) and isql-fb on the PATH. The database is
// created afresh with forced writes off, like the tests' databases, in SELVARA_TEST_DIR (default: the system's
// temporary folder), and dropped at the end.

#include "data/Connection.h"
#include "data/Transaction.h"
#include "data/Win1251.h"
#include "models/EmbeddedForm.h"
#include "update/ScriptRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

constexpr int kRows = 1000;
constexpr int kSections = 10;

const char* const kTables = R"(
CREATE TABLE WEBSERVICES (ID VARCHAR(30) NOT NULL PRIMARY KEY, SERVICE VARCHAR(100), PORT VARCHAR(100),
                          GUID VARCHAR(38), LOCATION VARCHAR(500));
CREATE TABLE OPTIONS (ID INTEGER NOT NULL PRIMARY KEY, DB_VERSION VARCHAR(10));
CREATE TABLE TYPECLIENT (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(100), RESIDENCE_ VARCHAR(30),
                         IDCARD_ VARCHAR(30));
CREATE TABLE MUNICIPALITIES (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(100), EMAIL VARCHAR(200));
CREATE TABLE BENCH_ROWS (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER);
INSERT INTO OPTIONS VALUES (1, '2025.10');
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE VARIABLE I INTEGER = 1;
BEGIN
  WHILE (I <= 1000) DO BEGIN
    INSERT INTO BENCH_ROWS (ID, N) VALUES (:I, 0);
    IF (I <= 7) THEN INSERT INTO TYPECLIENT (ID, NAME) VALUES (:I, 'T' || :I);
    IF (I <= 300) THEN INSERT INTO MUNICIPALITIES (ID, NAME) VALUES (:I, 'M' || :I);
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
)";

struct Database
{
    QString connectionString;
    Credentials credentials = Credentials::fromEnvironment();

    Database()
    {
        QString folder = qEnvironmentVariable("SELVARA_TEST_DIR");
        if (folder.isEmpty())
            folder = QDir::tempPath() + QStringLiteral("/selvara-tests");
        QDir().mkpath(folder);
        const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
        connectionString = server + QLatin1Char(':') + folder + QStringLiteral("/bench_")
                           + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
        Connection::createDatabase(connectionString, credentials, false);
    }
    ~Database()
    {
        try {
            Connection::dropDatabase(connectionString, credentials);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not drop %s: %s\n", qPrintable(connectionString), e.what());
        }
    }
};

double runOurs(const Database& db, const QString& script, bool countRows)
{
    QElapsedTimer timer;
    timer.start();
    Connection connection;
    connection.setDatabaseName(db.connectionString);
    connection.setCredentials(db.credentials);
    connection.open();
    {
        Transaction transaction(connection, Transaction::EndAction::Rollback);
        ScriptRunner runner(connection, transaction);
        runner.setCountRows(countRows);
        runner.setScript(script);
        runner.execute();
        if (transaction.active())
            transaction.commit();
    }
    connection.close();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

double runIsql(const Database& db, const QString& scriptFile)
{
    QProcess isql;
    QElapsedTimer timer;
    timer.start();
    isql.start(QStringLiteral("isql-fb"), {QStringLiteral("-q"), QStringLiteral("-ch"), QStringLiteral("WIN1251"),
                                           QStringLiteral("-user"), db.credentials.user, QStringLiteral("-password"),
                                           db.credentials.password, QStringLiteral("-i"), scriptFile,
                                           db.connectionString});
    if (!isql.waitForFinished(-1) || isql.exitStatus() != QProcess::NormalExit || isql.exitCode() != 0)
        throw std::runtime_error("isql-fb failed: " + isql.readAllStandardError().toStdString()
                                 + isql.readAllStandardOutput().toStdString());
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const QByteArray errors = isql.readAllStandardError();
    if (!errors.isEmpty())
        throw std::runtime_error("isql-fb reported: " + errors.toStdString());
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* name, const Database& db, const QString& script, const QString& scriptFile, int runs)
{
    std::vector<double> ours, counted, isql;
    // One unmeasured round of each warms the server's page cache and metadata.
    runOurs(db, script, false);
    runIsql(db, scriptFile);
    for (int i = 0; i < runs; ++i) {
        ours.push_back(runOurs(db, script, false));
        counted.push_back(runOurs(db, script, true));
        isql.push_back(runIsql(db, scriptFile));
    }
    const double oursSeconds = median(ours);
    const double isqlSeconds = median(isql);
    std::printf("%-46s ours %7.3f s   (rows counted %7.3f s)   isql-fb %7.3f s   ours/isql %.2f\n", name, oursSeconds,
                median(counted), isqlSeconds, oursSeconds / isqlSeconds);
}

QString generatedScript()
{
    QString script;
    for (int section = 0; section < kSections; ++section) {
        for (int id = 1; id <= kRows; ++id)
            script += QStringLiteral("UPDATE BENCH_ROWS SET N = N + 1 WHERE ID = %1;\r\n").arg(id);
        script += QStringLiteral("COMMIT;\r\n");
    }
    return script;
}

QString writeScript(const QTemporaryDir& folder, const QString& name, const QString& script)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(toWin1251(script)) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    const QStringList arguments = app.arguments();
    const qsizetype runsAt = arguments.indexOf(QStringLiteral("--runs"));
    if (runsAt > 0 && runsAt + 1 < arguments.size())
        runs = std::max(1, arguments.at(runsAt + 1).toInt());

    try {
        Database db;
        runOurs(db, QString::fromLatin1(kTables), true);
        QTemporaryDir folder;
        if (!folder.isValid())
            throw std::runtime_error("no temporary folder");

        const QString update = EmbeddedForm::holderText(QStringLiteral("aMemo"));
        const QString generated = generatedScript();
        std::printf("ScriptRunnerBench: median of %d runs, each attaching, running and detaching\n", runs);
        compare("(a) update script (aMemo, 40 statements)", db, update, writeScript(folder, QStringLiteral("update.sql"), update),
                runs);
        compare("(b) 10,000 UPDATEs in 10 committed sections", db, generated,
                writeScript(folder, QStringLiteral("generated.sql"), generated), runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ScriptRunnerBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
