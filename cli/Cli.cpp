#include "cli/Cli.h"

#include "cli/Arguments.h"
#include "cli/CancelWatch.h"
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

QString usage()
{
    return QStringLiteral(
        "Usage: selvara-update-cli [--database CONNSTR] COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  status [--exit-code[=models]]\n"
        "                         database, office registration number, version stamps, the 2026 update (applied,\n"
        "                         applied in part or not) with its report templates, and the standard models\n"
        "                         against the set the tool carries; reads only\n"
        "                         --exit-code: exit 1 unless the update is applied whole; =models: also when the\n"
        "                         standard models differ from the set\n"
        "  update [--backup FILE] [--dry-run]\n"
        "                         the \"2026\" update: the update script, then the report templates AZ.fr3 and\n"
        "                         BNB27.fr3 from the current folder or beside the program\n"
        "                         --dry-run: run it all in one transaction, report each statement, undo everything\n"
        "  import-models [--yes] [--backup FILE] [--keep-previous FILE [--force]] [--dry-run]\n"
        "                         overwrite the office's standard models with the set the tool carries; asks first\n"
        "                         (No by default); --yes answers Yes\n"
        "                         --keep-previous FILE: first write an SQL script that puts back every row the\n"
        "                         import overwrites or inserts (isql-fb -bail -i FILE DATABASE); an existing FILE\n"
        "                         is replaced only with --force\n"
        "                         --dry-run: what the import would insert and overwrite; changes nothing\n"
        "  export-models [--form FILE]\n"
        "                         developers: write the standard models of the database into the form file\n"
        "                         (default: Main.form beside the program); the database is only read\n"
        "  backup FILE [--force] [--on-server]\n"
        "                         a backup of the database that gbak restores, written into FILE on this machine\n"
        "                         (the server sends it); an existing FILE is replaced only with --force.\n"
        "                         --on-server: the server writes FILE itself, a path on the server's machine.\n"
        "                         --backup FILE [--on-server] makes update and import-models back up first.\n"
        "  log [--last N] [--json]\n"
        "                         the last N runs from the record of runs (default 20)\n"
        "  fleet LIST COMMAND [OPTIONS]\n"
        "                         COMMAND on every database of the list file LIST, several at once; see\n"
        "                         selvara-update-cli fleet --help\n"
        "\n"
        "Options:\n"
        "  --connect-timeout SECONDS\n"
        "                         how long to wait for a server that does not answer (default 15, or\n"
        "                         SELVARA_CONNECT_TIMEOUT)\n"
        "  --database CONNSTR     the database (server:path, a local path or an alias); default:\n"
        "                         127.0.0.1:<current folder>/SELVARA.FDB\n"
        "  --json                 status, update, import-models, backup: the result as one JSON object on stdout\n"
        "  --quiet                only the results and errors: no progress on standard error\n"
        "  --help                 this text\n"
        "  --version              the program's version\n"
        "\n"
        "The login comes from ISC_USER (default sysdba) and ISC_PASSWORD (default masterkey).\n"
        "update, import-models, export-models, backup and a failed connection are recorded in\n"
        "$XDG_STATE_HOME/selvara-update/runs.jsonl (default ~/.local/state); SELVARA_RUN_LOG=0 turns that off,\n"
        "SELVARA_RUN_LOG=FILE names another file.\n"
        "Exit status: 0 done, 1 the operation failed, 2 usage error, 3 cannot connect.\n");
}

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

struct Options
{
    std::optional<QString> database;
    std::optional<int> connectTimeout;
    QString command;
    std::optional<QString> formPath;
    std::optional<QString> backupFile;
    std::optional<QString> keepPrevious;
    bool yes = false;
    bool json = false;
    bool dryRun = false;
    bool force = false;
    bool onServer = false;
    // Only results and errors: no progress.
    bool quiet = false;
    // status --exit-code: none, "update" or "models".
    QString exitCode;
};

