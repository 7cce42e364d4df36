#include "cli/Fleet.h"

#include "cli/Cli.h"
#include "cli/CommandLine.h"
#include "cli/FleetList.h"
#include "cli/FleetScheduler.h"
#include "cli/OfficeResult.h"
#include "cli/TerminalText.h"
#include "data/AppError.h"
#include "data/AppendFile.h"
#include "data/CheckedFile.h"
#include "data/Version.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <atomic>
#include <csignal>
#include <iterator>
#include <optional>

namespace {

// The folder must take a file now: a run that finds out per office would fail them all the same way.
void checkBackupDir(const QString& dir)
{
    const QFileInfo info(dir);
    if (!info.isDir())
        throw UsageError{QStringLiteral("--backup-dir %1: no such folder").arg(QDir::toNativeSeparators(dir))};
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".fleet-probe-XXXXXX")));
    if (!probe.open())
        throw UsageError{QStringLiteral("--backup-dir %1: cannot write there: %2")
                             .arg(QDir::toNativeSeparators(dir), probe.errorString())};
}

std::atomic<int> g_fleetInterrupts{0};

// Ctrl-C counts once; SIGTERM and SIGHUP (a closed terminal or a dropped SSH session) count as twice: nobody is
// left to press it again.
extern "C" void onFleetInterrupt(int signal)
{
    g_fleetInterrupts.fetch_add(signal == SIGINT ? 1 : 2);
}

class FleetInterrupts
{
public:
    FleetInterrupts()
    {
        g_fleetInterrupts = 0;
        struct sigaction action = {};
        action.sa_handler = onFleetInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_previous[i]);
        // Progress to a reader that went away with the terminal must not end the run before the report is written.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_previousPipe);
    }
    ~FleetInterrupts()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_previous[i], nullptr);
        sigaction(SIGPIPE, &m_previousPipe, nullptr);
    }
    FleetInterrupts(const FleetInterrupts&) = delete;
    FleetInterrupts& operator=(const FleetInterrupts&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[std::size(kSignals)] = {};
    struct sigaction m_previousPipe = {};
};

QString doneWord(const QString& command)
{
    if (command == QStringLiteral("update"))
        return QStringLiteral("updated");
    if (command == QStringLiteral("import-models"))
        return QStringLiteral("models imported");
    if (command == QStringLiteral("backup"))
        return QStringLiteral("backed up");
    return QStringLiteral("checked");
}

// What a checked office still needs, from its status result: the update in part, not at all or unknown, and
// standard models that differ from the set.
QStringList statusFindings(const OfficeResult& result)
{
    QStringList findings;
    const QString update = result.details.value(QStringLiteral("update2026")).toString();
    if (update == QStringLiteral("applied-in-part"))
        findings << QStringLiteral("partial");
    else if (update == QStringLiteral("not-applied"))
        findings << QStringLiteral("not applied");
    else if (update == QStringLiteral("unknown"))
        findings << QStringLiteral("update unknown");
    const QJsonObject models = result.details.value(QStringLiteral("models")).toObject();
    bool differ = models.value(QStringLiteral("contentsDifferent")).toArray().size() > 0;
    for (const QJsonValue& table : models.value(QStringLiteral("tables")).toArray()) {
        const QJsonObject object = table.toObject();
        differ = differ || object.value(QStringLiteral("missing")).toInt() > 0
                 || object.value(QStringLiteral("different")).toInt() > 0;
    }
    if (differ)
        findings << QStringLiteral("models differ");
    return findings;
}

QString outcomeWord(const OfficeResult& result)
{
    switch (result.outcome) {
    case OfficeResult::Outcome::Done:
        if (result.command == QStringLiteral("status") && !statusFindings(result).isEmpty())
            return doneWord(result.command) + QStringLiteral(": ") + statusFindings(result).join(QStringLiteral(", "));
        return doneWord(result.command);
    case OfficeResult::Outcome::NoConnection:
        return QStringLiteral("cannot connect");
    case OfficeResult::Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case OfficeResult::Outcome::NotStarted:
        return QStringLiteral("not started");
    case OfficeResult::Outcome::Failed:
        break;
    }
    return QStringLiteral("FAILED");
}

// The failure's first line as it may reach the terminal.
QString shortFailure(const OfficeResult& result)
{
    if (result.succeeded())
        return {};
    QString text = TerminalText::escaped(result.message.section(QLatin1Char('\n'), 0, 0));
    if (result.lockConflict)
        text += QStringLiteral(" (another connection holds the rows)");
    if (result.committedSections > 0)
        text += QStringLiteral(" [sections committed: %1]").arg(result.committedSections);
    return text.size() > 120 ? text.left(117) + QStringLiteral("...") : text;
}

