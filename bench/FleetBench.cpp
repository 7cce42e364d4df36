// `fleet update` on many office databases against as many single runs of the command line one after another, on
// the loopback server directly and through a relay that adds a set round-trip time (LatencyProxy, the office link).
// For each link it prints the wall time of the single runs, of the fleet with --jobs 1, 2, 4 and 8, the speed-up of
// each against the single runs, and the peak resident memory of the fleet's process tree (the fleet and its office
// processes, summed, sampled every 20 ms; the single runs are timed without that watch).
//
// The databases are made once (db/schema.sql and db/demo_data.sql) and updated once before anything is measured,
// so that every measured run does the same work: the rerun of the update, which runs every statement again.
//
// --only-failed K measures a rerun instead: a first `fleet update --report` in which K offices fail (the bench holds
// a row of theirs that the update rewrites), then `fleet update --only-failed` of that report once the rows are
// free, which runs those K offices only.
//
// Usage: FleetBench [--source DIR] [--cli PROGRAM] [--offices N] [--rtt MS,MS...] [--port N] [--only-failed K]
//   --offices  office databases (default 50); --rtt the links' round-trip times (default 0,20)
// Needs the Firebird server on 127.0.0.1; ISC_USER and ISC_PASSWORD as for the tests.

#include "BenchSupport.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "support/LatencyProxy.h"
#include "support/TestDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Settings
{
    QString sourceDir;
    QString cli = QStringLiteral(SELVARA_CLI_BINARY);
    int offices = 50;
    std::vector<int> roundTripsMs{0, 20};
    int port = 3050;
    // Offices that fail in the first run of the rerun measurement; 0: the measurement of whole runs instead.
    int onlyFailed = 0;
};

long residentKib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// The resident memory of a process and its children, summed, at its highest while it runs.
class TreeMemoryPeak
{
public:
    explicit TreeMemoryPeak(qint64 root)
        : m_thread([this, root] {
              while (!m_stop) {
                  long sum = residentKib(root);
                  QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
                  while (processes.hasNext()) {
                      const QString pid = QFileInfo(processes.next()).fileName();
                      bool numeric = false;
                      const qint64 id = pid.toLongLong(&numeric);
                      if (!numeric)
                          continue;
                      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                      if (!stat.open(QIODevice::ReadOnly))
                          continue;
                      const QByteArray text = stat.readAll();
                      // Fields after the command name, which may hold blanks: state, then the parent's pid.
                      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
                      if (fields.value(1).toLongLong() == root)
                          sum += residentKib(id);
                  }
                  m_peakKib = std::max(m_peakKib.load(), sum);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {}
    ~TreeMemoryPeak()
    {
        m_stop = true;
        m_thread.join();
    }
    TreeMemoryPeak(const TreeMemoryPeak&) = delete;
    TreeMemoryPeak& operator=(const TreeMemoryPeak&) = delete;

    long peakKib() const { return m_peakKib.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peakKib{0};
    std::thread m_thread;
};

struct Run
{
    double seconds = 0;
    long peakKib = 0;
};

// sampleMemory: watch the process tree's memory meanwhile, which costs the machine a little time of its own.
Run runCli(const Settings& settings, const QString& folder, const QStringList& arguments, bool sampleMemory = true,
           int expectedExit = 0)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProgram(settings.cli);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForStarted())
        fail(QStringLiteral("cannot start ") + settings.cli);
    Run run;
    {
        std::unique_ptr<TreeMemoryPeak> peak;
        if (sampleMemory)
            peak = std::make_unique<TreeMemoryPeak>(process.processId());
        if (!process.waitForFinished(3600 * 1000))
            fail(QStringLiteral("the command line did not finish"));
        run.peakKib = peak ? peak->peakKib() : 0;
    }
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != expectedExit)
        fail(QStringLiteral("%1 failed: %2")
                 .arg(arguments.join(QLatin1Char(' ')), QString::fromUtf8(process.readAllStandardError())));
    return run;
}

void measure(const Settings& settings, const std::vector<std::unique_ptr<TestDatabase>>& databases,
             const QString& folder, int roundTripMs)
{
    std::unique_ptr<LatencyProxy> proxy;
    if (roundTripMs > 0)
        proxy = std::make_unique<LatencyProxy>(settings.port, std::chrono::milliseconds(roundTripMs));
    QString list;
    QStringList connectionStrings;
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const QString name = proxy ? QStringLiteral("127.0.0.1/%1:%2").arg(proxy->port()).arg(databases[i]->filePath())
                                   : databases[i]->connectionString();
        connectionStrings << name;
        list += QStringLiteral("office-%1 %2\n").arg(i + 1).arg(name);
    }
    const QString listFile = QDir(folder).filePath(QStringLiteral("offices-%1.txt").arg(roundTripMs));
    writeFile(listFile, list.toUtf8());

