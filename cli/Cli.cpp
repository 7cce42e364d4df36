#include "cli/Cli.h"

#include "cli/ConsolePrompt.h"
#include "cli/FailureDetails.h"
#include "cli/Fleet.h"
#include "cli/FleetOffice.h"
#include "cli/InterruptCatcher.h"
#include "data/DatabaseBackup.h"
#include "data/DbError.h"
#include "data/MainView.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/Version.h"
#include "models/EmbeddedForm.h"
#include "models/ModelsExport.h"
#include "models/ModelsImport.h"
#include "update/AppliedMark.h"
#include "update/DryRun.h"
#include "update/YearlyUpdate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <optional>

namespace {

const QString kTitle = QStringLiteral("СЕЛВАРА Актуализация");

QString usage()
{
    return QStringLiteral(
        "Usage: selvara-update-cli [--database CONNSTR] COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  status                 database, office registration number, version stamps, 2026 update applied or not\n"
        "  update [--backup FILE] [--dry-run]\n"
        "                         the \"2026\" update: the update script, then the report templates AZ.fr3 and\n"
        "                         BNB27.fr3 from the current folder or beside the program\n"
        "                         --dry-run: run it all in one transaction, report each statement, undo everything\n"
        "  import-models [--yes] [--backup FILE]\n"
        "                         overwrite the office's standard models with the set the tool carries; asks first\n"
        "                         (No by default); --yes answers Yes\n"
        "  export-models [--form FILE]\n"
        "                         developers: write the standard models of the database into the form file\n"
        "                         (default: Main.form beside the program); the database is only read\n"
        "  backup FILE [--force] [--on-server]\n"
        "                         a backup of the database that gbak restores, written into FILE on this machine\n"
        "                         (the server sends it); an existing FILE is replaced only with --force.\n"
        "                         --on-server: the server writes FILE itself, a path on the server's machine.\n"
        "                         --backup FILE [--on-server] makes update and import-models back up first.\n"
        "  fleet LIST COMMAND [OPTIONS]\n"
        "                         COMMAND on every database of the list file LIST, several at once; see\n"
        "                         selvara-update-cli fleet --help\n"
        "\n"
        "Options:\n"
        "  --database CONNSTR     the database (server:path, a local path or an alias); default:\n"
        "                         127.0.0.1:<current folder>/SELVARA.FDB\n"
        "  --help                 this text\n"
        "  --version              the program's version\n"
        "\n"
        "The login comes from ISC_USER (default sysdba) and ISC_PASSWORD (default masterkey).\n"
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
    QString command;
    std::optional<QString> formPath;
    std::optional<QString> backupFile;
    bool yes = false;
    bool dryRun = false;
    bool force = false;
    bool onServer = false;
};

struct UsageError
{
    QString text;
};

// What each command accepts beside the global options.
Options parseArguments(const QStringList& args)
{
    Options options;
    auto valueOf = [&args](qsizetype& i, const QString& option) {
        const QString& arg = args.at(i);
        if (arg.startsWith(option + QLatin1Char('=')))
            return arg.mid(option.size() + 1);
        if (i + 1 >= args.size())
            throw UsageError{option + QStringLiteral(" needs a value")};
        return args.at(++i);
    };
    auto is = [](const QString& arg, const QString& option) {
        return arg == option || arg.startsWith(option + QLatin1Char('='));
    };

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const QString& command = options.command;
        if (is(arg, QStringLiteral("--database"))) {
            options.database = valueOf(i, QStringLiteral("--database"));
        } else if (command == QStringLiteral("export-models") && is(arg, QStringLiteral("--form"))) {
            options.formPath = valueOf(i, QStringLiteral("--form"));
        } else if ((command == QStringLiteral("update") || command == QStringLiteral("import-models"))
                   && is(arg, QStringLiteral("--backup"))) {
            options.backupFile = valueOf(i, QStringLiteral("--backup"));
        } else if (command == QStringLiteral("import-models") && arg == QStringLiteral("--yes")) {
            options.yes = true;
        } else if (command == QStringLiteral("update") && arg == QStringLiteral("--dry-run")) {
            options.dryRun = true;
        } else if ((command == QStringLiteral("update") || command == QStringLiteral("import-models")
                    || command == QStringLiteral("backup"))
                   && arg == QStringLiteral("--on-server")) {
            options.onServer = true;
        } else if (command == QStringLiteral("backup") && arg == QStringLiteral("--force")) {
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
    return options;
}

int printStatus(TDM& dm, ConsoleMainView& view, QTextStream& out)
{
    out << QStringLiteral("База данни: ") << dm.IBD.databaseName() << Qt::endl;
    if (view.connected2DB())
        out << QStringLiteral("Рег.№: ") << dm.registrationNumber() << Qt::endl;
    else
        out << QStringLiteral("Рег.№: (таблицата FIRMA не може да бъде прочетена)") << Qt::endl;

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
    out << QStringLiteral("Версия на базата: ")
        << (stamps.isEmpty() ? QStringLiteral("(няма)") : stamps.join(QStringLiteral(", "))) << Qt::endl;
    const bool applied = isUpdateApplied(dm);
    out << QStringLiteral("Актуализация \"2026\": ")
        << (applied ? QStringLiteral("приложена") : QStringLiteral("не е приложена")) << Qt::endl;
    return kExitDone;
}

// The operation's own message belongs with its outcome: a result on stdout, a failure on stderr.
void printOutcome(ConsolePrompt& prompt, bool succeeded, QTextStream& out, QTextStream& err)
{
    const QString outcome = prompt.takeOutcome();
    if (!outcome.isEmpty())
        (succeeded ? out : err) << outcome << Qt::endl;
}

bool runBackup(TDM& dm, const QString& file, const BackupOptions& options, bool onServer, QTextStream& out,
               QTextStream& err)
{
    // Ctrl-C cancels a running backup instead of ending the process, so that no partial file is left behind.
    InterruptCatcher catcher;
    int lines = 0;
    QElapsedTimer sinceLastLine;
    sinceLastLine.start();
    err << QStringLiteral("Архивиране на ") << dm.IBD.databaseName() << QStringLiteral(" в ") << file << Qt::endl;
    try {
        const BackupResult result =
            onServer ? backupDatabase(
                dm.IBD.databaseName(), Credentials::fromEnvironment(), file, options,
                [&](const QString&) {
                    // One line a second at most: the service reports every table and index it writes.
                    ++lines;
                    if (sinceLastLine.elapsed() >= 1000) {
                        err << QStringLiteral("  ... %1 реда от архивирането").arg(lines) << Qt::endl;
                        sinceLastLine.restart();
                    }
                },
                [&catcher] { return catcher.interrupted(); })
                     : streamBackup(
                         dm.IBD.databaseName(), Credentials::fromEnvironment(), file, options,
                         [&](qint64 bytes) {
                             if (sinceLastLine.elapsed() >= 1000) {
                                 err << QStringLiteral("  ... %1 MB от архива").arg(bytes / 1e6, 0, 'f', 1) << Qt::endl;
                                 sinceLastLine.restart();
                             }
                         },
                         [&catcher] { return catcher.interrupted(); });
        out << QStringLiteral("Архивът е записан: ") << result.file;
        if (result.bytes >= 0)
            out << QStringLiteral(" (%1 байта)").arg(result.bytes);
        out << Qt::endl;
        return true;
    } catch (const BackupCancelled& e) {
        err << QStringLiteral("Архивирането е прекъснато: ") << e.text() << Qt::endl;
    } catch (const std::exception& e) {
        err << QStringLiteral("НЕУСПЕШНО архивиране") << Qt::endl
            << ConsolePrompt::forTerminal(QString::fromUtf8(e.what())) << Qt::endl;
    }
    return false;
}

int runUpdate(TDM& dm, ConsolePrompt& prompt, const Options& options, QTextStream& out, QTextStream& err)
{
    const QString script = EmbeddedForm::holderText(QStringLiteral("aMemo"));
    if (options.dryRun) {
        const DryRunResult result = dryRunYearlyUpdate(dm, script, templateFoldersOfThisRun());
        for (const DryRunStep& step : result.steps) {
            out << QStringLiteral("ред %1\t%2").arg(step.line).arg(step.kind);
            if (step.kind == QStringLiteral("data"))
                out << QStringLiteral("\t%1 реда").arg(step.rows);
            out << Qt::endl;
        }
        if (result.wouldSucceed) {
            out << QStringLiteral("Актуализацията би преминала УСПЕШНО. Нищо не е променено.") << Qt::endl;
            return kExitDone;
        }
        out << QStringLiteral("Актуализацията НЯМА да премине. Нищо не е променено.") << Qt::endl;
        if (result.failedLine > 0)
            out << QStringLiteral("Първият неуспешен оператор, ред %1: %2")
                       .arg(result.failedLine)
                       .arg(shortenedStatement(result.failedStatement))
                << Qt::endl;
        out << QStringLiteral("Причина: ") << ConsolePrompt::forTerminal(result.failure) << Qt::endl;
        return kExitFailed;
    }

    if (options.backupFile && !runBackup(dm, *options.backupFile, {}, options.onServer, out, err))
        return kExitFailed;
    UpdateOutcome outcome;
    const bool succeeded = runYearlyUpdate(dm, prompt, script, templateFoldersOfThisRun(), {}, &outcome);
    printOutcome(prompt, succeeded, out, err);
    if (succeeded)
        return kExitDone;
    err << updateFailureDetails(dm, outcome);
    return kExitFailed;
}

int runImport(TDM& dm, ConsolePrompt& prompt, const Options& options, QTextStream& out, QTextStream& err)
{
    if (options.backupFile && !runBackup(dm, *options.backupFile, {}, options.onServer, out, err))
        return kExitFailed;
    ModelsImportReport report;
    const bool succeeded = importCarriedStandardModels(dm, prompt, &report);
    printOutcome(prompt, succeeded, out, err);
    if (succeeded)
        return kExitDone;
    if (report.outcome == ModelsImportReport::Outcome::Failed)
        err << importFailureDetails(dm, report);
    return kExitFailed;
}

}  // namespace

int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in)
{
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
    if (options.command == QStringLiteral("import-models") && !options.yes && !in) {
        err << QStringLiteral("import-models asks before it overwrites the models, and there is no terminal to "
                              "answer on; give --yes to answer Yes.")
            << Qt::endl;
        return kExitUsage;
    }

    ConsoleMainView view;
    const QStringList dmArguments = options.database ? QStringList{*options.database} : QStringList{};
    TDM dm(view, dmArguments);
    DM = &dm;
    struct ResetGlobal
    {
        ~ResetGlobal() { DM = nullptr; }
    } resetGlobal;

    try {
        dm.IBD.open();
    } catch (const std::exception& e) {
        err << QStringLiteral("Няма връзка с базата данни ") << dm.IBD.databaseName() << QStringLiteral(":\n")
            << ConsolePrompt::forTerminal(QString::fromUtf8(e.what())) << Qt::endl;
        return kExitNoConnection;
    }

    ConsolePrompt prompt(err, in, options.yes);
    try {
        if (options.command == QStringLiteral("update"))
            return runUpdate(dm, prompt, options, out, err);
        if (options.command == QStringLiteral("import-models"))
            return runImport(dm, prompt, options, out, err);
        if (options.command == QStringLiteral("export-models")) {
            const bool succeeded =
                exportStandardModels(dm, prompt, options.formPath.value_or(formSourcePathBesideProgram()));
            printOutcome(prompt, succeeded, out, err);
            return succeeded ? kExitDone : kExitFailed;
        }
        if (options.command == QStringLiteral("backup"))
            return runBackup(dm, *options.backupFile, BackupOptions{options.force}, options.onServer, out, err)
                       ? kExitDone
                       : kExitFailed;
        return printStatus(dm, view, out);
    } catch (const std::exception& e) {
        printOutcome(prompt, false, out, err);
        prompt.error(QString::fromUtf8(e.what()));
        return kExitFailed;
    }
}