// The child's own result when it printed one; otherwise what its exit and error output tell.
OfficeResult resultOfRun(const FleetOffice& office, const QString& command, const OfficeRun& run)
{
    OfficeResult result;
    if (run.started) {
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        const QJsonDocument document = QJsonDocument::fromJson(lines.last());
        if (document.isObject()) {
            result = OfficeResult::fromJson(document.object());
        } else {
            result.outcome = run.interrupted ? OfficeResult::Outcome::Interrupted : OfficeResult::Outcome::Failed;
            const QString errText = QString::fromUtf8(run.err).trimmed();
            result.message = !run.startError.isEmpty() ? run.startError
                             : errText.isEmpty()
                                 ? QStringLiteral("the office's process ended with status %1").arg(run.exitCode)
                                 : errText.section(QLatin1Char('\n'), -1);
        }
        result.seconds = run.seconds;
    } else {
        result.outcome = OfficeResult::Outcome::NotStarted;
        result.message = QStringLiteral("not started: the run was interrupted");
    }
    result.label = office.label;
    result.database = office.connectionString;
    result.command = command;
    return result;
}

void printTable(QTextStream& out, const std::vector<OfficeResult>& results)
{
    const QStringList headers{QStringLiteral("office"),  QStringLiteral("reg. no"), QStringLiteral("stamp"),
                              QStringLiteral("outcome"), QStringLiteral("seconds"), QStringLiteral("failure")};
    std::vector<QStringList> rows;
    for (const OfficeResult& r : results) {
        // Every cell that comes from an office's database stays on its row.
        const QString before = r.stampBefore.isEmpty() ? QStringLiteral("-") : TerminalText::escaped(r.stampBefore);
        const QString after = r.stampAfter.isEmpty() ? QStringLiteral("-") : TerminalText::escaped(r.stampAfter);
        rows.push_back(
            {r.label, r.registration.isEmpty() ? QStringLiteral("-") : TerminalText::escaped(r.registration),
             before + QStringLiteral(" → ") + after, outcomeWord(r),
             r.outcome == OfficeResult::Outcome::NotStarted ? QStringLiteral("-") : QString::number(r.seconds, 'f', 1),
             shortFailure(r)});
    }
    QList<qsizetype> widths;
    for (const QString& header : headers)
        widths << header.size();
    for (const QStringList& row : rows) {
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row.at(c).size());
    }
    auto printRow = [&](const QStringList& row) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row.at(c).leftJustified(widths[c] + 2) : row.at(c);
        out << line.trimmed() << Qt::endl;
    };
    printRow(headers);
    for (const QStringList& row : rows)
        printRow(row);
}

