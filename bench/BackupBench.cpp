// The backup command's core on the demo database and on one that holds the standard models set 100 times
// (10,700 models with their sides, taxes, details and contents; every model ID moved up by 1000 per copy):
// wall time over 127.0.0.1 (the server writes the file) and through the embedded engine (this process writes it),
// with the database and backup file sizes. Every run writes a new file; the best and the median of --runs are printed.
//
// Usage: BackupBench [--work DIR] [--source DIR] [--runs N]
//   --work    folder for the databases and backups; the server must be able to write there (default: a new
//             world-writable folder in the system's temporary folder, removed at the end)
//   --source  the source tree, for scripts/make-demo-db.sh and db/ (default: where this file was built from)
//   --runs    runs of each measurement (default 5)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"

#include "data/Connection.h"
#include "data/DatabaseBackup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

constexpr int kScale = 100;

void buildDemoDatabase(const QString& sourceDir, const QString& path)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"),
                 {sourceDir + QStringLiteral("/scripts/make-demo-db.sh"), QStringLiteral("--force"), path});
    if (!script.waitForFinished(300000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        fail(QStringLiteral("make-demo-db.sh failed: ") + QString::fromLocal8Bit(script.readAll()));
}

struct Figures
{
    Series seconds;
    qint64 bytes = 0;
    int lines = 0;
};

Figures measure(const QString& connectionString, const QString& workDir, int runs)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        const QString file =
            workDir + QStringLiteral("/bench-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fbk");
        QElapsedTimer timer;
        timer.start();
        const BackupResult result =
            backupDatabase(connectionString, Credentials::fromEnvironment(), file, {}, {}, [] { return false; });
        figures.seconds.values.push_back(double(timer.nsecsElapsed()) / 1e9);
        figures.bytes = result.bytes;
        figures.lines = result.verboseLines;
        QFile::remove(file);
    }
    return figures;
}

void printRow(const char* database, const char* access, qint64 databaseBytes, const Figures& figures)
{
    std::printf("%-18s %-10s %12.1f %12.1f %10.3f %10.3f %8d\n", database, access, double(databaseBytes) / 1024.0,
                double(figures.bytes) / 1024.0, figures.seconds.best(), figures.seconds.median(), figures.lines);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString workDir;
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int runs = 5;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--work" && i + 1 < args.size())
            workDir = args[++i];
        else if (args[i] == u"--source" && i + 1 < args.size())
            sourceDir = args[++i];
        else if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else
            fail(QStringLiteral("usage: BackupBench [--work DIR] [--source DIR] [--runs N]"));
    }

    const bool ownWorkDir = workDir.isEmpty();
    if (ownWorkDir)
        workDir = QDir::tempPath() + QStringLiteral("/backup-bench-") + QUuid::createUuid().toString(QUuid::Id128);
    workDir = QDir(workDir).absolutePath();
    if (!QDir().mkpath(workDir))
        fail(QStringLiteral("cannot create ") + workDir);
    // The server may run under an account of its own and writes the backups over 127.0.0.1.
    QFile::setPermissions(workDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                       | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);

    const QString demoPath = workDir + QStringLiteral("/SELVARA.FDB");
    const QString scaledPath = workDir + QStringLiteral("/MODELS_X%1.FDB").arg(kScale);
    int status = 0;
    try {
        std::fprintf(stderr, "building the demo database ...\n");
        buildDemoDatabase(sourceDir, demoPath);
        std::fprintf(stderr, "building the database with %d times the models set ...\n", kScale);
        QElapsedTimer timer;
        timer.start();
        const QString scaled = QStringLiteral("127.0.0.1:") + scaledPath;
        buildScaledModelsDatabase(scaled, sourceDir, kScale);
        std::fprintf(stderr, "  %lld models, %lld with contents\n",
                     queryCount(scaled, QStringLiteral("select count(*) from MODELS")),
                     queryCount(scaled, QStringLiteral("select count(*) from MODELS where SADARZANIE is not null")));
        std::fprintf(stderr, "  built in %.1f s\n", double(timer.elapsed()) / 1000.0);

        std::printf("backup, %d runs each; times in seconds\n", runs);
        std::printf("%-18s %-10s %12s %12s %10s %10s %8s\n", "database", "access", "db KiB", "backup KiB", "best",
                    "median", "lines");
        const struct
        {
            const char* name;
            QString path;
        } databases[] = {{"demo", demoPath}, {"models x100", scaledPath}};
        for (const auto& database : databases) {
            const qint64 databaseBytes = QFileInfo(database.path).size();
            printRow(database.name, "127.0.0.1", databaseBytes,
                     measure(QStringLiteral("127.0.0.1:") + database.path, workDir, runs));
            printRow(database.name, "embedded", databaseBytes, measure(database.path, workDir, runs));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "BackupBench: %s\n", error.what());
        status = 1;
    }

    if (ownWorkDir)
        QDir(workDir).removeRecursively();
    return status;
}
