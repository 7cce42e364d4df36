// The script runner against isql-fb on the same database: (a) the update script carried in aMemo and (b) a
// generated script of 10,000 single-row UPDATEs in 10 committed sections on a 1,000-row table. Each run attaches,
// runs the script and detaches, as a process of its own would; the figure is the median of the runs.
//
// Usage: ScriptRunnerBench [--runs N]
// Needs the Firebird server (SELVARA_TEST_SERVER, default 127.0.0.1) and isql-fb on the PATH. The database is
// created afresh with forced writes off, like the tests' databases, in SELVARA_TEST_DIR (default: the system's
// temporary folder), and dropped at the end.

#include "BenchSupport.h"

#include "data/Connection.h"
#include "data/Transaction.h"
#include "data/Win1251.h"
#include "models/EmbeddedForm.h"
#include "support/TestDatabase.h"
#include "update/ScriptRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <exception>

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

double runOurs(const TestDatabase& db, const QString& script, bool countRows)
{
    QElapsedTimer timer;
    timer.start();
    Connection connection;
    connection.setDatabaseName(db.connectionString());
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

double runIsqlFb(const TestDatabase& db, const QString& scriptFile)
{
    return runIsql(QStringLiteral("isql-fb"), db.connectionString(), scriptFile);
}

void compare(const char* name, const TestDatabase& db, const QString& script, const QString& scriptFile, int runs)
{
    Series ours, counted, isql;
    // One unmeasured round of each warms the server's page cache and metadata.
    runOurs(db, script, false);
    runIsqlFb(db, scriptFile);
    for (int i = 0; i < runs; ++i) {
        ours.values.push_back(runOurs(db, script, false));
        counted.values.push_back(runOurs(db, script, true));
        isql.values.push_back(runIsqlFb(db, scriptFile));
    }
    const double oursSeconds = ours.median();
    const double isqlSeconds = isql.median();
    std::printf("%-46s ours %7.3f s   (rows counted %7.3f s)   isql-fb %7.3f s   ours/isql %.2f\n", name, oursSeconds,
                counted.median(), isqlSeconds, oursSeconds / isqlSeconds);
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
    writeFile(path, toWin1251(script));
    return path;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    const QStringList arguments = app.arguments();
    const qsizetype runsAt = arguments.indexOf(QStringLiteral("--runs"));
    if (runsAt > 0 && runsAt + 1 < arguments.size())
        runs = std::max(1, arguments.at(runsAt + 1).toInt());

    try {
        const TestDatabase db(TestDatabase::Access::Server, false);
        runOurs(db, QString::fromLatin1(kTables), true);
        QTemporaryDir folder;
        if (!folder.isValid())
            throw std::runtime_error("no temporary folder");

        const QString update = EmbeddedForm::holderText(QStringLiteral("aMemo"));
        const QString generated = generatedScript();
        std::printf("ScriptRunnerBench: median of %d runs, each attaching, running and detaching\n", runs);
        compare("(a) update script (aMemo, 40 statements)", db, update,
                writeScript(folder, QStringLiteral("update.sql"), update), runs);
        compare("(b) 10,000 UPDATEs in 10 committed sections", db, generated,
                writeScript(folder, QStringLiteral("generated.sql"), generated), runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ScriptRunnerBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