QString jsonLine(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

int runFleet(const QStringList& args, QTextStream& out, QTextStream& err, const QString& program)
{
    CommandLine line;
    try {
        line = parseCommandLine(QStringList{QStringLiteral("fleet")} + args);
    } catch (const UsageError& e) {
        return reportUsageError(e, out, err);
    }
    if (line.action == CommandLine::Action::Help) {
        out << helpText(QStringLiteral("fleet"));
        return kExitDone;
    }
    if (line.action == CommandLine::Action::Version) {
        out << QStringLiteral("selvara-update-cli ") << FileVersionText() << Qt::endl;
        return kExitDone;
    }
    return runFleet(line.fleet, out, err, program);
}

int runFleet(const FleetOptions& options, QTextStream& out, QTextStream& err, const QString& program)
{
    std::vector<FleetOffice> offices;
    std::optional<AppendFile> report;
    try {
        QFile list(options.listFile);
        if (!list.open(QIODevice::ReadOnly))
            throw UsageError{
                QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(options.listFile), list.errorString())};
        try {
            offices = parseFleetList(list.readAll(), options.listFile);
        } catch (const FleetListError& e) {
            throw UsageError{e.text};
        }
        for (const FleetOffice& office : offices) {
            if (office.passwordVariable != QStringLiteral("ISC_PASSWORD")
                && !qEnvironmentVariableIsSet(office.passwordVariable.toLocal8Bit().constData()))
                throw UsageError{QStringLiteral("%1, line %2: the environment variable %3 is not set")
                                     .arg(QDir::toNativeSeparators(options.listFile))
                                     .arg(office.line)
                                     .arg(office.passwordVariable)};
        }
        if (options.backupDir)
            checkBackupDir(*options.backupDir);
        if (options.reportFile) {
            try {
                report.emplace(*options.reportFile);
            } catch (const AppError& e) {
                throw UsageError{QStringLiteral("--report: %1").arg(e.text())};
            }
        }
    } catch (const UsageError& e) {
        return reportUsageError({e.text, QStringLiteral("fleet"), options.json}, out, err);
    }

    // Backups that a killed run left unfinished in the folder hold an office's data: they go before new ones come.
    if (options.backupDir) {
        for (const QString& removed : CheckedFile::removeLeftoversIn(*options.backupDir))
            err << QStringLiteral("Removed an unfinished backup that an interrupted run left: %1")
                       .arg(QDir::toNativeSeparators(removed))
                << Qt::endl;
    }
    // A report line that the disk does not take whole is cut back and said at once; the run then fails.
    bool reportFailed = false;
    const auto writeReport = [&](const QString& line) {
        if (!report)
            return;
        try {
            report->appendLine(line.toUtf8());
        } catch (const AppError& e) {
            reportFailed = true;
            err << e.text() << Qt::endl;
        }
    };

    // Each office gets its own password as ISC_PASSWORD and sees no other office's.
    const QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment shared = base;
    for (const FleetOffice& office : offices)
        shared.remove(office.passwordVariable);
    std::vector<OfficeTask> tasks;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (const FleetOffice& office : offices) {
        OfficeTask task;
        task.program = program;
        task.arguments = {QStringLiteral("--fleet-office"), QStringLiteral("--database"), office.connectionString,
                          options.command};
        if (!options.exitCode.isEmpty())
            task.arguments << QStringLiteral("--exit-code=") + options.exitCode;
        if (options.connectTimeout)
            task.arguments << QStringLiteral("--connect-timeout") << QString::number(*options.connectTimeout);
        if (options.backupDir) {
            const QString file =
                QDir(*options.backupDir)
                    .absoluteFilePath(office.label + QLatin1Char('-') + stamp + QStringLiteral(".fbk"));
            task.arguments << QStringLiteral("--backup") << QDir::toNativeSeparators(file);
        }
        task.environment = shared;
        if (base.contains(office.passwordVariable))
            task.environment.insert(QStringLiteral("ISC_PASSWORD"), base.value(office.passwordVariable));
        tasks.push_back(task);
    }

    FleetInterrupts interrupts;
    QElapsedTimer clock;
    clock.start();
    int finishedCount = 0;
    bool toldOnce = false;
    bool toldTwice = false;
    std::vector<OfficeResult> results(offices.size());
    const std::vector<OfficeRun> runs = runOfficeTasks(
        tasks, options.jobs,
        [&](std::size_t index, const OfficeRun& run) {
            const OfficeResult result = resultOfRun(offices[index], options.command, run);
            results[index] = result;
            ++finishedCount;
            err << QStringLiteral("[%1/%2] %3: %4, %5 s")
                       .arg(finishedCount)
                       .arg(offices.size())
                       .arg(result.label, outcomeWord(result))
                       .arg(result.seconds, 0, 'f', 1);
            if (!result.succeeded())
                err << QStringLiteral(": ") << shortFailure(result);
            err << Qt::endl;
            const QString line = jsonLine(result.toJson());
            if (options.json)
                out << line << Qt::endl;
            writeReport(line);
        },
        [&] {
            const int count = g_fleetInterrupts.load();
            if (count >= 1 && !toldOnce && count < 2) {
                toldOnce = true;
                err << QStringLiteral("Interrupted: no more offices start; the running ones finish. Ctrl-C again "
                                      "stops them.")
                    << Qt::endl;
            }
            if (count >= 2 && !toldTwice) {
                toldOnce = true;
                toldTwice = true;
                err << QStringLiteral("Stopping the running offices: what they have not committed rolls back.")
                    << Qt::endl;
            }
            return count;
        });

    int succeeded = 0;
    int notStarted = 0;
    QStringList needsWork;
    for (std::size_t i = 0; i < offices.size(); ++i) {
        if (!runs[i].started) {
            results[i] = resultOfRun(offices[i], options.command, runs[i]);
            ++notStarted;
            const QString line = jsonLine(results[i].toJson());
            if (options.json)
                out << line << Qt::endl;
            writeReport(line);
        }
        if (results[i].succeeded())
            ++succeeded;
        if (results[i].succeeded() && results[i].details.value(QStringLiteral("exit")).toInt() != kExitDone)
            needsWork << results[i].label;
    }
    const int total = static_cast<int>(offices.size());
    QJsonObject summary{
        {QStringLiteral("summary"), true},
        {QStringLiteral("command"), options.command},
        {QStringLiteral("offices"), total},
        {QStringLiteral("succeeded"), succeeded},
        {QStringLiteral("failed"), total - succeeded - notStarted},
        {QStringLiteral("notStarted"), notStarted},
        {QStringLiteral("interrupted"), g_fleetInterrupts.load() > 0},
        {QStringLiteral("seconds"), static_cast<double>(clock.nsecsElapsed()) / 1e9},
    };
    if (!options.exitCode.isEmpty())
        summary.insert(QStringLiteral("needsWork"), QJsonArray::fromStringList(needsWork));
    if (options.json)
        out << jsonLine(summary) << Qt::endl;
    else
        printTable(out, results);
    writeReport(jsonLine(summary));
    return succeeded == total && needsWork.isEmpty() && !reportFailed ? kExitDone : kExitFailed;
}
