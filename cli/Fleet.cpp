/*
 * Runs one command across the offices of a list file, each in a child process of this same program
 * started through the internal --fleet-office entry. runFleet first checks what would fail every
 * office alike (the list, the password variables, the --only-failed report, the backup folder, the
 * report file) and reports any of it as a usage error of fleet. It then builds one task per office
 * and hands them to runOfficeTasks with hooks for start, the database file a child announces,
 * finish and interrupts; each finished child's output becomes an OfficeResult. Results go out as
 * progress, as JSON lines on stdout with --json and to the report file, followed by a summary line
 * or a table.
 */
#include "cli/Fleet.h"

#include "cli/Cli.h"
#include "cli/CommandLine.h"
#include "cli/FleetList.h"
#include "cli/FleetScheduler.h"
#include "cli/JsonReport.h"
#include "cli/OfficeResult.h"
#include "cli/ProgressLine.h"
#include "cli/TerminalText.h"
#include "data/AppError.h"
#include "data/AppendFile.h"
#include "data/CheckedFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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
    // Both checks happen before any office starts, so a bad folder is one usage error rather than
    // a failure per office.
    const QFileInfo info(dir);
    if (!info.isDir())
        throw UsageError{QStringLiteral("--backup-dir %1: no such folder").arg(QDir::toNativeSeparators(dir))};
    // Opening the temporary file proves the folder accepts a new file; QTemporaryFile removes it
    // again when the probe goes out of scope.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".fleet-probe-XXXXXX")));
    if (!probe.open())
        throw UsageError{QStringLiteral("--backup-dir %1: cannot write there: %2")
                             .arg(QDir::toNativeSeparators(dir), probe.errorString())};
}

// Shared between the signal handler and the interrupts hook; an atomic is what a handler may
// touch.
std::atomic<int> g_fleetInterrupts{0};

// Ctrl-C counts once; SIGTERM and SIGHUP (a closed terminal or a dropped SSH session) count as twice: nobody is
// left to press it again.
extern "C" void onFleetInterrupt(int signal)
{
    // A single SIGTERM or SIGHUP therefore reaches the stop level 2 at once, while SIGINT needs
    // two presses.
    g_fleetInterrupts.fetch_add(signal == SIGINT ? 1 : 2);
}

class FleetInterrupts
{
public:
    FleetInterrupts()
    {
        // Reset so a count from an earlier run does not carry into this one.
        g_fleetInterrupts = 0;
        struct sigaction action = {};
        action.sa_handler = onFleetInterrupt;
        sigemptyset(&action.sa_mask);
        // Each previous handler is saved at the same index as its signal so the destructor can put
        // it back.
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_previous[i]);
        // Progress to a reader that went away with the terminal must not end the run before the report is written.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_previousPipe);
    }
    // The handlers live only as long as this object, which runFleet creates just before the
    // offices start.
    ~FleetInterrupts()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_previous[i], nullptr);
        sigaction(SIGPIPE, &m_previousPipe, nullptr);
    }
    // Copies are forbidden: two objects would restore the saved handlers twice.
    FleetInterrupts(const FleetInterrupts&) = delete;
    FleetInterrupts& operator=(const FleetInterrupts&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[std::size(kSignals)] = {};
    struct sigaction m_previousPipe = {};
};

// Any command not named here, status among them, reads as checked.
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
    // A fully applied update, or any other value, adds no finding.
    const QString update = result.details.value(QStringLiteral("update2026")).toString();
    if (update == QStringLiteral("applied-in-part"))
        findings << QStringLiteral("partial");
    else if (update == QStringLiteral("not-applied"))
        findings << QStringLiteral("not applied");
    else if (update == QStringLiteral("unknown"))
        findings << QStringLiteral("update unknown");
    const QJsonObject models = result.details.value(QStringLiteral("models")).toObject();
    // Models differ when any contents differ or any table reports missing or different rows.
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
    // A done status with findings reads like "checked: partial, models differ"; Failed falls
    // through to FAILED.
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
    case OfficeResult::Outcome::TimedOut:
        return QStringLiteral("timed out");
    case OfficeResult::Outcome::Failed:
        break;
    }
    return QStringLiteral("FAILED");
}

