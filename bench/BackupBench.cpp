// The backup command's core on the demo database, on one that holds the standard models set 100 times (10,700
// models with their sides, taxes, details and contents; every model ID moved up by 1000 per copy) and on databases
// of rows of 8,000 bytes (an office after years of work): --bulk-rows rows (about 120 MB) over 127.0.0.1, and about
// 5 and 20 MB, and the models set 100 times (many small blobs), through a relay that adds 20 ms of round-trip time
// (a VPN). Each is written here as `backup FILE` does it (the way the tool chooses, printed in the last column),
// and by each way forced: gbak's client-side mode through the tool and the backup service's output; beside them
// gbak itself writing the file (`gbak -b DATABASE FILE`, the mark to meet), `backup --on-server FILE` (the server
// writes the file) and this process's engine (embedded). Through the relay each row also gives the round trips it
// waited for. Every run writes a new file; the best and the median of the runs are printed.
//
// With a Firebird 4 server (--server4 HOST/PORT, default SELVARA_TEST_SERVER4) the bulk databases are also made on it
// and written the ways that give a whole backup of it, over 127.0.0.1 and through the relay to its port.
//
// With --peers N only a side-by-side table runs instead, whole processes interleaved and the best of N rounds, each
// of the tool's ways beside its peer on the 20 MB database: `backup FILE` of the command line against `gbak -b
// HOST:DB FILE` over 127.0.0.1 and through the relay; `backup --on-server FILE` against `gbak -b -se` through the
// relay; the service's output and the automatic choice against the better of the whole ways through the relay. Each
// ratio is to its peer of the same rounds.
//
// Usage: BackupBench [--work DIR] [--source DIR] [--runs N] [--slow-runs N] [--bulk-rows N] [--server4 HOST/PORT]
//                    [--peers N]
//   --work    folder for the databases and backups; the server must be able to write there (default: a new
//             world-writable folder in the system's temporary folder, removed at the end)
//   --source  the source tree, for scripts/make-demo-db.sh and db/ (default: where this file was built from)
//   --runs    runs of each measurement over 127.0.0.1 (default 5)
//   --slow-runs  runs of each measurement through the 20 ms relay (default 1)
//   --bulk-rows  rows of the large database (default 15000, about 120 MB)
//   --server4    the Firebird 4 server on 127.0.0.1, as "127.0.0.1/3054"; it must see the work folder by the same path
//   --peers      rounds of the side-by-side table, which then runs alone
// Needs the Firebird server on 127.0.0.1 and gbak, as the tests do; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"
#include "support/LatencyProxy.h"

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
#include <functional>
#include <vector>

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
    BackupWay way = BackupWay::Automatic;
};

enum class Mode
{
    Automatic,
    Utility,
    ServiceStream,
    GbakItself,
    OnServer,
};

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::Automatic:
        return "here, auto";
    case Mode::Utility:
        return "here, gbak";
    case Mode::ServiceStream:
        return "here, svc";
    case Mode::GbakItself:
        return "gbak -b";
    case Mode::OnServer:
        return "on-server";
    }
    return "";
}

qint64 runGbak(const QString& connectionString, const QString& file)
{
    QProcess gbak;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Credentials credentials = Credentials::fromEnvironment();
    environment.insert(QStringLiteral("ISC_USER"), credentials.user);
    environment.insert(QStringLiteral("ISC_PASSWORD"), credentials.password);
    gbak.setProcessEnvironment(environment);
    gbak.setProcessChannelMode(QProcess::MergedChannels);
    gbak.start(QStringLiteral("gbak"), {QStringLiteral("-b"), connectionString, file});
    if (!gbak.waitForFinished(-1) || gbak.exitStatus() != QProcess::NormalExit || gbak.exitCode() != 0)
        fail(QStringLiteral("gbak failed: ") + QString::fromLocal8Bit(gbak.readAll()));
    return QFileInfo(file).size();
}