// What each command accepts beside the global options.
Options parseArguments(const QStringList& args)
{
    Options options;

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const QString& command = options.command;
        if (isOption(arg, QStringLiteral("--database"))) {
            options.database = optionValue(args, i, QStringLiteral("--database"));
        } else if (isOption(arg, QStringLiteral("--connect-timeout"))) {
            bool isNumber = false;
            const int seconds = optionValue(args, i, QStringLiteral("--connect-timeout")).toInt(&isNumber);
            if (!isNumber || seconds <= 0)
                throw UsageError{QStringLiteral("--connect-timeout needs a number of seconds above 0")};
            options.connectTimeout = seconds;
        } else if (command == QStringLiteral("export-models") && isOption(arg, QStringLiteral("--form"))) {
            options.formPath = optionValue(args, i, QStringLiteral("--form"));
        } else if ((command == QStringLiteral("update") || command == QStringLiteral("import-models"))
                   && isOption(arg, QStringLiteral("--backup"))) {
            options.backupFile = optionValue(args, i, QStringLiteral("--backup"));
        } else if (command == QStringLiteral("import-models") && arg == QStringLiteral("--yes")) {
            options.yes = true;
        } else if ((command == QStringLiteral("update") || command == QStringLiteral("import-models"))
                   && arg == QStringLiteral("--dry-run")) {
            options.dryRun = true;
        } else if ((command == QStringLiteral("update") || command == QStringLiteral("import-models")
                    || command == QStringLiteral("backup"))
                   && arg == QStringLiteral("--on-server")) {
            options.onServer = true;
        } else if (command == QStringLiteral("import-models") && isOption(arg, QStringLiteral("--keep-previous"))) {
            options.keepPrevious = optionValue(args, i, QStringLiteral("--keep-previous"));
        } else if (command == QStringLiteral("status") && arg.startsWith(QStringLiteral("--exit-code"))) {
            const QString value = arg.mid(QStringLiteral("--exit-code").size());
            if (value.isEmpty() || value == QStringLiteral("=update"))
                options.exitCode = QStringLiteral("update");
            else if (value == QStringLiteral("=models"))
                options.exitCode = QStringLiteral("models");
            else
                throw UsageError{QStringLiteral("--exit-code takes update or models: ") + arg};
        } else if (arg == QStringLiteral("--quiet")) {
            options.quiet = true;
        } else if (arg == QStringLiteral("--json") && command != QStringLiteral("export-models")) {
            options.json = true;
        } else if ((command == QStringLiteral("backup") || command == QStringLiteral("import-models"))
                   && arg == QStringLiteral("--force")) {
            options.force = true;
        } else if (command == QStringLiteral("backup") && !arg.startsWith(QLatin1Char('-')) && !options.backupFile) {
            options.backupFile = arg;
        } else if (command.isEmpty() && !arg.startsWith(QLatin1Char('-'))) {
            const QStringList known{QStringLiteral("status"), QStringLiteral("update"), QStringLiteral("import-models"),
                                    QStringLiteral("export-models"), QStringLiteral("backup")};
            if (!known.contains(arg))
                throw UsageError{QStringLiteral("Unknown command: ") + arg};
            options.command = arg;
        } else {
            throw UsageError{(arg.startsWith(QLatin1Char('-')) ? QStringLiteral("Unknown option: ")
                                                               : QStringLiteral("Unexpected argument: "))
                             + arg};
        }
    }
    if (options.command.isEmpty())
        throw UsageError{QStringLiteral("No command given")};
    if (options.command == QStringLiteral("backup") && !options.backupFile)
        throw UsageError{QStringLiteral("backup needs the file to write")};
    if (options.onServer && !options.backupFile)
        throw UsageError{QStringLiteral("--on-server says where --backup FILE is written; it needs --backup")};
    if (options.dryRun && options.backupFile)
        throw UsageError{QStringLiteral("--dry-run changes nothing; it takes no --backup")};
    if (options.dryRun && options.keepPrevious)
        throw UsageError{QStringLiteral("--dry-run changes nothing; it takes no --keep-previous")};
    if (options.command == QStringLiteral("import-models") && options.force && !options.keepPrevious)
        throw UsageError{QStringLiteral("--force replaces the file of --keep-previous; give that too")};
    return options;
}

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
            (succeeded ? out : err) << TerminalText::escaped(outcome, TerminalText::LineBreaks::Keep) << Qt::endl;
        return outcome;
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