    // The single runs are timed without the memory watch, which would cost each short run its start-up; one more
    // run gives their memory.
    double singleSeconds = 0;
    for (const QString& name : connectionStrings) {
        singleSeconds +=
            runCli(settings, folder, {QStringLiteral("--database"), name, QStringLiteral("update")}, false).seconds;
    }
    const long singlePeak =
        runCli(settings, folder, {QStringLiteral("--database"), connectionStrings.first(), QStringLiteral("update")})
            .peakKib;
    std::printf("RTT %2d ms: %d single runs one after another  %7.2f s             peak %6.1f MiB\n", roundTripMs,
                settings.offices, singleSeconds, singlePeak / 1024.0);
    std::fflush(stdout);
    for (int jobs : {1, 2, 4, 8}) {
        const Run run = runCli(settings, folder,
                               {QStringLiteral("fleet"), listFile, QStringLiteral("update"), QStringLiteral("--jobs"),
                                QString::number(jobs)});
        std::printf("RTT %2d ms: fleet update --jobs %d                %7.2f s  %5.2fx  peak %6.1f MiB\n", roundTripMs,
                    jobs, run.seconds, singleSeconds / run.seconds, run.peakKib / 1024.0);
        std::fflush(stdout);
    }
}

// A first run in which settings.onlyFailed offices fail on a row the bench holds, then the rerun of only those.
void measureRerun(const Settings& settings, const std::vector<std::unique_ptr<TestDatabase>>& databases,
                  const QString& folder, int roundTripMs)
{
    std::unique_ptr<LatencyProxy> proxy;
    if (roundTripMs > 0)
        proxy = std::make_unique<LatencyProxy>(settings.port, std::chrono::milliseconds(roundTripMs));
    QString list;
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const QString name = proxy ? QStringLiteral("127.0.0.1/%1:%2").arg(proxy->port()).arg(databases[i]->filePath())
                                   : databases[i]->connectionString();
        list += QStringLiteral("office-%1 %2\n").arg(i + 1).arg(name);
    }
    const QString listFile = QDir(folder).filePath(QStringLiteral("rerun-%1.txt").arg(roundTripMs));
    writeFile(listFile, list.toUtf8());
    const QString report = QDir(folder).filePath(QStringLiteral("rerun-%1.jsonl").arg(roundTripMs));
    QFile::remove(report);

    // Spread over the list, as offices that fail are.
    const int failing = std::min<int>(settings.onlyFailed, static_cast<int>(databases.size()));
    std::vector<std::unique_ptr<Transaction>> held;
    for (int k = 0; k < failing; ++k) {
        Connection& connection = databases[static_cast<std::size_t>(k) * databases.size() / failing]->connection();
        held.push_back(std::make_unique<Transaction>(connection));
        held.back()->start();
        Statement hold(connection, *held.back());
        hold.setSql(QStringLiteral("update typeclient set name = name where id = 3"));
        hold.execute();
    }
    const Run first = runCli(settings, folder,
                             {QStringLiteral("fleet"), listFile, QStringLiteral("update"), QStringLiteral("--jobs"),
                              QStringLiteral("4"), QStringLiteral("--report"), report, QStringLiteral("--quiet")},
                             false, failing > 0 ? 1 : 0);
    for (const auto& transaction : held)
        transaction->rollback();
    held.clear();
    std::printf("RTT %2d ms: fleet update --jobs 4, %d of %d offices fail       %7.2f s\n", roundTripMs, failing,
                settings.offices, first.seconds);
    std::fflush(stdout);
    const Run rerun = runCli(settings, folder,
                             {QStringLiteral("fleet"), listFile, QStringLiteral("update"), QStringLiteral("--jobs"),
                              QStringLiteral("4"), QStringLiteral("--only-failed"), report, QStringLiteral("--report"),
                              report, QStringLiteral("--quiet")},
                             false);
    std::printf("RTT %2d ms: fleet update --jobs 4 --only-failed (%d run)   %7.2f s\n", roundTripMs, failing,
                rerun.seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Settings settings;
    settings.sourceDir = QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == u"--source" && hasValue) {
            settings.sourceDir = args.at(++i);
        } else if (arg == u"--cli" && hasValue) {
            settings.cli = args.at(++i);
        } else if (arg == u"--offices" && hasValue && args.at(i + 1).toInt() > 0) {
            settings.offices = args.at(++i).toInt();
        } else if (arg == u"--port" && hasValue && args.at(i + 1).toInt() > 0) {
            settings.port = args.at(++i).toInt();
        } else if (arg == u"--only-failed" && hasValue && args.at(i + 1).toInt() > 0) {
            settings.onlyFailed = args.at(++i).toInt();
        } else if (arg == u"--rtt" && hasValue) {
            settings.roundTripsMs.clear();
            for (const QString& value : args.at(++i).split(QLatin1Char(',')))
                settings.roundTripsMs.push_back(value.toInt());
        } else {
            std::fprintf(stderr, "usage: FleetBench [--source DIR] [--cli PROGRAM] [--offices N] [--rtt MS,MS...] "
                                 "[--port N] [--only-failed K]\n");
            return 2;
        }
    }

    try {
        QTemporaryDir folder;
        if (!folder.isValid())
            fail(QStringLiteral("no temporary folder"));
        for (const QString& name : {QStringLiteral("AZ.fr3"), QStringLiteral("BNB27.fr3")}) {
            if (!QFile::copy(settings.sourceDir + QStringLiteral("/db/templates/") + name, folder.filePath(name)))
                fail(QStringLiteral("cannot copy the template ") + name);
        }
        const QString schema = readText(settings.sourceDir + QStringLiteral("/db/schema.sql"));
        const QString demoData = readText(settings.sourceDir + QStringLiteral("/db/demo_data.sql"));
        std::vector<std::unique_ptr<TestDatabase>> databases;
        QString list;
        for (int i = 0; i < settings.offices; ++i) {
            databases.push_back(std::make_unique<TestDatabase>(TestDatabase::Access::Server, false));
            applyFixtureScript(databases.back()->connectionString(), schema);
            applyFixtureScript(databases.back()->connectionString(), demoData);
            list += QStringLiteral("office-%1 %2\n").arg(i + 1).arg(databases.back()->connectionString());
        }
        const QString firstList = folder.filePath(QStringLiteral("first.txt"));
        writeFile(firstList, list.toUtf8());
        runCli(settings, folder.path(),
               {QStringLiteral("fleet"), firstList, QStringLiteral("update"), QStringLiteral("--jobs"),
                QStringLiteral("4")});
        std::printf("FleetBench: %d office databases on the server, each measured run is a rerun of the update\n",
                    settings.offices);
        for (int roundTripMs : settings.roundTripsMs) {
            if (settings.onlyFailed > 0)
                measureRerun(settings, databases, folder.path(), roundTripMs);
            else
                measure(settings, databases, folder.path(), roundTripMs);
        }
        return 0;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}