// The failure's first line as it may reach the terminal.
QString shortFailure(const OfficeResult& result)
{
    // A succeeded office has an empty failure cell.
    if (result.succeeded())
        return {};
    // Only the first line of the message is used, escaped for the terminal.
    QString text = TerminalText::escaped(result.message.section(QLatin1Char('\n'), 0, 0));
    if (result.lockConflict)
        text += QStringLiteral(" (another connection holds the rows)");
    if (result.committedSections > 0)
        text += QStringLiteral(" [sections committed: %1]").arg(result.committedSections);
    // The system's reason stands at the end: the middle gives way.
    constexpr qsizetype kWidth = 120;
    constexpr qsizetype kHead = 40;
    // A 150-character text becomes its first 40 characters, the ellipsis and its last 79: 120 in
    // all.
    return text.size() > kWidth ? text.left(kHead) + QStringLiteral("…") + text.right(kWidth - kHead - 1) : text;
}

// The child's own result when it printed one; otherwise what its exit and error output tell. timeoutSeconds names
// the limit that stopped it, when one did.
OfficeResult resultOfRun(const FleetOffice& office, const QString& command, const OfficeRun& run,
                         std::optional<int> timeoutSeconds = std::nullopt)
{
    OfficeResult result;
    // A started child's result is the last line of its trimmed stdout when that line is a JSON
    // object.
    if (run.started) {
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        const QJsonDocument document = QJsonDocument::fromJson(lines.last());
        if (document.isObject()) {
            result = OfficeResult::fromJson(document.object());
        } else {
            // Without a result line the message is the start error, else the last line of stderr,
            // else a sentence naming the exit status.
            result.outcome = run.interrupted ? OfficeResult::Outcome::Interrupted : OfficeResult::Outcome::Failed;
            const QString errText = QString::fromUtf8(run.err).trimmed();
            result.message = !run.startError.isEmpty() ? run.startError
                             : errText.isEmpty()
                                 ? QStringLiteral("the office's process ended with status %1").arg(run.exitCode)
                                 : errText.section(QLatin1Char('\n'), -1);
        }
        result.seconds = run.seconds;
        // The time limit marks only results that did not succeed: a child that finished well keeps
        // its outcome.
        if (run.timedOut && !result.succeeded()) {
            result.outcome = OfficeResult::Outcome::TimedOut;
            const QString stopped =
                QStringLiteral("stopped after --office-timeout %1 s; what was not committed is rolled back")
                    .arg(timeoutSeconds.value_or(0));
            result.message = result.message.isEmpty() ? stopped : stopped + QStringLiteral(": ") + result.message;
        }
    } else {
        // The message names the interruption as the reason the office never started.
        result.outcome = OfficeResult::Outcome::NotStarted;
        result.message = QStringLiteral("not started: the run was interrupted");
    }
    // Label, database and command always come from the list and the run, over anything in the
    // child's JSON.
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
    // Each column starts at its header's width and grows to its widest cell.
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
    // Each result is passed through JsonReport::stamped and written compact, so it takes exactly
    // one line.
    return QString::fromUtf8(QJsonDocument(JsonReport::stamped(object)).toJson(QJsonDocument::Compact));
}

// Per label, the last outcome for `command` in a report: the office lines of earlier runs, oldest first. A line that
// is no JSON object (a run cut off while it wrote) is skipped, and said on err.
QHash<QString, QString> lastOutcomes(const QByteArray& content, const QString& fileName, const QString& command,
                                     QTextStream& err)
{
    QHash<QString, QString> outcomes;
    // Messages count lines from 1, so the index is shown plus one.
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) {
            err << QStringLiteral("%1, line %2: not a result line; skipped")
                       .arg(QDir::toNativeSeparators(fileName))
                       .arg(i + 1)
                << Qt::endl;
            continue;
        }
        const QJsonObject object = document.object();
        const QString label = object.value(QStringLiteral("label")).toString();
        // Summary lines, lines without a label and lines of another command say nothing about this
        // command's offices.
        if (object.value(QStringLiteral("summary")).toBool() || label.isEmpty()
            || object.value(QStringLiteral("command")).toString() != command)
            continue;
        // A line without an outcome says nothing about how the office ended: it is named, and reruns it.
        const QString outcome = object.value(QStringLiteral("outcome")).toString();
        if (outcome.isEmpty())
            err << QStringLiteral("%1, line %2: a result of %3 without an outcome; run again")
                       .arg(QDir::toNativeSeparators(fileName))
                       .arg(i + 1)
                       .arg(TerminalText::escaped(label))
                << Qt::endl;
        // Later lines overwrite earlier ones, so the last run wins; an empty outcome is stored
        // too, and since it is not done the office runs again.
        outcomes.insert(label, outcome);
    }
    return outcomes;
}

