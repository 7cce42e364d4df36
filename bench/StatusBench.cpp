// `status` and the import's dry run against a plain connect, on the demo office and on a database that holds ten
// times the standard models set (every model ID moved up by 1000 per copy), over 127.0.0.1. Each measurement
// attaches afresh, as the command line does; the best and the median of --runs are printed. Also prints the size
// of the copy that import-models --keep-previous writes for the demo office.
//
// Then the office that a notary's own document models make large: the demo office with 2,000 models of its own,
// 30 KB of contents each. Through a relay on 127.0.0.1 (LatencyProxy, no added delay) it prints, for status, the
// import's dry run (there and on the demo office) and the import itself, the round trips after login, the bytes
// read from the server after login, the time over loopback and an estimate at 20 ms of round-trip time. Before it,
// the round trips of connecting to the demo office as status does and as every other command does.
//
// Usage: StatusBench [--source DIR] [--runs N] [--port N]
//   --source  the source tree, for db/schema.sql, db/demo_data.sql (default: where this file was built from)
//   --runs    runs of each measurement (default 15)
//   --port    the server's port on 127.0.0.1 (default 3050)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"

#include "data/TDM.h"
#include "models/ModelsImport.h"
#include "models/ModelsImportPreview.h"
#include "models/ModelsRestoreScript.h"
#include "support/LatencyProxy.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "update/DatabaseStatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>

