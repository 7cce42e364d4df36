#include "cli/FleetOffice.h"

#include "cli/CancelWatch.h"
#include "cli/Cli.h"
#include "cli/ConsolePrompt.h"
#include "cli/FailureDetails.h"
#include "cli/FleetScheduler.h"
#include "cli/InterruptCatcher.h"
#include "cli/JsonReport.h"
#include "cli/OfficeResult.h"
#include "cli/RunLog.h"
#include "data/DatabaseBackup.h"
#include "data/MainView.h"
#include "data/Prompt.h"
#include "data/TDM.h"
#include "models/ModelsImport.h"
#include "update/DatabaseStatus.h"
#include "update/YearlyUpdate.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

class QuietMainView : public MainView
{
public:
    QString caption() const override { return {}; }
    void setCaption(const QString&) override {}
    void setStatusText(int, const QString&) override {}
    void setOperationMenusVisible(bool) override {}
    bool connected2DB() const override { return m_connected; }
    void setConnected2DB(bool connected) override { m_connected = connected; }

private:
    bool m_connected = false;
};

// Keeps the operation's message for the result; there is nobody to ask, every question is answered Yes (the
// fleet demands --yes for import-models before it starts an office).
class RecordingPrompt : public Prompt
{
public:
    void message(const QString& text) override { last = text; }
    void info(const QString& text) override { last = text; }
    void error(const QString& text) override { last = text; }
    bool confirm(const QString&) override { return true; }

    QString last;
};

QString readStamp(TDM& dm)
{
    if (!dm.IBT.active())
        dm.IBT.start();
    dm.IBSQL.close();
    dm.IBSQL.setSql(QStringLiteral("select DB_VERSION from OPTIONS"));
    dm.IBSQL.execute();
    QStringList stamps;
    while (!dm.IBSQL.eof()) {
        const Field stamp = dm.IBSQL.field(0);
        stamps << (stamp.isNull() ? QStringLiteral("NULL") : stamp.asString());
        dm.IBSQL.next();
    }
    dm.IBSQL.close();
    return stamps.join(QStringLiteral(", "));
}

QString stampOrEmpty(TDM& dm)
{
    try {
        return readStamp(dm);
    } catch (const std::exception&) {
        return {};
    }
}

QString oneLine(const QString& text)
{
    return ConsolePrompt::forTerminal(text).trimmed();
}

// Says the server's own name of the attached file to the fleet, and waits for its answer: "run", or "same LABEL"
// when an office that runs now has that file. True for "run"; otherwise the result says why the office did not run.
bool fleetLetsRun(TDM& dm, OfficeResult& result, QTextStream& err)
{
    AttachedFile attached;
    try {
        attached = dm.IBD.attachedFile();
    } catch (const std::exception&) {
        // A server that does not say leaves only the list's own check.
    }
    const QJsonObject said{{QStringLiteral("site"), attached.site},
                           {QStringLiteral("file"), attached.file},
                           {QStringLiteral("fileId"), QString::fromLatin1(dm.IBD.fileId())}};
    err << QString::fromLatin1(kOfficeSaysPrefix)
        << QString::fromUtf8(QJsonDocument(said).toJson(QJsonDocument::Compact)) << Qt::endl;
    QFile input;
    QByteArray answer;
    if (input.open(stdin, QIODevice::ReadOnly))
        answer = input.readLine().trimmed();
    if (answer == "run")
        return true;
    if (answer.startsWith("same ")) {
        result.outcome = OfficeResult::Outcome::Failed;
        result.message = QStringLiteral("same database as office %1").arg(QString::fromUtf8(answer.mid(5)));
    } else {
        // The fleet stopped the office (its time, a second Ctrl-C) or is gone.
        result.outcome = OfficeResult::Outcome::Interrupted;
        result.message = QStringLiteral("stopped before its work began");
    }
    result.details = JsonReport::notStarted(result.command, outcomeName(result.outcome), result.message);
    result.details.insert(QStringLiteral("exit"), result.exitStatus());
    return false;
}

