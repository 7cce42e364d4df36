#include "cli/Cli.h"

#include "cli/CancelWatch.h"
#include "cli/CommandLine.h"
#include "cli/ConsolePrompt.h"
#include "cli/FailureDetails.h"
#include "cli/Fleet.h"
#include "cli/FleetOffice.h"
#include "cli/InterruptCatcher.h"
#include "cli/JsonReport.h"
#include "cli/ProgressLine.h"
#include "cli/RunLog.h"
#include "cli/TerminalText.h"
#include "cli/TextReport.h"
#include "data/AppError.h"
#include "data/CheckedFile.h"
#include "data/CountedWord.h"
#include "data/DatabaseBackup.h"
#include "data/DbError.h"
#include "data/MainView.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/Version.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsExport.h"
#include "models/ModelsImport.h"
#include "models/ModelsImportPreview.h"
#include "models/ModelsRestoreScript.h"
#include "update/AppliedMark.h"
#include "update/DatabaseStatus.h"
#include "update/DryRun.h"
#include "update/YearlyUpdate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>

#include <optional>

namespace {

const QString kTitle = QStringLiteral("СЕЛВАРА Актуализация");

// The command line's stand-in for the main window: it keeps what the data module writes.
class ConsoleMainView : public MainView
{
public:
    QString caption() const override { return m_caption; }
    void setCaption(const QString& caption) override { m_caption = caption; }
    void setStatusText(int, const QString&) override {}
    void setOperationMenusVisible(bool) override {}
    bool connected2DB() const override { return m_connected; }
    void setConnected2DB(bool connected) override { m_connected = connected; }

private:
    QString m_caption = kTitle;
    bool m_connected = false;
};

// One command's run: what it was given and where its results go. With --json the result is one object that the
// dispatcher prints; nothing else reaches stdout then.
struct CommandRun
{
    TDM& dm;
    ConsolePrompt& prompt;
    const Options& options;
    QTextStream& out;
    QTextStream& err;
    QJsonObject json;
    // Ctrl-C or SIGTERM stopped the command (its backup included).
    bool interrupted = false;

    // The outcome message: into the JSON object, or on the stream that fits the outcome. A failure is an error, so
    // it reaches stderr also with --json.
    QString takeOutcome(bool succeeded)
    {
        const QString outcome = prompt.takeOutcome();
        if (!outcome.isEmpty() && (!options.json || !succeeded))
            (succeeded ? out : err) << TerminalText::escapedMessage(outcome) << Qt::endl;
        return ConsolePrompt::forTerminal(outcome);
    }
};

// While an update or an import changes the database, Ctrl-C or SIGTERM cancels the statement that runs instead of
// ending the process: the work rolls back to its last commit through its own error path, and the run says so.
// begin() once the last question has been answered (a blocked Ctrl-C could not end a wait for an answer).
class Interruption
{
public:
    void begin(Connection& connection)
    {
        m_catcher.emplace();
        m_watch.emplace(connection, *m_catcher);
    }
    // Stops cancelling; interrupts still count until the object ends.
    void endWatch() { m_watch.reset(); }
    bool happened() const { return m_catcher && m_catcher->interrupted(); }

private:
    std::optional<InterruptCatcher> m_catcher;
    std::optional<CancelWatch> m_watch;
};

const QString kUpdateInterrupted = QStringLiteral("Актуализацията е ПРЕКЪСНАТА: незаписаните промени са отменени.");
const QString kImportInterrupted =
    QStringLiteral("Вносът на стандартните модели е ПРЕКЪСНАТ: незаписаните промени са отменени.");

const QString kBackupFailed = QStringLiteral("НЕУСПЕШНО архивиране");

// A backup's progress against its estimated size: the percentage, the bytes, the rate and the time left.
class BackupProgress
{
public:
    explicit BackupProgress(qint64 estimate) : m_estimate(estimate) { m_clock.start(); }