namespace {

double timed(const QString& database, const std::function<void(TDM&)>& work)
{
    RecordingMainView view;
    QElapsedTimer timer;
    timer.start();
    {
        TDM dm(view, {database});
        dm.IBD.open();
        work(dm);
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

void measure(const char* label, const QString& database, int runs)
{
    Series connect;
    Series status;
    Series dryRun;
    for (int i = 0; i < runs; ++i) {
        connect.values.push_back(timed(database, [](TDM&) {}));
        status.values.push_back(timed(database, [](TDM& dm) {
            const DatabaseStatus result = readDatabaseStatus(dm, true);
            if (!result.models.complete() || !result.modelsError.isEmpty())
                fail(QStringLiteral("status could not compare the models"));
        }));
        dryRun.values.push_back(timed(database, [](TDM& dm) {
            if (!previewCarriedModelsImport(dm).wouldSucceed)
                fail(QStringLiteral("the dry run failed"));
        }));
    }
    std::printf("%s: connect+detach %.1f ms (median %.1f); status %.1f ms (median %.1f, %.1f ms over the connect); "
                "import --dry-run %.1f ms (median %.1f)\n",
                label, 1000 * connect.best(), 1000 * connect.median(), 1000 * status.best(), 1000 * status.median(),
                1000 * (status.best() - connect.best()), 1000 * dryRun.best(), 1000 * dryRun.median());
}

// A notary office's own document models: IDs from 10000 up, 30 KB of contents each, every one different.
void addOwnModels(const QString& connectionString, int count)
{
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.open();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    connection.executeImmediate(
        transaction, QStringLiteral("execute block as declare i integer = 0; begin while (i < %1) do begin "
                                    "insert into MODELS (ID, NAME, GROUP_MODELS, SADARZANIE, ENABLED) values (10000 + "
                                    ":i, 'OWN ' || :i, 3, cast(lpad('', 30000, 'own model ' || :i || ' ') as blob "
                                    "sub_type 0), 1); insert into MODELS2SIDES (ID, NR, SIDE) values (10000 + :i, 1, "
                                    "1); i = i + 1; end end")
                         .arg(count));
    transaction.commit();
    connection.close();
}

struct LinkFigures
{
    long roundTrips = 0;
    long bytesRead = 0;
    double seconds = 0;
};

LinkFigures overRelay(const TestDatabase& database, int port, const std::function<void(TDM&)>& work)
{
    LatencyProxy relay(port, std::chrono::microseconds(0));
    RecordingMainView view;
    TDM dm(view, {QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(database.filePath())});
    dm.IBD.open();
    const long roundTrips = relay.roundTrips();
    const long bytes = relay.bytesFromServer();
    QElapsedTimer timer;
    timer.start();
    work(dm);
    LinkFigures figures;
    figures.seconds = double(timer.nsecsElapsed()) / 1e9;
    figures.roundTrips = relay.roundTrips() - roundTrips;
    figures.bytesRead = relay.bytesFromServer() - bytes;
    return figures;
}

void printFigures(const char* label, const LinkFigures& figures)
{
    std::printf("  %-44s %6ld round trips after login, %9ld bytes read, %.3f s loopback, ~%.1f s at 20 ms RTT\n", label,
                figures.roundTrips, figures.bytesRead, figures.seconds,
                figures.seconds + 0.020 * double(figures.roundTrips));
    std::fflush(stdout);
}

void measureLargeOffice(const QString& sourceDir, int port)
{
    const auto office = [&](bool ownModels) {
        auto database = std::make_unique<TestDatabase>(TestDatabase::Access::Server, false);
        applyFixtureScript(database->connectionString(), readText(sourceDir + QStringLiteral("/db/schema.sql")));
        applyFixtureScript(database->connectionString(), readText(sourceDir + QStringLiteral("/db/demo_data.sql")));
        if (ownModels)
            addOwnModels(database->connectionString(), 2000);
        return database;
    };
    const auto status = [](TDM& dm) {
        const DatabaseStatus result = readDatabaseStatus(dm, true);
        if (!result.models.complete() || !result.modelsError.isEmpty())
            fail(QStringLiteral("status could not compare the models"));
    };
    const auto dryRun = [](TDM& dm) {
        if (!previewCarriedModelsImport(dm).wouldSucceed)
            fail(QStringLiteral("the dry run failed"));
    };
    const auto import = [](TDM& dm) {
        ScriptedPrompt prompt;
        prompt.queueAnswer(true);
        if (!importCarriedStandardModels(dm, prompt))
            fail(QStringLiteral("the import failed: ") + prompt.lastText());
    };
    std::printf("Office with 2,000 own models of 30 KB (through the relay, 0 ms added):\n");
    const auto large = office(true);
    printFigures("status", overRelay(*large, port, status));
    printFigures("import-models --dry-run", overRelay(*large, port, dryRun));
    printFigures("import-models --yes", overRelay(*large, port, import));
    printFigures("status after the import", overRelay(*large, port, status));
    const auto demo = office(false);
    printFigures("import-models --dry-run, no own models", overRelay(*demo, port, dryRun));
}

// The round trips of connecting itself, login included, through the relay: as status and the window connect (the
// office identity read after the info request) and as every other command of the command line does (the info
// request alone).
void measureConnect(const TestDatabase& database, int port)
{
    std::printf("Connecting (through the relay, 0 ms added), login included:\n");
    for (const bool readsIdentity : {true, false}) {
        LatencyProxy relay(port, std::chrono::microseconds(0));
        RecordingMainView view;
        TDM dm(view, {QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(database.filePath())});
        dm.setReadsOfficeIdentity(readsIdentity);
        QElapsedTimer timer;
        timer.start();
        dm.IBD.open();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        std::printf("  %-44s %6ld round trips, %9ld bytes read, %.3f s loopback, ~%.2f s at 20 ms RTT\n",
                    readsIdentity ? "status, the window (office identity read)" : "every other command",
                    relay.roundTrips(), relay.bytesFromServer(), seconds, seconds + 0.020 * double(relay.roundTrips()));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int runs = 15;
    int port = 3050;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args.at(i) == u"--source" && hasValue)
            sourceDir = args.at(++i);
        else if (args.at(i) == u"--runs" && hasValue)
            runs = args.at(++i).toInt();
        else if (args.at(i) == u"--port" && hasValue && args.at(i + 1).toInt() > 0)
            port = args.at(++i).toInt();
        else
            fail(QStringLiteral("usage: StatusBench [--source DIR] [--runs N] [--port N]"));
    }
    try {
        TestDatabase demo(TestDatabase::Access::Server, false);
        applyFixtureScript(demo.connectionString(), readText(sourceDir + QStringLiteral("/db/schema.sql")));
        applyFixtureScript(demo.connectionString(), readText(sourceDir + QStringLiteral("/db/demo_data.sql")));
        measure("demo office", demo.connectionString(), runs);
        measureConnect(demo, port);

        QTemporaryDir folder;
        const QString copy = folder.filePath(QStringLiteral("before-import.sql"));
        timed(demo.connectionString(), [&](TDM& dm) {
            const RestoreScriptResult result =
                writeModelsRestoreScript(dm.IBD, dm.IBT, carriedModelsSet(), copy, false);
            std::printf("demo office: --keep-previous file %lld bytes (%d rows put back, %d deleted)\n",
                        static_cast<long long>(result.bytes), result.rowsPutBack, result.rowsDeleted);
        });

        const QString scaled = QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder()
                               + QStringLiteral("/status_bench_%1.fdb").arg(QCoreApplication::applicationPid());
        buildScaledModelsDatabase(scaled, sourceDir, 10);
        try {
            measure("10x models set", scaled, runs);
        } catch (...) {
            Connection::dropDatabase(scaled, TestDatabase::credentials());
            throw;
        }
        Connection::dropDatabase(scaled, TestDatabase::credentials());
        measureLargeOffice(sourceDir, port);
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    return 0;
}