Figures measure(const QString& connectionString, const QString& workDir, int runs, Mode mode)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        const QString file =
            workDir + QStringLiteral("/bench-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fbk");
        BackupOptions options;
        options.way = mode == Mode::ServiceStream ? BackupWay::ServiceStream
                      : mode == Mode::Utility     ? BackupWay::ClientUtility
                                                  : BackupWay::Automatic;
        QElapsedTimer timer;
        timer.start();
        switch (mode) {
        case Mode::Automatic:
        case Mode::Utility:
        case Mode::ServiceStream: {
            const BackupResult result =
                streamBackup(connectionString, Credentials::fromEnvironment(), file, options, {}, [] { return false; });
            figures.bytes = result.bytes;
            figures.way = result.way;
            break;
        }
        case Mode::GbakItself:
            figures.bytes = runGbak(connectionString, file);
            break;
        case Mode::OnServer: {
            const BackupResult result =
                backupDatabase(connectionString, Credentials::fromEnvironment(), file, {}, {}, [] { return false; });
            figures.bytes = result.bytes;
            figures.lines = result.verboseLines;
            break;
        }
        }
        figures.seconds.values.push_back(double(timer.nsecsElapsed()) / 1e9);
        QFile::remove(file);
    }
    return figures;
}

// One whole process, run to its end; its time in seconds. A failure ends the benchmark with the process's text.
double timedProcess(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Credentials credentials = Credentials::fromEnvironment();
    environment.insert(QStringLiteral("ISC_USER"), credentials.user);
    environment.insert(QStringLiteral("ISC_PASSWORD"), credentials.password);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()));
    return double(timer.nsecsElapsed()) / 1e9;
}

// The side-by-side table: every case's contenders run in turn in each round, so that a slow moment of the machine
// or the server falls on all of them; the best of the rounds, and the ratio to the case's peer.
void runPeers(const QString& workDir, const QString& databasePath, int rounds)
{
    const QString cli = QStringLiteral(SELVARA_CLI_BINARY);
    const auto newFile = [&workDir]() {
        return workDir + QStringLiteral("/peer-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fbk");
    };
    struct Contender
    {
        const char* name;
        std::function<double(const QString& connectionString, const QString& file)> run;
        Series seconds;
        long roundTrips = 0;
        BackupWay way = BackupWay::Automatic;
    };
    const auto inProcess = [](BackupWay way, BackupWay* taken) {
        return [way, taken](const QString& connectionString, const QString& file) {
            BackupOptions options;
            options.way = way;
            QElapsedTimer timer;
            timer.start();
            const BackupResult result =
                streamBackup(connectionString, Credentials::fromEnvironment(), file, options, {}, [] { return false; });
            *taken = result.way;
            return double(timer.nsecsElapsed()) / 1e9;
        };
    };
    BackupWay automaticWay = BackupWay::Automatic;
    BackupWay ignored = BackupWay::Automatic;
    const auto cliBackup = [&cli](const QStringList& extra) {
        return [&cli, extra](const QString& connectionString, const QString& file) {
            return timedProcess(cli, QStringList{QStringLiteral("--database"), connectionString,
                                                 QStringLiteral("backup"), file, QStringLiteral("--quiet")}
                                         + extra);
        };
    };
    const auto gbak = [](bool service) {
        return [service](const QString& connectionString, const QString& file) {
            if (!service)
                return timedProcess(QStringLiteral("gbak"), {QStringLiteral("-b"), connectionString, file});
            const QString host = connectionString.section(QLatin1Char(':'), 0, 0);
            const QString path = connectionString.section(QLatin1Char(':'), 1);
            return timedProcess(QStringLiteral("gbak"), {QStringLiteral("-b"), QStringLiteral("-se"),
                                                         host + QStringLiteral(":service_mgr"), path, file});
        };
    };
    struct Case
    {
        const char* name;
        bool relay;
        std::vector<Contender> contenders;  // the first is the tool's, the last its peer
    };
    std::vector<Case> cases;
    cases.push_back({"client-side backup", false, {{"backup FILE", cliBackup({})}, {"gbak -b", gbak(false)}}});
    cases.push_back({"client-side backup", true, {{"backup FILE", cliBackup({})}, {"gbak -b", gbak(false)}}});
    cases.push_back(
        {"on the server",
         true,
         {{"backup --on-server", cliBackup({QStringLiteral("--on-server")})}, {"gbak -b -se", gbak(true)}}});
    cases.push_back({"ways in this process",
                     true,
                     {{"auto", inProcess(BackupWay::Automatic, &automaticWay)},
                      {"service stream", inProcess(BackupWay::ServiceStream, &ignored)},
                      {"utility", inProcess(BackupWay::ClientUtility, &ignored)}}});

    for (int round = 0; round < rounds; ++round) {
        for (Case& peerCase : cases) {
            for (Contender& contender : peerCase.contenders) {
                const QString file = newFile();
                if (peerCase.relay) {
                    LatencyProxy relay(3050, std::chrono::milliseconds(20));
                    const QString throughRelay = QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(databasePath);
                    contender.seconds.values.push_back(contender.run(throughRelay, file));
                    contender.roundTrips = relay.roundTrips();
                } else {
                    contender.seconds.values.push_back(
                        contender.run(QStringLiteral("127.0.0.1:") + databasePath, file));
                }
                QFile::remove(file);
            }
        }
    }
    std::printf("side by side on %s (%.1f MiB), best of %d rounds, whole processes where named as commands\n",
                qPrintable(QFileInfo(databasePath).fileName()), double(QFileInfo(databasePath).size()) / 1048576.0,
                rounds);
    std::printf("%-22s %-12s %-20s %9s %9s %8s %7s\n", "case", "access", "contender", "best s", "worst s", "trips",
                "ratio");
    for (const Case& peerCase : cases) {
        double better = 0;
        for (std::size_t i = 1; i < peerCase.contenders.size(); ++i) {
            const double best = peerCase.contenders[i].seconds.best();
            better = better == 0 ? best : std::min(better, best);
        }
        for (const Contender& contender : peerCase.contenders) {
            const auto worst = *std::max_element(contender.seconds.values.begin(), contender.seconds.values.end());
            std::printf("%-22s %-12s %-20s %9.3f %9.3f %8ld %7.2f\n", peerCase.name,
                        peerCase.relay ? "20 ms relay" : "127.0.0.1", contender.name, contender.seconds.best(), worst,
                        peerCase.relay ? contender.roundTrips : -1L, contender.seconds.best() / better);
        }
    }
    std::printf("the automatic way took: %s\n",
                automaticWay == BackupWay::ClientUtility ? "the utility" : "the stream");
}