// Said beside the failure when the connection broke during a COMMIT: the office's database has to be looked at.
const QString kCommitOutcomeUnknown = QStringLiteral(" (резултатът от последния COMMIT е неизвестен; вижте status)");

// exitCode: status --exit-code's value ("update" or "models"), empty without it.
void runCommand(TDM& dm, OfficeResult& result, bool officeRead, const QString& exitCode)
{
    if (result.command == QStringLiteral("update")) {
        RecordingPrompt prompt;
        UpdateOutcome outcome;
        runYearlyUpdate(dm, prompt, {}, &outcome);
        result.outcome = outcome.succeeded ? OfficeResult::Outcome::Done : OfficeResult::Outcome::Failed;
        result.message = oneLine(outcome.succeeded ? prompt.last : outcome.message);
        if (outcome.commitOutcomeUnknown)
            result.message += kCommitOutcomeUnknown;
        result.failedLine = outcome.failedLine;
        result.failedStatement = outcome.failedStatement;
        result.committedSections = outcome.committedSections;
        result.lockConflict = outcome.lockConflict;
        result.details =
            JsonReport::update(outcome, result.message, outcome.lockConflict ? otherConnectionCount(dm) : -1);
    } else if (result.command == QStringLiteral("import-models")) {
        RecordingPrompt prompt;
        ModelsImportReport report;
        const bool imported = importCarriedStandardModels(dm, prompt, &report);
        result.outcome = imported ? OfficeResult::Outcome::Done : OfficeResult::Outcome::Failed;
        result.message = oneLine(imported || report.errorText.isEmpty() ? prompt.last : report.errorText);
        if (report.commitOutcomeUnknown)
            result.message += kCommitOutcomeUnknown;
        result.failedLine = report.scriptLine;
        result.failedStatement = report.statementText;
        result.lockConflict = report.lockConflict;
        result.details = JsonReport::importModels(report, result.message,
                                                  report.lockConflict ? otherConnectionCount(dm) : -1, nullptr);
    } else if (result.command == QStringLiteral("status")) {
        const DatabaseStatus status = readDatabaseStatus(dm, officeRead);
        // The status reads the stamps itself; they are the office's stamps before and after, as it changes nothing.
        result.stampBefore = status.versionStamps.join(QStringLiteral(", "));
        result.stampAfter = result.stampBefore;
        result.outcome = OfficeResult::Outcome::Done;
        result.details = JsonReport::status(status);
        const bool needsWork = !exitCode.isEmpty() && !status.needsWork(exitCode == QStringLiteral("models")).isEmpty();
        result.details.insert(QStringLiteral("exit"), needsWork ? kExitFailed : kExitDone);
    } else {
        result.outcome = OfficeResult::Outcome::Done;
    }
}

}  // namespace

