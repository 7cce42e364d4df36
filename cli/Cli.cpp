#include "cli/Cli.h"

#include "cli/ConsolePrompt.h"
#include "data/DbError.h"
#include "data/MainView.h"
#include "data/TDM.h"
#include "data/Transaction.h"
#include "data/Version.h"
#include "models/ModelsExport.h"
#include "update/AppliedMark.h"

#include <optional>

namespace {

const QString kTitle = QStringLiteral("СЕЛВАРА Актуализация");

QString usage()
{
    return QStringLiteral(
        "Usage: selvara-update-cli [--database CONNSTR] COMMAND\n"
        "\n"
        "Commands:\n"
        "  status                 database, office registration number, version stamps, 2026 update applied or not\n"
        "  export-models [--form FILE]\n"
        "                         developers: write the standard models of the database into the form file\n"
        "                         (default: Main.form beside the program); the database is only read\n"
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
    QStringList commandArgs;
};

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
    out << QStringLiteral("Версия на базата: ") << (stamps.isEmpty() ? QStringLiteral("(няма)") : stamps.join(QStringLiteral(", ")))
        << Qt::endl;
    const bool applied = isUpdateApplied(dm);
    out << QStringLiteral("Актуализация \"2026\": ") << (applied ? QStringLiteral("приложена") : QStringLiteral("не е приложена"))
        << Qt::endl;
    return kExitDone;
}

}  // namespace

int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in)
{
    Options options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (!options.command.isEmpty()) {
            options.commandArgs << arg;
        } else if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            out << usage();
            return kExitDone;
        } else if (arg == QStringLiteral("--version")) {
            out << QStringLiteral("selvara-update-cli ") << FileVersionText() << Qt::endl;
            return kExitDone;
        } else if (arg == QStringLiteral("--database")) {
            if (i + 1 >= args.size()) {
                err << QStringLiteral("--database needs a connection string\n\n") << usage();
                return kExitUsage;
            }
            options.database = args.at(++i);
        } else if (arg.startsWith(QStringLiteral("--database="))) {
            options.database = arg.mid(QStringLiteral("--database=").size());
        } else if (arg.startsWith(QLatin1Char('-'))) {
            err << QStringLiteral("Unknown option: ") << arg << QStringLiteral("\n\n") << usage();
            return kExitUsage;
        } else {
            options.command = arg;
        }
    }

    const QStringList known{QStringLiteral("status"), QStringLiteral("export-models")};
    if (options.command.isEmpty() || !known.contains(options.command)) {
        if (!options.command.isEmpty())
            err << QStringLiteral("Unknown command: ") << options.command << QStringLiteral("\n\n");
        err << usage();
        return kExitUsage;
    }

    // The command's own options; anything else is a usage error, found before the database is touched.
    std::optional<QString> formPath;
    for (qsizetype i = 0; i < options.commandArgs.size(); ++i) {
        const QString& arg = options.commandArgs.at(i);
        if (options.command == QStringLiteral("export-models") && arg == QStringLiteral("--form")
            && i + 1 < options.commandArgs.size()) {
            formPath = options.commandArgs.at(++i);
        } else if (options.command == QStringLiteral("export-models") && arg.startsWith(QStringLiteral("--form="))) {
            formPath = arg.mid(QStringLiteral("--form=").size());
        } else {
            err << QStringLiteral("Unexpected argument: ") << arg << QStringLiteral("\n\n") << usage();
            return kExitUsage;
        }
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

    ConsolePrompt prompt(err, in, false);
    try {
        if (options.command == QStringLiteral("export-models"))
            return exportStandardModels(dm, prompt, formPath.value_or(formSourcePathBesideProgram())) ? kExitDone
                                                                                                        : kExitFailed;
        return printStatus(dm, view, out);
    } catch (const std::exception& e) {
        prompt.error(QString::fromUtf8(e.what()));
        return kExitFailed;
    }
}
