// The backup command's core on the demo database, on one that holds the standard models set 100 times (10,700
// models with their sides, taxes, details and contents; every model ID moved up by 1000 per copy) and on one of
// --bulk-rows rows of 8,000 bytes (an office after years of work): wall time over 127.0.0.1 and through the embedded
// engine, each as `backup FILE` does it (the file written here: sent by the server, or written by this process's
// engine) and as `backup --on-server FILE` does it (the server writes the file), with the database and backup file
// sizes. Every run writes a new file; the best and the median of --runs are printed.
//
// Usage: BackupBench [--work DIR] [--source DIR] [--runs N] [--bulk-rows N]
//   --work    folder for the databases and backups; the server must be able to write there (default: a new
//             world-writable folder in the system's temporary folder, removed at the end)
//   --source  the source tree, for scripts/make-demo-db.sh and db/ (default: where this file was built from)
//   --runs    runs of each measurement (default 5)
//   --bulk-rows  rows of the large database (default 15000, about 120 MB)
// Needs the Firebird server on 127.0.0.1, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"

#include "data/Connection.h"
#include "data/DatabaseBackup.h"
#include "data/Transaction.h"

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

enum class Mode
{
    Here,
    OnServer
};

Figures measure(const QString& connectionString, const QString& workDir, int runs, Mode mode)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        const QString file =
            workDir + QStringLiteral("/bench-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fbk");
        QElapsedTimer timer;
        timer.start();
        const BackupResult result =
            mode == Mode::Here
                ? streamBackup(connectionString, Credentials::fromEnvironment(), file, {}, {}, [] { return false; })
                : backupDatabase(connectionString, Credentials::fromEnvironment(), file, {}, {}, [] { return false; });
        figures.seconds.values.push_back(double(timer.nsecsElapsed()) / 1e9);
        figures.bytes = result.bytes;
        figures.lines = result.verboseLines;
        QFile::remove(file);
    }
    return figures;
}

void printRow(const char* database, const char* access, const char* mode, qint64 databaseBytes, const Figures& figures)
{
    std::printf("%-14s %-10s %-10s %12.1f %12.1f %10.3f %10.3f %8d\n", database, access, mode,
                double(databaseBytes) / 1024.0, double(figures.bytes) / 1024.0, figures.seconds.best(),
                figures.seconds.median(), figures.lines);
}

// Rows of 8,000 bytes each, written in one request.
void buildBulkDatabase(const QString& connectionString, int rows)
{
    Connection::createDatabase(connectionString, Credentials::fromEnvironment(), false);
    Connection connection;
    connection.setDatabaseName(connectionString);
    connection.setCredentials(Credentials::fromEnvironment());
    connection.open();
    Transaction transaction(connection);
    for (const QString& sql :
         {QStringLiteral("create table bulk (id integer not null primary key, payload varchar(8000))"),
          QStringLiteral("execute block as declare i integer = 0; begin while (i < %1) do begin "
                         "insert into bulk values (:i, lpad('', 8000, uuid_to_char(gen_uuid()))); i = i + 1; end end")
              .arg(rows)}) {
        transaction.start();
        connection.executeImmediate(transaction, sql);
        transaction.commit();
    }
    connection.close();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString workDir;
    QString sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    int runs = 5;
    int bulkRows = 15000;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--work" && i + 1 < args.size())
            workDir = args[++i];
        else if (args[i] == u"--source" && i + 1 < args.size())
            sourceDir = args[++i];
        else if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == u"--bulk-rows" && i + 1 < args.size())
            bulkRows = std::max(1, args[++i].toInt());
        else
            fail(QStringLiteral("usage: BackupBench [--work DIR] [--source DIR] [--runs N] [--bulk-rows N]"));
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
        const QString bulkPath = workDir + QStringLiteral("/BULK.FDB");
        std::fprintf(stderr, "building the database of %d rows of 8,000 bytes ...\n", bulkRows);
        buildBulkDatabase(QStringLiteral("127.0.0.1:") + bulkPath, bulkRows);

        std::printf("backup, %d runs each; times in seconds\n", runs);
        std::printf("%-14s %-10s %-10s %12s %12s %10s %10s %8s\n", "database", "access", "file", "db KiB", "backup KiB",
                    "best", "median", "lines");
        const struct
        {
            const char* name;
            QString path;
        } databases[] = {{"demo", demoPath}, {"models x100", scaledPath}, {"bulk", bulkPath}};
        for (const auto& database : databases) {
            const qint64 databaseBytes = QFileInfo(database.path).size();
            const QString overServer = QStringLiteral("127.0.0.1:") + database.path;
            printRow(database.name, "127.0.0.1", "here", databaseBytes, measure(overServer, workDir, runs, Mode::Here));
            printRow(database.name, "127.0.0.1", "on-server", databaseBytes,
                     measure(overServer, workDir, runs, Mode::OnServer));
            printRow(database.name, "embedded", "here", databaseBytes,
                     measure(database.path, workDir, runs, Mode::Here));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "BackupBench: %s\n", error.what());
        status = 1;
    }

    if (ownWorkDir)
        QDir(workDir).removeRecursively();
    return status;
}
