// `status` and the import's dry run against a plain connect, on the demo office and on a database that holds ten
// times the standard models set (every model ID moved up by 1000 per copy), over 127.0.0.1. Each measurement
// attaches afresh, as the command line does; the best and the median of --runs are printed. Also prints the size
// of the copy that import-models --keep-previous writes for the demo office.
//
// Usage: StatusBench [--source DIR] [--runs N]
//   --source  the source tree, for db/schema.sql, db/demo_data.sql (default: where this file was built from)
//   --runs    runs of each measurement (default 15)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"

#include "data/TDM.h"
#include "models/ModelsImportPreview.h"
#include "models/ModelsRestoreScript.h"
#include "support/RecordingMainView.h"
#include "support/TestDatabase.h"
#include "update/DatabaseStatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int runs = 15;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args.at(i) == u"--source" && hasValue)
            sourceDir = args.at(++i);
        else if (args.at(i) == u"--runs" && hasValue)
            runs = args.at(++i).toInt();
        else
            fail(QStringLiteral("usage: StatusBench [--source DIR] [--runs N]"));
    }
    try {
        TestDatabase demo(TestDatabase::Access::Server, false);
        applyFixtureScript(demo.connectionString(), readText(sourceDir + QStringLiteral("/db/schema.sql")));
        applyFixtureScript(demo.connectionString(), readText(sourceDir + QStringLiteral("/db/demo_data.sql")));
        measure("demo office", demo.connectionString(), runs);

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
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    return 0;
}