private:
    qint64 m_estimate;
    int m_lastTenth = 0;
    QElapsedTimer m_clock;
};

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
    // The database's pages stand for the backup's size: a backup holds no index pages and no free space, so the
    // estimate runs high and the last step is the jump to done.
    qint64 estimate = -1;
    if (!quiet && !run.options.onServer) {
        try {
            estimate = dm.IBD.allocatedBytes();
        } catch (const std::exception&) {
        }
    }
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
                            err << QStringLiteral("  ... %1 реда от архивирането").arg(lines) << Qt::endl;
                            sinceLastLine.restart();
                        }
                    },
                    [&catcher] { return catcher.interrupted(); })
                : streamBackup(
                    dm.IBD.databaseName(), credentials, file, backupOptions,
                    [&](qint64 bytes) {
                        if (quiet)
                            return;
                        const BackupProgress::Step step = backupProgress.at(bytes);
                        if (progress.terminal() || step.newTenth)
                            progress.show(step.text, step.newTenth);
                    },
                    [&catcher] { return catcher.interrupted(); });
        progress.finish();
        QString written = QStringLiteral("Архивът е записан: ") + result.file;
        if (result.bytes >= 0)
            written += QStringLiteral(" (%1 байта)").arg(result.bytes);
        run.json.insert(QStringLiteral("backup"), JsonReport::backup(true, result.file, result.bytes, written));
        if (!run.options.json)
            run.out << written << Qt::endl;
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
            out << QStringLiteral("\t%1 реда").arg(step.rows);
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
        << TerminalText::escaped(ConsolePrompt::forTerminal(result.failure), TerminalText::LineBreaks::Keep)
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
    run.interrupted = !succeeded && interruption.happened();
    QString message;
    if (run.interrupted) {
        // The cancelled statement's own text would read as a failure of the update.
        run.prompt.takeOutcome();
        message = kUpdateInterrupted;
        run.err << message << Qt::endl;
    } else {
        message = run.takeOutcome(succeeded);
    }
    if (!succeeded)
        run.err << TerminalText::escaped(updateFailureDetails(run.dm, outcome), TerminalText::LineBreaks::Keep);
    run.json = JsonReport::update(outcome, message, outcome.lockConflict ? otherConnectionCount(run.dm) : -1);
    if (run.interrupted)
        JsonReport::markInterrupted(run.json);
    if (!backup.isEmpty())
        run.json.insert(QStringLiteral("backup"), backup);
    return succeeded ? kExitDone : kExitFailed;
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
            run.err << QStringLiteral("Предишните редове са запазени в %1 (%2 байта)").arg(kept.path).arg(kept.bytes)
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
    run.interrupted = !succeeded && interruption.happened();
    QString message;
    if (run.interrupted) {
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
    return succeeded ? kExitDone : kExitFailed;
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

int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in)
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
    if (args.value(0) == QStringLiteral("fleet")) {
        if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
            out << fleetUsage();
            return kExitDone;
        }
        return runFleet(args.mid(1), out, err, QCoreApplication::applicationFilePath());
    }
    if (args.value(0) == QStringLiteral("log"))
        return runLogCommand(args.mid(1), out, err);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        out << usage();
        return kExitDone;
    }
    if (args.contains(QStringLiteral("--version"))) {
        out << QStringLiteral("selvara-update-cli ") << FileVersionText() << Qt::endl;
        return kExitDone;
    }

    Options options;
    try {
        options = parseArguments(args);
    } catch (const UsageError& e) {
        err << e.text << QStringLiteral("\n\n") << usage();
        return kExitUsage;
    }
    if (options.command == QStringLiteral("import-models") && !options.yes && !options.dryRun && !in) {
        err << QStringLiteral("import-models asks before it overwrites the models, and there is no terminal to "
                              "answer on; give --yes to answer Yes.")
            << Qt::endl;
        return kExitUsage;
    }

    ConsoleMainView view;
    const QStringList dmArguments = options.database ? QStringList{*options.database} : QStringList{};
    TDM dm(view, dmArguments);
    if (options.connectTimeout) {
        Credentials credentials = Credentials::fromEnvironment();
        credentials.connectTimeout = *options.connectTimeout;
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
    try {
        dm.IBD.open();
    } catch (const std::exception& e) {
        const QString text = ConsolePrompt::forTerminal(QString::fromUtf8(e.what()));
        err << QStringLiteral("Няма връзка с базата данни ") << dm.IBD.databaseName() << QStringLiteral(":\n")
            << TerminalText::escaped(text, TerminalText::LineBreaks::Keep) << Qt::endl;
        QJsonObject json = JsonReport::notStarted(options.command, QStringLiteral("no-connection"), text);
        json.insert(QStringLiteral("database"), dm.IBD.databaseName());
        const double waited = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        json.insert(QStringLiteral("connectSeconds"), waited);
        json.insert(QStringLiteral("seconds"), waited);
        if (options.json)
            JsonReport::print(out, json);
        recordRun(record, json, kExitNoConnection, err);
        return kExitNoConnection;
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
        recordRun(record, run.json, status, err);
    return status;
}