void printRow(const char* database, const char* access, const char* mode, qint64 databaseBytes, const Figures& figures,
              long roundTrips = -1)
{
    const char* way = figures.way == BackupWay::ClientUtility   ? "gbak"
                      : figures.way == BackupWay::ServiceStream ? "svc"
                                                                : "";
    std::printf("%-14s %-12s %-10s %12.1f %12.1f %10.3f %10.3f %8d %8ld %5s\n", database, access, mode,
                double(databaseBytes) / 1024.0, double(figures.bytes) / 1024.0, figures.seconds.best(),
                figures.seconds.median(), figures.lines, roundTrips, way);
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
    int slowRuns = 1;
    int bulkRows = 15000;
    QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4");
    int peers = 0;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--work" && i + 1 < args.size())
            workDir = args[++i];
        else if (args[i] == u"--source" && i + 1 < args.size())
            sourceDir = args[++i];
        else if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == u"--slow-runs" && i + 1 < args.size())
            slowRuns = std::max(1, args[++i].toInt());
        else if (args[i] == u"--bulk-rows" && i + 1 < args.size())
            bulkRows = std::max(1, args[++i].toInt());
        else if (args[i] == u"--server4" && i + 1 < args.size())
            server4 = args[++i];
        else if (args[i] == u"--peers" && i + 1 < args.size())
            peers = std::max(1, args[++i].toInt());
        else
            fail(QStringLiteral("usage: BackupBench [--work DIR] [--source DIR] [--runs N] [--slow-runs N] "
                                "[--bulk-rows N] [--server4 HOST/PORT] [--peers N]"));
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
        if (peers > 0) {
            const QString mediumPath = workDir + QStringLiteral("/BULK_20MB.FDB");
            std::fprintf(stderr, "building the database of 2,200 rows of 8,000 bytes ...\n");
            buildBulkDatabase(QStringLiteral("127.0.0.1:") + mediumPath, 2200);
            runPeers(workDir, mediumPath, peers);
            Connection::dropDatabase(QStringLiteral("127.0.0.1:") + mediumPath, Credentials::fromEnvironment());
            if (ownWorkDir)
                QDir(workDir).removeRecursively();
            return 0;
        }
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

        // About 5 and 20 MB of rows for the slow link.
        const QString smallPath = workDir + QStringLiteral("/BULK_5MB.FDB");
        const QString mediumPath = workDir + QStringLiteral("/BULK_20MB.FDB");
        buildBulkDatabase(QStringLiteral("127.0.0.1:") + smallPath, 500);
        buildBulkDatabase(QStringLiteral("127.0.0.1:") + mediumPath, 2200);

        std::printf("backup, %d runs each over 127.0.0.1, %d through the 20 ms relay; times in seconds\n", runs,
                    slowRuns);
        std::printf("%-14s %-12s %-10s %12s %12s %10s %10s %8s %8s %5s\n", "database", "access", "file", "db KiB",
                    "backup KiB", "best", "median", "lines", "trips", "way");
        const struct
        {
            const char* name;
            QString path;
        } databases[] = {{"demo", demoPath}, {"models x100", scaledPath}, {"bulk", bulkPath}};
        for (const auto& database : databases) {
            const qint64 databaseBytes = QFileInfo(database.path).size();
            const QString overServer = QStringLiteral("127.0.0.1:") + database.path;
            // One untimed run first: a database just built is still being written out by the system.
            measure(overServer, workDir, 1, Mode::ServiceStream);
            for (const Mode mode :
                 {Mode::Automatic, Mode::Utility, Mode::GbakItself, Mode::ServiceStream, Mode::OnServer})
                printRow(database.name, "127.0.0.1", modeName(mode), databaseBytes,
                         measure(overServer, workDir, runs, mode));
            printRow(database.name, "embedded", "here", databaseBytes,
                     measure(database.path, workDir, runs, Mode::Automatic));
        }
        // gbak's client-side mode spends round trips on every blob: through the relay it takes over an hour for the
        // 10,500 blobs of the models set 100 times, so only the tool's own choice and the service's output run there.
        const struct
        {
            const char* name;
            QString path;
            std::vector<Mode> modes;
        } slowDatabases[] = {
            {"bulk 5 MB", smallPath, {Mode::Automatic, Mode::Utility, Mode::GbakItself, Mode::ServiceStream}},
            {"bulk 20 MB", mediumPath, {Mode::Automatic, Mode::Utility, Mode::GbakItself, Mode::ServiceStream}},
            {"models x100", scaledPath, {Mode::Automatic, Mode::ServiceStream}},
        };
        for (const auto& database : slowDatabases) {
            const qint64 databaseBytes = QFileInfo(database.path).size();
            for (const Mode mode : database.modes) {
                LatencyProxy relay(3050, std::chrono::milliseconds(20));
                const QString throughRelay = QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(database.path);
                const Figures figures = measure(throughRelay, workDir, slowRuns, mode);
                printRow(database.name, "20 ms relay", modeName(mode), databaseBytes, figures,
                         relay.roundTrips() / slowRuns);
            }
        }
        if (!server4.isEmpty()) {
            // A version 4 server: the utility of another version never takes its database, so the automatic way
            // is measured beside the service's output and the server's own file.
            const int port4 = server4.section(QLatin1Char('/'), 1).toInt();
            const struct
            {
                const char* name;
                QString path;
                int rows;
            } databases4[] = {{"fb4 bulk", workDir + QStringLiteral("/BULK4.FDB"), bulkRows},
                              {"fb4 bulk 5 MB", workDir + QStringLiteral("/BULK4_5MB.FDB"), 500},
                              {"fb4 bulk 20 MB", workDir + QStringLiteral("/BULK4_20MB.FDB"), 2200}};
            for (const auto& database : databases4) {
                std::fprintf(stderr, "building %s on %s ...\n", database.name, qPrintable(server4));
                buildBulkDatabase(server4 + QLatin1Char(':') + database.path, database.rows);
            }
            for (const auto& database : databases4) {
                const qint64 databaseBytes = QFileInfo(database.path).size();
                const QString overServer = server4 + QLatin1Char(':') + database.path;
                measure(overServer, workDir, 1, Mode::ServiceStream);
                for (const Mode mode : {Mode::Automatic, Mode::ServiceStream, Mode::OnServer})
                    printRow(database.name, qPrintable(server4), modeName(mode), databaseBytes,
                             measure(overServer, workDir, runs, mode));
                if (database.rows == bulkRows)
                    continue;
                for (const Mode mode : {Mode::Automatic, Mode::ServiceStream}) {
                    LatencyProxy relay(port4, std::chrono::milliseconds(20));
                    const QString throughRelay = QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(database.path);
                    const Figures figures = measure(throughRelay, workDir, slowRuns, mode);
                    printRow(database.name, "20 ms relay", modeName(mode), databaseBytes, figures,
                             relay.roundTrips() / slowRuns);
                }
            }
            for (const auto& database : databases4)
                Connection::dropDatabase(server4 + QLatin1Char(':') + database.path, Credentials::fromEnvironment());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "BackupBench: %s\n", error.what());
        status = 1;
    }

    if (ownWorkDir)
        QDir(workDir).removeRecursively();
    return status;
}