// Where two offices share a database file: one key per file, from the server's machine and the file's own identity
// on it, so that two servers of one machine with the same path are two files, and a relay or a forwarded port to
// the same server still reaches the same file. A server that does not give the identity is taken at its path.
QString attachedFileKey(const QByteArray& said)
{
    // Text that is no JSON object yields an empty object and so an empty key.
    const QJsonObject object = QJsonDocument::fromJson(said).object();
    // The machine's name is lowercased so a difference in case does not split one file into two.
    const QString site = object.value(QStringLiteral("site")).toString().toLower();
    const QString fileId = object.value(QStringLiteral("fileId")).toString();
    if (!fileId.isEmpty())
        return site + QStringLiteral("\nid:") + fileId;
    const QString file = object.value(QStringLiteral("file")).toString();
    // Without identity or path there is no key, and the said hook then lets the office run.
    if (file.isEmpty())
        return {};
    return site + QStringLiteral("\npath:") + file;
}

}  // namespace

int runFleet(const FleetOptions& options, QTextStream& out, QTextStream& err, const QString& program)
{
    std::vector<FleetOffice> offices;
    std::optional<AppendFile> report;
    QByteArray earlierReport;
    try {
        QFile list(options.listFile);
        // A list that cannot be opened is a usage error with the system's reason.
        if (!list.open(QIODevice::ReadOnly))
            throw UsageError{
                QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(options.listFile), list.errorString())};
        try {
            offices = parseFleetList(list.readAll(), options.listFile);
        } catch (const FleetListError& e) {
            // List errors carry their own text, file and line included.
            throw UsageError{e.text};
        }
        for (const FleetOffice& office : offices) {
            // ISC_PASSWORD itself may be unset; any other variable an office names must exist
            // before anything starts.
            if (office.passwordVariable != QStringLiteral("ISC_PASSWORD")
                && !qEnvironmentVariableIsSet(office.passwordVariable.toLocal8Bit().constData()))
                throw UsageError{QStringLiteral("%1, line %2: the environment variable %3 is not set")
                                     .arg(QDir::toNativeSeparators(options.listFile))
                                     .arg(office.line)
                                     .arg(office.passwordVariable)};
        }
        if (options.onlyFailedReport) {
            const QString& path = *options.onlyFailedReport;
            QFile earlier(path);
            QString problem;
            // The checks run in order, so the first problem found is the one reported.
            if (!QFileInfo::exists(path))
                problem = QStringLiteral("no such file");
            else if (!QFileInfo(path).isFile())
                problem = QStringLiteral("not a file");
            else if (!earlier.open(QIODevice::ReadOnly))
                problem = earlier.errorString();
            if (!problem.isEmpty())
                throw UsageError{QStringLiteral("--only-failed %1: %2").arg(QDir::toNativeSeparators(path), problem)};
            earlierReport = earlier.readAll();
        }
        if (options.backupDir)
            checkBackupDir(*options.backupDir);
        if (options.reportFile) {
            try {
                // Opening the report file can throw AppError, which becomes a usage error of
                // --report.
                report.emplace(*options.reportFile);
            } catch (const AppError& e) {
                throw UsageError{QStringLiteral("--report: %1").arg(e.text())};
            }
        }
    } catch (const UsageError& e) {
        // Every problem found so far is reported as a usage error of fleet, as JSON too with
        // --json.
        return reportUsageError({e.text, QStringLiteral("fleet"), options.json}, out, err);
    }
    // The start time gives both the backup file names and the summary's time.
    const QDateTime started = QDateTime::currentDateTime();

    if (options.onlyFailedReport) {
        const QHash<QString, QString> last =
            lastOutcomes(earlierReport, *options.onlyFailedReport, options.command, err);
        const std::size_t listed = offices.size();
        // Kept are only offices whose last outcome exists and is not done: of 10 listed, with 7
        // done and 1 absent from the report, 2 run.
        std::erase_if(offices, [&](const FleetOffice& office) {
            const auto found = last.constFind(office.label);
            return found == last.cend() || *found == outcomeName(OfficeResult::Outcome::Done);
        });
        err << QStringLiteral("--only-failed: %1 of %2 offices run, %3 skipped (done last time or no result for %4)")
                   .arg(offices.size())
                   .arg(listed)
                   .arg(listed - offices.size())
                   .arg(options.command)
            << Qt::endl;
    }

    // Backups that a killed run left unfinished in the folder hold an office's data: they go before new ones come.
    if (options.backupDir) {
        // Removal comes before any child writes a new backup into the folder.
        for (const QString& removed : CheckedFile::removeLeftoversIn(*options.backupDir))
            err << QStringLiteral("Removed an unfinished backup that an interrupted run left: %1")
                       .arg(QDir::toNativeSeparators(removed))
                << Qt::endl;
    }
    // A report line that the disk does not take whole is cut back and said at once; the run then fails.
    bool reportFailed = false;
    // Without --report nothing is written; a failed write sets reportFailed, which later turns the
    // exit status to failed.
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
    // The shared environment lacks every office's password variable, so a child sees only its own,
    // under ISC_PASSWORD.
    QProcessEnvironment shared = base;
    for (const FleetOffice& office : offices)
        shared.remove(office.passwordVariable);
    std::vector<OfficeTask> tasks;
    const QString stamp = started.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (const FleetOffice& office : offices) {
        OfficeTask task;
        task.program = program;
        task.arguments = {QStringLiteral("--fleet-office"), QStringLiteral("--await-start"),
                          QStringLiteral("--database"), office.connectionString, options.command};
        if (!options.exitCode.isEmpty())
            task.arguments << QStringLiteral("--exit-code=") + options.exitCode;
        if (options.connectTimeout)
            task.arguments << QStringLiteral("--connect-timeout") << QString::number(*options.connectTimeout);
        if (options.ioTimeout)
            task.arguments << QStringLiteral("--io-timeout") << QString::number(*options.ioTimeout);
        if (options.backupDir) {
            // All backups of one run share the start stamp: label, hyphen, stamp, .fbk in the
            // folder.
            const QString file =
                QDir(*options.backupDir)
                    .absoluteFilePath(office.label + QLatin1Char('-') + stamp + QStringLiteral(".fbk"));
            task.arguments << QStringLiteral("--backup") << QDir::toNativeSeparators(file);
        }
        task.environment = shared;
        // When the office's variable is absent, which the earlier check allows only for
        // ISC_PASSWORD, no password is added.
        if (base.contains(office.passwordVariable))
            task.environment.insert(QStringLiteral("ISC_PASSWORD"), base.value(office.passwordVariable));
        tasks.push_back(task);
    }

    // Installed only now, after every check, so an early usage error leaves the signal handlers
    // untouched.
    FleetInterrupts interrupts;
    QElapsedTimer clock;
    clock.start();
    int finishedCount = 0;
    int runningCount = 0;
    int failedCount = 0;
    bool toldOnce = false;
    bool toldTwice = false;
    // The progress line is drawn only when not quiet and stderr is a terminal.
    ProgressLine progress(err, !options.quiet && ProgressLine::isTerminal(err));
    const auto showProgress = [&] {
        progress.show(QStringLiteral("[%1/%2] running %3, failed %4")
                          .arg(finishedCount)
                          .arg(offices.size())
                          .arg(runningCount)
                          .arg(failedCount));
    };
    // The database files that running offices have open, as their servers name them, and which office has each.
    QHash<QString, std::size_t> openFiles;
    std::vector<OfficeResult> results(offices.size());
    OfficeTaskHooks hooks;
    hooks.timeoutSeconds = options.officeTimeoutSeconds;
    hooks.started = [&](std::size_t) {
        ++runningCount;
        showProgress();
    };
    // Each child announces its database file and waits for the reply: "run", or "same" with the
    // label of the running office that already has that file open.
    hooks.said = [&](std::size_t index, const QByteArray& said) -> QByteArray {
        const QString key = attachedFileKey(said);
        if (key.isEmpty())
            return "run\n";
        if (const auto other = openFiles.constFind(key); other != openFiles.cend() && *other != index)
            return "same " + offices[*other].label.toUtf8() + '\n';
        // The first office to announce a file keeps it until it finishes.
        openFiles.insert(key, index);
        return "run\n";
    };
    hooks.finished = [&](std::size_t index, const OfficeRun& run) {
        // Results of offices that start are filled here; the rest after runOfficeTasks returns.
        const OfficeResult result = resultOfRun(offices[index], options.command, run, options.officeTimeoutSeconds);
        results[index] = result;
        // Every key of this office is released so a later office on the same file may run.
        openFiles.removeIf([index](const QHash<QString, std::size_t>::iterator it) { return it.value() == index; });
        ++finishedCount;
        --runningCount;
        if (!result.succeeded())
            ++failedCount;
        if (!options.quiet) {
            QString line = QStringLiteral("[%1/%2] %3: %4, %5 s")
                               .arg(finishedCount)
                               .arg(offices.size())
                               .arg(result.label, outcomeWord(result))
                               .arg(result.seconds, 0, 'f', 1);
            if (!result.succeeded())
                line += QStringLiteral(": ") + shortFailure(result);
            // On a terminal the failures stay above the running count; elsewhere every office has its line.
            if (!progress.terminal())
                err << line << Qt::endl;
            else if (!result.succeeded())
                progress.print(line);
            showProgress();
        }
        // Each result is written as soon as it arrives, so a report cut short still holds every
        // finished office.
        const QString json = jsonLine(result.toJson());
        if (options.json)
            out << json << Qt::endl;
        writeReport(json);
    };
    hooks.interrupts = [&] {
        // The returned count is what the scheduler acts on; each notice is printed once, and
        // reaching 2 also counts as the first.
        const int count = g_fleetInterrupts.load();
        if (count >= 1 && !toldOnce && count < 2) {
            toldOnce = true;
            progress.print(QStringLiteral("Interrupted: no more offices start; the running ones finish. Ctrl-C again "
                                          "stops them."));
        }
        if (count >= 2 && !toldTwice) {
            toldOnce = true;
            toldTwice = true;
            progress.print(QStringLiteral("Stopping the running offices: what they have not committed rolls back."));
        }
        return count;
    };
    // runs are indexed like tasks and offices.
    const std::vector<OfficeRun> runs = runOfficeTasks(tasks, options.jobs, hooks);
    progress.finish();

    int succeeded = 0;
    int notStarted = 0;
    int timedOut = 0;
    QStringList needsWork;
    for (std::size_t i = 0; i < offices.size(); ++i) {
        // Offices that never started get their result and their JSON line only now, after all
        // running ones finished.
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
        if (results[i].outcome == OfficeResult::Outcome::TimedOut)
            ++timedOut;
        // With --exit-code a succeeded office whose own exit detail is not done still needs work.
        if (results[i].succeeded() && results[i].details.value(QStringLiteral("exit")).toInt() != kExitDone)
            needsWork << results[i].label;
    }
    const int total = static_cast<int>(offices.size());
    // Done needs every office succeeded, none needing work and every report line written.
    const bool done = succeeded == total && needsWork.isEmpty() && !reportFailed;
    QJsonObject summary{
        {QStringLiteral("summary"), true},
        {QStringLiteral("time"), started.toOffsetFromUtc(started.offsetFromUtc()).toString(Qt::ISODate)},
        {QStringLiteral("command"), options.command},
        {QStringLiteral("offices"), total},
        {QStringLiteral("succeeded"), succeeded},
        {QStringLiteral("failed"), total - succeeded - notStarted},
        {QStringLiteral("notStarted"), notStarted},
        {QStringLiteral("timedOut"), timedOut},
        {QStringLiteral("interrupted"), g_fleetInterrupts.load() > 0},
        {QStringLiteral("exit"), done ? kExitDone : kExitFailed},
        {QStringLiteral("seconds"), static_cast<double>(clock.nsecsElapsed()) / 1e9},
    };
    if (options.onlyFailedReport)
        summary.insert(QStringLiteral("onlyFailed"), *options.onlyFailedReport);
    // needsWork appears only when --exit-code asked for it.
    if (!options.exitCode.isEmpty())
        summary.insert(QStringLiteral("needsWork"), QJsonArray::fromStringList(needsWork));
    // The table replaces the JSON summary on stdout; the report file gets the summary either way.
    if (options.json)
        out << jsonLine(summary) << Qt::endl;
    else
        printTable(out, results);
    writeReport(jsonLine(summary));
    return done ? kExitDone : kExitFailed;
}