int runFleetOffice(const QStringList& args, QTextStream& out, QTextStream& err)
{
    const RunRecord record(RunRecord::Program::Cli);
    QElapsedTimer clock;
    clock.start();
    OfficeResult result;
    QString backupFile;
    QString exitCode;
    Credentials credentials = Credentials::fromEnvironment();
    bool awaitStart = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QStringLiteral("--await-start"))
            awaitStart = true;
        else if (arg.startsWith(QStringLiteral("--exit-code=")))
            exitCode = arg.section(QLatin1Char('='), 1);
        else if (arg == QStringLiteral("--database") && i + 1 < args.size())
            result.database = args.at(++i);
        else if (arg == QStringLiteral("--backup") && i + 1 < args.size())
            backupFile = args.at(++i);
        else if (arg == QStringLiteral("--connect-timeout") && i + 1 < args.size())
            credentials.connectTimeout = args.at(++i).toInt();
        else if (arg == QStringLiteral("--io-timeout") && i + 1 < args.size())
            credentials.ioTimeout = args.at(++i).toInt();
        else if (!arg.startsWith(QLatin1Char('-')) && result.command.isEmpty())
            result.command = arg;
    }
    const QStringList commands{QStringLiteral("status"), QStringLiteral("update"), QStringLiteral("import-models"),
                               QStringLiteral("backup")};
    if (result.database.isEmpty() || !commands.contains(result.command)) {
        err << QStringLiteral("--fleet-office needs --database and one of: ") << commands.join(QStringLiteral(", "))
            << Qt::endl;
        return kExitUsage;
    }

    // For the whole run: the fleet's second Ctrl-C arrives as SIGINT and must not end the process mid-work.
    // Its stops come from the fleet, one for each reason (Ctrl-C, the time limit); none ends the process before its
    // result is written.
    InterruptCatcher catcher(InterruptCatcher::Second::Counts);

    QuietMainView view;
    TDM dm(view, {result.database});
    dm.IBD.setCredentials(credentials);
    auto finish = [&] {
        // A stopped office is never done: what it committed is in its result.
        if (catcher.interrupted()) {
            result.outcome = OfficeResult::Outcome::Interrupted;
            if (result.command == QStringLiteral("update") && result.committedSections < 0)
                result.committedSections = 0;
        }
        result.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        const QJsonObject json = result.toJson();
        out << QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) << Qt::endl;
        recordRun(record, json, err);
        return result.exitStatus();
    };

    try {
        CancelWatch watch(dm.IBD, catcher);
        dm.IBD.open();
    } catch (const std::exception& e) {
        result.outcome = OfficeResult::Outcome::NoConnection;
        result.message = oneLine(QString::fromUtf8(e.what()));
        result.details = JsonReport::notStarted(result.command, QStringLiteral("no-connection"), result.message);
        result.details.insert(QStringLiteral("connectSeconds"), static_cast<double>(clock.nsecsElapsed()) / 1e9);
        return finish();
    }
    if (awaitStart && !fleetLetsRun(dm, result, err))
        return finish();
    result.registration = dm.registrationNumber();
    // status reads the stamps with its own work: no read of them besides.
    const bool stampsFromStatus = result.command == QStringLiteral("status");
    if (!stampsFromStatus)
        result.stampBefore = stampOrEmpty(dm);
    if (catcher.interrupted())
        return finish();

    QJsonObject backupReport;
    if (!backupFile.isEmpty()) {
        QElapsedTimer backupClock;
        backupClock.start();
        try {
            // Another run may have taken the name in the same second: the backup then takes the next free one.
            BackupOptions options;
            options.numbered = true;
            options.attached = &dm.IBD;
            const BackupResult backup = streamBackup(result.database, credentials, backupFile, options, {},
                                                     [&catcher] { return catcher.interrupted(); });
            result.backupFile = backup.file;
            backupReport = JsonReport::backup(backup, QString());
        } catch (const std::exception& e) {
            result.outcome = OfficeResult::Outcome::Failed;
            result.message = QStringLiteral("backup %1: %2").arg(backupFile, oneLine(QString::fromUtf8(e.what())));
            result.details = JsonReport::backup(false, backupFile, -1, result.message);
            if (result.command != QStringLiteral("backup")) {
                result.details = QJsonObject{{QStringLiteral("command"), result.command},
                                             {QStringLiteral("backup"), result.details}};
            }
            result.stampAfter = result.stampBefore;
            return finish();
        }
        result.backupSeconds = static_cast<double>(backupClock.nsecsElapsed()) / 1e9;
    }

    try {
        CancelWatch watch(dm.IBD, catcher);
        runCommand(dm, result, view.connected2DB(), exitCode);
    } catch (const std::exception& e) {
        result.outcome = OfficeResult::Outcome::Failed;
        result.message = oneLine(QString::fromUtf8(e.what()));
    }
    if (result.command == QStringLiteral("backup"))
        result.details = backupReport;
    else if (!backupReport.isEmpty())
        result.details.insert(QStringLiteral("backup"), backupReport);
    // Over a slow link every read costs a round trip; status and backup change no stamp.
    if (!stampsFromStatus)
        result.stampAfter =
            result.command == QStringLiteral("update") || result.command == QStringLiteral("import-models")
                ? stampOrEmpty(dm)
                : result.stampBefore;
    return finish();
}