    struct Step
    {
        QString text;
        // The first step in a new tenth of the estimate (or, without one, of a new 10 MB).
        bool newTenth = false;
    };

    Step at(qint64 bytes)
    {
        const double seconds = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        Step step;
        int tenth = 0;
        if (m_estimate > 0) {
            // Never 100 % before the end: the estimate is no promise.
            const int percent = static_cast<int>(std::min<qint64>(99, bytes * 100 / m_estimate));
            tenth = percent / 10;
            step.text = QStringLiteral("  %1% %2 of about %3, %4/s")
                            .arg(percent)
                            .arg(readableBytes(bytes), readableBytes(m_estimate), readableBytes(qint64(rate)));
            if (rate > 0 && bytes < m_estimate) {
                const qint64 left = static_cast<qint64>(static_cast<double>(m_estimate - bytes) / rate);
                step.text +=
                    QStringLiteral(", about %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
            }
        } else {
            tenth = static_cast<int>(bytes / 10000000);
            step.text = QStringLiteral("  %1, %2/s").arg(readableBytes(bytes), readableBytes(qint64(rate)));
        }
        step.newTenth = tenth > m_lastTenth;
        m_lastTenth = std::max(m_lastTenth, tenth);
        return step;
    }

    // The line that stays once the backup is written: the estimate is no longer the measure.
    QString done(qint64 bytes) const
    {
        const double seconds = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
        const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
        return QStringLiteral("  100% %1 in %2 s, %3/s")
            .arg(readableBytes(bytes))
            .arg(seconds, 0, 'f', 1)
            .arg(readableBytes(qint64(rate)));
    }

private:
    qint64 m_estimate;
    int m_lastTenth = 0;
    QElapsedTimer m_clock;
};

// The backup reads what decides its way through the command's own connection.
BackupOptions attachedTo(BackupOptions options, Connection& connection)
{
    options.attached = &connection;
    return options;
}

bool runBackup(CommandRun& run, const QString& file, const BackupOptions& backupOptions)
{
    TDM& dm = run.dm;
    QTextStream& err = run.err;
    // Ctrl-C cancels a running backup instead of ending the process, so that no partial file is left behind.
    InterruptCatcher catcher;
    const bool quiet = run.options.quiet;
    int lines = 0;
    QElapsedTimer sinceLastLine;
    sinceLastLine.start();
    if (!quiet)
        err << QStringLiteral("Архивиране на ") << dm.IBD.databaseName() << QStringLiteral(" в ") << file << Qt::endl;
    Credentials credentials = Credentials::fromEnvironment();
    if (run.options.connectTimeout)
        credentials.connectTimeout = *run.options.connectTimeout;
    if (run.options.ioTimeout)
        credentials.ioTimeout = *run.options.ioTimeout;
    // The database's pages stand for the backup's size: a backup holds no index pages and no free space, so the
    // estimate runs high and the last step is the jump to done. They were read when connecting.
    const qint64 estimate = quiet || run.options.onServer ? -1 : dm.IBD.attachedBytes();
    ProgressLine progress(err, ProgressLine::isTerminal(err));
    BackupProgress backupProgress(estimate);
    QString failure;
    try {
        const BackupResult result =
            run.options.onServer
                ? backupDatabase(
                    dm.IBD.databaseName(), credentials, file, backupOptions,
                    [&](const QString&) {
                        // One line a second at most: the service reports every table and index it writes.
                        ++lines;
                        if (!quiet && sinceLastLine.elapsed() >= 1000) {
                            err << QStringLiteral("  ... %1 от архивирането")
                                       .arg(counted(lines, QStringLiteral("ред"), QStringLiteral("реда")))
                                << Qt::endl;
                            sinceLastLine.restart();
                        }
                    },
                    [&catcher] { return catcher.interrupted(); })
                : streamBackup(
                    dm.IBD.databaseName(), credentials, file, attachedTo(backupOptions, dm.IBD),
                    [&](qint64 bytes) {
                        if (quiet)
                            return;
                        const BackupProgress::Step step = backupProgress.at(bytes);
                        if (progress.terminal() || step.newTenth)
                            progress.show(step.text, step.newTenth);
                    },
                    [&catcher] { return catcher.interrupted(); });
        if (progress.showing() && result.bytes >= 0)
            progress.show(backupProgress.done(result.bytes), false, true);
        progress.finish();
        QString written = QStringLiteral("Архивът е записан: ") + result.file;
        if (result.bytes >= 0)
            written +=
                QStringLiteral(" (%1)").arg(counted(result.bytes, QStringLiteral("байт"), QStringLiteral("байта")));
        run.json.insert(QStringLiteral("backup"), JsonReport::backup(result, written));
        if (!run.options.json)
            run.out << written << Qt::endl << TerminalText::escaped(backupWayText(result)) << Qt::endl;
        return true;
    } catch (const BackupCancelled& e) {
        progress.finish();
        run.interrupted = true;
        failure = QStringLiteral("Архивирането е прекъснато: ") + e.text();
    } catch (const std::exception& e) {
        progress.finish();
        failure = kBackupFailed + QLatin1Char('\n') + ConsolePrompt::forTerminal(QString::fromUtf8(e.what()));
    }
    err << TerminalText::escaped(failure, TerminalText::LineBreaks::Keep) << Qt::endl;
    QJsonObject backup = JsonReport::backup(false, file, -1, failure);
    if (run.interrupted)
        JsonReport::markInterrupted(backup);
    run.json.insert(QStringLiteral("backup"), backup);
    return false;
}

// --backup FILE before update or import-models; the backup's JSON object goes into backup.
bool backUpFirst(CommandRun& run, QJsonObject& backup)
{
    if (!run.options.backupFile)
        return true;
    const bool backedUp = runBackup(run, *run.options.backupFile, {});
    backup = run.json.value(QStringLiteral("backup")).toObject();
    return backedUp;
}

int runBackupCommand(CommandRun& run)
{
    const bool succeeded = runBackup(run, *run.options.backupFile, BackupOptions{run.options.force});
    // The backup's own object is the whole result here.
    run.json = run.json.value(QStringLiteral("backup")).toObject();
    return succeeded ? kExitDone : kExitFailed;
}

void printUpdateDryRun(const DryRunResult& result, QTextStream& out)
{
    for (const DryRunStep& step : result.steps) {
        out << QStringLiteral("ред %1\t%2").arg(step.line).arg(step.kind);
        if (step.kind == QStringLiteral("data"))
            out << QLatin1Char('\t') << counted(step.rows, QStringLiteral("ред"), QStringLiteral("реда"));
        out << Qt::endl;
    }
    if (result.wouldSucceed) {
        out << QStringLiteral("Актуализацията би преминала УСПЕШНО. Нищо не е променено.") << Qt::endl;
        return;
    }
    out << QStringLiteral("Актуализацията НЯМА да премине. Нищо не е променено.") << Qt::endl;
    if (result.failedLine > 0)
        out << QStringLiteral("Първият неуспешен оператор, ред %1: %2")
                   .arg(result.failedLine)
                   .arg(shortenedStatement(result.failedStatement))
            << Qt::endl;
    out << QStringLiteral("Причина: ")
        << TerminalText::escapedMessage(result.failure)
        << Qt::endl;
}

int runUpdate(CommandRun& run)
{
    const Options& options = run.options;
    const QString script = EmbeddedForm::holderText(QStringLiteral("aMemo"));
    if (options.dryRun) {
        const DryRunResult result = dryRunYearlyUpdate(run.dm, script, templateFoldersOfThisRun());
        run.json = JsonReport::updateDryRun(result);
        if (!options.json)
            printUpdateDryRun(result, run.out);
        return result.wouldSucceed ? kExitDone : kExitFailed;
    }

    QJsonObject backup;
    if (!backUpFirst(run, backup)) {
        run.json = JsonReport::update(UpdateOutcome{}, kBackupFailed, -1);
        run.json.insert(QStringLiteral("backup"), backup);
        if (run.interrupted)
            JsonReport::markInterrupted(run.json);
        return kExitFailed;
    }
    UpdateOutcome outcome;
    Interruption interruption;
    interruption.begin(run.dm.IBD);
    const bool succeeded = runYearlyUpdate(run.dm, run.prompt, script, templateFoldersOfThisRun(), {}, &outcome);
    interruption.endWatch();
    // A stop is never reported as done: what stayed committed is in the details.
    run.interrupted = interruption.happened();
    QString message;
    if (run.interrupted) {
        // The stop may have dropped the connection itself: the work was stopped, the link did not fail.
        outcome.connectionLost = false;
        // The cancelled statement's own text would read as a failure of the update.
        run.prompt.takeOutcome();
        message = kUpdateInterrupted;
        run.err << message << Qt::endl;
    } else {
        message = run.takeOutcome(succeeded);
    }
    if (!succeeded || run.interrupted)
        run.err << TerminalText::escaped(updateFailureDetails(run.dm, outcome), TerminalText::LineBreaks::Keep);
    run.json = JsonReport::update(outcome, message, outcome.lockConflict ? otherConnectionCount(run.dm) : -1);
    if (run.interrupted)
        JsonReport::markInterrupted(run.json);
    if (!backup.isEmpty())
        run.json.insert(QStringLiteral("backup"), backup);
    return succeeded && !run.interrupted ? kExitDone : kExitFailed;
}

int runImportDryRun(CommandRun& run)
{
    const ModelsImportPreview preview = previewCarriedModelsImport(run.dm);
    run.json = JsonReport::importDryRun(preview);
    if (!run.options.json)
        TextReport::importDryRun(preview, run.out);
    return preview.wouldSucceed ? kExitDone : kExitFailed;
}

int runImport(CommandRun& run)
{
    const Options& options = run.options;
    if (options.dryRun)
        return runImportDryRun(run);
    QJsonObject backup;
    if (!backUpFirst(run, backup)) {
        run.json = JsonReport::importModels(ModelsImportReport{}, kBackupFailed, -1, nullptr);
        run.json.insert(QStringLiteral("backup"), backup);
        if (run.interrupted)
            JsonReport::markInterrupted(run.json);
        return kExitFailed;
    }

    RestoreScriptResult kept;
    BeforeImportChanges keepPrevious;
    if (options.keepPrevious) {
        keepPrevious = [&] {
            kept = writeModelsRestoreScript(run.dm.IBD, run.dm.IBT, carriedModelsSet(), *options.keepPrevious,
                                            options.force);
            run.err << QStringLiteral("Предишните редове са запазени в %1 (%2)")
                           .arg(kept.path, counted(kept.bytes, QStringLiteral("байт"), QStringLiteral("байта")))
                    << Qt::endl;
        };
    }
    Interruption interruption;
    const BeforeImportChanges beforeChanges = [&] {
        interruption.begin(run.dm.IBD);
        if (keepPrevious)
            keepPrevious();
        if (interruption.happened())
            throw AppError(kImportInterrupted);
    };
    ModelsImportReport report;
    const bool succeeded = importCarriedStandardModels(run.dm, run.prompt, &report, beforeChanges);
    interruption.endWatch();
    run.interrupted = interruption.happened();
    QString message;
    if (run.interrupted) {
        report.connectionLost = false;
        // The cancelled statement's own text would read as a failure of the import.
        run.prompt.takeOutcome();
        message = kImportInterrupted;
        run.err << message << Qt::endl;
    } else {
        message = run.takeOutcome(succeeded);
    }
    if (report.outcome == ModelsImportReport::Outcome::Failed) {
        // The schema check's own message already says that nothing changed.
        if (report.failedStage == ModelsImportReport::Stage::Preparation)
            run.err << QStringLiteral("Вносът не е започнал: базата не е променена.") << Qt::endl;
        else if (report.failedStage == ModelsImportReport::Stage::Schema)
            run.err << mustFixFirstText(report.mustFixFirst);
        else
            run.err << TerminalText::escaped(importFailureDetails(run.dm, report), TerminalText::LineBreaks::Keep);
    }
    run.json =
        JsonReport::importModels(report, message, report.lockConflict ? otherConnectionCount(run.dm) : -1, &kept);
    if (run.interrupted)
        JsonReport::markInterrupted(run.json);
    if (!backup.isEmpty())
        run.json.insert(QStringLiteral("backup"), backup);
    return succeeded && !run.interrupted ? kExitDone : kExitFailed;
}

int runStatus(CommandRun& run, bool officeRead)
{
    const DatabaseStatus status = readDatabaseStatus(run.dm, officeRead);
    const int exit =
        run.options.exitCode.isEmpty() || status.needsWork(run.options.exitCode == QStringLiteral("models")).isEmpty()
            ? kExitDone
            : kExitFailed;
    if (run.options.json)
        run.json = JsonReport::status(status);
    else
        TextReport::status(status, run.out);
    return exit;
}

int runCommand(CommandRun& run, bool officeRead)
{
    const QString& command = run.options.command;
    if (command == QStringLiteral("update"))
        return runUpdate(run);
    if (command == QStringLiteral("import-models"))
        return runImport(run);
    if (command == QStringLiteral("export-models")) {
        const QString formPath = run.options.formPath.value_or(formSourcePathBesideProgram());
        const bool succeeded = exportStandardModels(run.dm, run.prompt, formPath);
        run.json =
            QJsonObject{{QStringLiteral("command"), run.options.command},
                        {QStringLiteral("outcome"), succeeded ? QStringLiteral("done") : QStringLiteral("failed")},
                        {QStringLiteral("message"), run.takeOutcome(succeeded)},
                        {QStringLiteral("file"), formPath}};
        return succeeded ? kExitDone : kExitFailed;
    }
    if (command == QStringLiteral("backup"))
        return runBackupCommand(run);
    return runStatus(run, officeRead);
}

}  // namespace

int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in, const QString& program)
{
    // What the core tidies up on its own (an interrupted run's unfinished files) is said on standard error.
    setFileNotice([&err](const QString& text) { err << text << Qt::endl; });
    struct ResetNotice
    {
        ~ResetNotice() { setFileNotice({}); }
    } resetNotice;
    // The fleet runs each office through this binary again.
    if (args.value(0) == QStringLiteral("--fleet-office"))
        return runFleetOffice(args.mid(1), out, err);
    CommandLine line;
    try {
        line = parseCommandLine(args);
    } catch (const UsageError& e) {
        return reportUsageError(e, out, err);
    }
    switch (line.action) {
    case CommandLine::Action::Help:
        out << helpText(line.command);
        return kExitDone;
    case CommandLine::Action::Version:
        out << QStringLiteral("selvara-update-cli ") << FileVersionText() << Qt::endl;
        return kExitDone;
    case CommandLine::Action::Run:
        break;
    }
    if (line.command == QStringLiteral("fleet"))
        return runFleet(line.fleet, out, err, program.isEmpty() ? QCoreApplication::applicationFilePath() : program);
    if (line.command == QStringLiteral("log"))
        return runLogCommand(line.log, out, err);

    const Options& options = line.options;
    if (options.command == QStringLiteral("import-models") && !options.yes && !options.dryRun && !in) {
        return reportUsageError({QStringLiteral("import-models asks before it overwrites the models, and there is no "
                                                "terminal to answer on; give --yes to answer Yes."),
                                 options.command, options.json},
                                out, err);
    }

    ConsoleMainView view;
    const QStringList dmArguments = options.database ? QStringList{*options.database} : QStringList{};
    TDM dm(view, dmArguments);
    // Only status shows the office's registration number; every other command spares its query.
    dm.setReadsOfficeIdentity(options.command == QStringLiteral("status"));
    if (options.connectTimeout || options.ioTimeout) {
        Credentials credentials = Credentials::fromEnvironment();
        if (options.connectTimeout)
            credentials.connectTimeout = *options.connectTimeout;
        if (options.ioTimeout)
            credentials.ioTimeout = *options.ioTimeout;
        dm.IBD.setCredentials(credentials);
    }
    DM = &dm;
    struct ResetGlobal
    {
        ~ResetGlobal() { DM = nullptr; }
    } resetGlobal;

    const RunRecord record(RunRecord::Program::Cli);
    QElapsedTimer clock;
    clock.start();
    bool stoppedWhileConnecting = false;
    try {
        // A stop while connecting ends the login at once.
        InterruptCatcher catcher;
        {
            CancelWatch watch(dm.IBD, catcher);
            try {
                dm.IBD.open();
            } catch (const std::exception&) {
                stoppedWhileConnecting = catcher.interrupted();
                throw;
            }
        }
        if (catcher.interrupted()) {
            stoppedWhileConnecting = true;
            dm.IBD.close();
            throw DbError(QStringLiteral("operation was cancelled"));
        }
    } catch (const std::exception& e) {
        // No connection: the result and the record say why, and how long the attempt took.
        const auto notConnected = [&](const QString& outcome, const QString& text, int exitStatus) {
            QJsonObject json = JsonReport::notStarted(options.command, outcome, text);
            json.insert(QStringLiteral("exit"), exitStatus);
            json.insert(QStringLiteral("database"), dm.IBD.databaseName());
            const double waited = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            json.insert(QStringLiteral("connectSeconds"), waited);
            json.insert(QStringLiteral("seconds"), waited);
            if (options.json)
                JsonReport::print(out, json);
            recordRun(record, json, err);
            return exitStatus;
        };
        if (stoppedWhileConnecting) {
            const QString text = QStringLiteral("Прекъснато при свързване с базата данни: нищо не е променено.");
            err << text << Qt::endl;
            return notConnected(QStringLiteral("interrupted"), text, kExitFailed);
        }
        err << QStringLiteral("Няма връзка с базата данни ") << dm.IBD.databaseName() << QStringLiteral(":\n")
            << TerminalText::escapedMessage(QString::fromUtf8(e.what())) << Qt::endl;
        return notConnected(QStringLiteral("no-connection"),
                            ConsolePrompt::forTerminal(QString::fromUtf8(e.what())), kExitNoConnection);
    }
    const double connectSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    clock.restart();

    ConsolePrompt prompt(err, in, options.yes);
    CommandRun run{dm, prompt, options, out, err, {}};
    int status = kExitFailed;
    try {
        status = runCommand(run, view.connected2DB());
    } catch (const std::exception& e) {
        const QString message = ConsolePrompt::forTerminal(QString::fromUtf8(e.what()));
        run.takeOutcome(false);
        prompt.error(message);
        run.json = QJsonObject{{QStringLiteral("command"), options.command},
                               {QStringLiteral("outcome"), QStringLiteral("failed")},
                               {QStringLiteral("message"), message}};
        status = kExitFailed;
    }
    run.json.insert(QStringLiteral("exit"), status);
    run.json.insert(QStringLiteral("database"), dm.IBD.databaseName());
    run.json.insert(QStringLiteral("connectSeconds"), connectSeconds);
    run.json.insert(QStringLiteral("seconds"), static_cast<double>(clock.nsecsElapsed()) / 1e9);
    if (options.json)
        JsonReport::print(out, run.json);
    // status only reads: it is recorded only when it cannot connect.
    if (options.command != QStringLiteral("status"))
        recordRun(record, run.json, err);
    return status;
}
