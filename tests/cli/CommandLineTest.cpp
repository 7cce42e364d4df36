/*
 * Checks the command-line parser and the CLI entry point by running them in this process. `words`
 * splits a table's argument text, and `parseCommandLine` reads the result. `summary` turns the
 * parsed `CommandLine` into one comparable line, so each table row holds both the input and the
 * expected parse. `runIn` calls `runCli` with string-backed streams and captures the status,
 * standard output and standard error. The tests cover command and option parsing, usage errors and
 * their JSON form, help and version output, and close-name suggestions. One test starts the built
 * program against a silent TCP listener to show that `--connect-timeout` reaches each office's
 * process.
 */
#include "cli/CommandLine.h"
#include "cli/Cli.h"
#include "cli/JsonReport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Splits on single blanks and drops empty parts, so "a  b" gives {"a", "b"}; a table row cannot
// express an argument that holds a blank or is itself empty.
QStringList words(const char* line)
{
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// What a parse gave, in one line: the command, then each field that is not at its default.
QString summary(const CommandLine& line)
{
    // Help keeps only the command it was asked for. A bare "--help" has an empty command, which is
    // why the tables expect "help " with a trailing blank.
    if (line.action == CommandLine::Action::Help)
        return QStringLiteral("help ") + line.command;
    // Version carries no command at all, so "status --version" and "-V" both read as "version".
    if (line.action == CommandLine::Action::Version)
        return QStringLiteral("version");
    // The command comes first, then each field that is set, in the fixed order of the code below
    // rather than the order typed. For example, "import-models --yes --keep-previous k.sql
    // --force" reads "import-models keep-previous=k.sql yes force".
    QStringList fields{line.command};
    // Appends name=value only when the optional holds a value. A held empty string still shows as
    // "name=", which keeps an empty value apart from an absent one.
    const auto text = [&](const char* name, const std::optional<QString>& value) {
        if (value)
            fields << QString::fromUtf8(name) + QLatin1Char('=') + *value;
    };
    // Same rule for numeric options: an unset timeout prints nothing, and a set one prints its
    // number, for example "connect-timeout=3".
    const auto number = [&](const char* name, const std::optional<int>& value) {
        if (value)
            fields << QString::fromUtf8(name) + QLatin1Char('=') + QString::number(*value);
    };
    // Flags appear only when true, so a false flag and an absent one print the same.
    const auto flag = [&](const char* name, bool value) {
        if (value)
            fields << QString::fromUtf8(name);
    };
    // Fleet has its own options struct, so `--connect-timeout` given before or after "fleet" must
    // land in `line.fleet` to show up here. The list file and the command are always appended,
    // even when empty.
    if (line.command == QStringLiteral("fleet")) {
        const FleetOptions& o = line.fleet;
        fields << o.listFile << o.command;
        // Four is the only jobs value left out, so "jobs=8" appears but a default run adds
        // nothing.
        if (o.jobs != 4)
            fields << QStringLiteral("jobs=%1").arg(o.jobs);
        text("backup-dir", o.backupDir);
        text("report", o.reportFile);
        text("only-failed", o.onlyFailedReport);
        number("office-timeout", o.officeTimeoutSeconds);
        number("connect-timeout", o.connectTimeout);
        flag("json", o.json);
        flag("yes", o.yes);
        flag("quiet", o.quiet);
        // An empty exit code means none was asked for. A bare "--exit-code" parses to "update", as
        // the first table shows.
        if (!o.exitCode.isEmpty())
            fields << QStringLiteral("exit-code=") + o.exitCode;
    } else if (line.command == QStringLiteral("log")) {
        // The run count is always printed, so a plain "log" shows the parsed default as "log
        // last=20".
        fields << QStringLiteral("last=%1").arg(line.log.last);
        flag("json", line.log.json);
    } else {
        // Every command other than fleet and log shares this struct. Its fields are listed in this
        // order whatever order they were typed in.
        const Options& o = line.options;
        text("database", o.database);
        number("connect-timeout", o.connectTimeout);
        text("form", o.formPath);
        text("backup", o.backupFile);
        text("keep-previous", o.keepPrevious);
        flag("yes", o.yes);
        flag("json", o.json);
        flag("dry-run", o.dryRun);
        flag("force", o.force);
        flag("on-server", o.onServer);
        flag("quiet", o.quiet);
        // Same convention as in the fleet branch: only a non-empty exit code is shown.
        if (!o.exitCode.isEmpty())
            fields << QStringLiteral("exit-code=") + o.exitCode;
    }
    return fields.join(QLatin1Char(' '));
}

// Status stays -1 unless `runCli` returns, so an untouched value stands out in a failure message.
struct CliRun
{
    int status = -1;
    QString out;
    QString err;
};

// The two QTextStreams write into the run's own strings. Flushing before the return makes sure the
// buffered text has reached `run.out` and `run.err` when the struct is handed back.
CliRun runIn(const QStringList& args)
{
    CliRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runCli(args, out, err, nullptr);
    out.flush();
    err.flush();
    return run;
}

}  // namespace

// Each row pairs an argument line with its expected summary. Global options may come before or
// after the command, and a repeated option keeps its last value ("--database a --database b" gives
// database=b).
TEST(CommandLine, ReadsEachCommandWithTheGlobalOptionsOnEitherSide)
{
    // Help wins over anything else on the line, even a later unknown option ("--database x update
    // -h --bogus" gives "help update"). A help after a fleet's inner command names fleet, not that
    // command.
    const struct
    {
        const char* args;
        const char* parsed;
    } cases[] = {
        {"--database h:/a.fdb status", "status database=h:/a.fdb"},
        {"status --database=h:/a.fdb --json", "status database=h:/a.fdb json"},
        {"--connect-timeout 3 status --exit-code", "status connect-timeout=3 exit-code=update"},
        {"status --exit-code=models --quiet", "status quiet exit-code=models"},
        {"status --exit-code=update", "status exit-code=update"},
        {"--database a --database b status", "status database=b"},
        {"update --backup b.fbk --on-server", "update backup=b.fbk on-server"},
        // The value of an option is taken as it is, also when it looks like an option.
        {"update --backup --exit-code=models", "update backup=--exit-code=models"},
        {"--dry-run update", "update dry-run"},
        {"import-models --yes --keep-previous k.sql --force", "import-models keep-previous=k.sql yes force"},
        {"export-models --form Main.form", "export-models form=Main.form"},
        {"backup f.fbk --force --on-server", "backup backup=f.fbk force on-server"},
        {"backup --json -- --f.fbk", "backup backup=--f.fbk json"},
        {"log", "log last=20"},
        {"--json log --last=5", "log last=5 json"},
        {"--connect-timeout 3 fleet LIST status", "fleet LIST status connect-timeout=3"},
        {"fleet LIST status --connect-timeout 3 --exit-code=models --json",
         "fleet LIST status connect-timeout=3 json exit-code=models"},
        {"--json fleet - status", "fleet - status json"},
        {"fleet LIST update --jobs 8 --backup-dir D --report r.jsonl --only-failed r.jsonl --office-timeout 600 "
         "--quiet",
         "fleet LIST update jobs=8 backup-dir=D report=r.jsonl only-failed=r.jsonl office-timeout=600 quiet"},
        {"fleet LIST import-models --yes", "fleet LIST import-models yes"},
        {"--help", "help "},
        {"-h", "help "},
        {"status --help", "help status"},
        {"--database x update -h --bogus", "help update"},
        {"fleet --help", "help fleet"},
        {"fleet LIST status -h", "help fleet"},
        {"log -h", "help log"},
        {"-V", "version"},
        {"status --version", "version"},
    };
    // Each row runs on its own, so one bad row does not hide the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A UsageError becomes a failure that carries its text, rather than an exception that
        // would end the whole test at the first bad row.
        try {
            EXPECT_EQ(summary(parseCommandLine(words(c.args))), QString::fromUtf8(c.parsed));
        } catch (const UsageError& e) {
            ADD_FAILURE() << e.text.toStdString();
        }
    }
}

// Each row names the usage error's text and the command whose usage follows it. Rows without a
// recognised command show the general usage, including an unknown command followed by "--help":
// the unknown name is reported rather than help being printed.
TEST(CommandLine, UsageErrorsNameTheProblemAndTheCommand)
{
    // Rows cover unknown commands with and without a suggestion, options before an unknown
    // command, and values out of range (jobs 65, timeouts 0 or negative). They also cover options
    // that do not belong to a command and fleet's own refusals. "--bogus status" still names
    // status, because the command is found even when an option before it fails.
    const struct
    {
        const char* args;
        const char* text;
        // Whose usage follows the text: the general one when empty.
        const char* command;
    } cases[] = {
        {"", "No command given", ""},
        {"--json", "No command given", ""},
        {"--database", "--database needs a value", ""},
        {"--bogus", "Unknown option: --bogus", ""},
        {"statsu", "Unknown command: statsu\ndid you mean status?", ""},
        {"STATUS", "Unknown command: STATUS\ndid you mean status?", ""},
        {"imprt-models --yes", "Unknown command: imprt-models\ndid you mean import-models?", ""},
        {"--database x flet LIST status", "Unknown command: flet\ndid you mean fleet?", ""},
        {"statsu --help", "Unknown command: statsu\ndid you mean status?", ""},
        {"frobnicate", "Unknown command: frobnicate", ""},
        {"--bogus status", "Unknown option: --bogus", "status"},
        {"status -x", "Unknown option: -x", "status"},
        {"status extra", "Unexpected argument: extra", "status"},
        {"status --database", "--database needs a value", "status"},
        {"--json=1 status", "--json takes no value", "status"},
        {"status --exit-code=bogus", "--exit-code takes update or models: --exit-code=bogus", "status"},
        {"status --exit-code=", "--exit-code takes update or models: --exit-code=", "status"},
        {"update --exit-code=models", "update takes no --exit-code", "update"},
        {"export-models --json", "export-models takes no --json", "export-models"},
        {"status --form f", "status takes no --form", "status"},
        {"--connect-timeout 0 status", "--connect-timeout needs a number of seconds above 0", "status"},
        {"status --connect-timeout x", "--connect-timeout needs a number of seconds above 0", "status"},
        {"backup", "backup needs the file to write", "backup"},
        {"backup a.fbk b.fbk", "Unexpected argument: b.fbk", "backup"},
        {"update --on-server", "--on-server says where --backup FILE is written; it needs --backup", "update"},
        {"update --dry-run --backup b.fbk", "--dry-run changes nothing; it takes no --backup", "update"},
        {"import-models --dry-run --keep-previous k.sql", "--dry-run changes nothing; it takes no --keep-previous",
         "import-models"},
        {"import-models --yes --force", "--force replaces the file of --keep-previous; give that too", "import-models"},
        {"log --last 0", "--last needs a number of runs above 0", "log"},
        {"log extra", "Unexpected argument: extra", "log"},
        {"--database x log", "log takes no --database", "log"},
        {"fleet", "fleet needs a LIST file and a COMMAND", "fleet"},
        {"fleet LIST", "fleet needs a LIST file and a COMMAND", "fleet"},
        {"fleet LIST statsu", "fleet runs status, update, import-models or backup, not statsu\ndid you mean status?",
         "fleet"},
        // A command that fleet does not run is no typing mistake, though two edits make it import-models.
        {"fleet LIST export-models", "fleet runs status, update, import-models or backup, not export-models", "fleet"},
        {"fleet LIST status extra", "Unexpected argument: extra", "fleet"},
        {"fleet LIST status --bogus", "Unknown option of fleet: --bogus", "fleet"},
        {"--database x fleet LIST status", "fleet takes no --database", "fleet"},
        {"fleet LIST status --jobs 65", "--jobs takes a number from 1 to 64", "fleet"},
        {"fleet LIST status --connect-timeout 0", "--connect-timeout needs a number of seconds above 0", "fleet"},
        {"fleet LIST status --office-timeout -5", "--office-timeout needs a number of seconds above 0", "fleet"},
        {"fleet LIST status --only-failed=", "--only-failed needs the report file to read", "fleet"},
        {"fleet LIST import-models", "fleet import-models asks no office: give --yes to overwrite the models", "fleet"},
        {"fleet LIST backup", "fleet backup needs --backup-dir DIR", "fleet"},
        {"fleet LIST update --exit-code", "--exit-code belongs to fleet status", "fleet"},
        {"fleet LIST status --backup-dir D", "fleet status changes nothing; it takes no --backup-dir", "fleet"},
    };
    // Every row must throw. A line that parses is reported along with its summary, so the
    // unexpected result can be seen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The split arguments are kept so the JSON expectation below can be derived from the same
        // line.
        const QStringList args = words(c.args);
        try {
            const CommandLine line = parseCommandLine(args);
            ADD_FAILURE() << "parsed as " << summary(line).toStdString();
        } catch (const UsageError& e) {
            EXPECT_EQ(e.text, QString::fromUtf8(c.text));
            EXPECT_EQ(e.command, QString::fromUtf8(c.command));
            // The error must remember `--json` whenever an argument is exactly "--json" or starts
            // with "--json=". So "--json=1 status" counts even though it is the very mistake
            // reported.
            EXPECT_EQ(e.json, !args.filter(QRegularExpression(QStringLiteral("^--json(=|$)"))).isEmpty());
        }
    }
}

// Calls `closestName` directly with the seven command names. A suggestion comes only for a near
// miss, and an empty result means nothing is suggested.
TEST(CommandLine, SuggestsOnlyACloseCommand)
{
    // The same seven commands the parser accepts, passed in so the suggestion logic is tested
    // apart from parsing.
    const QStringList names{QStringLiteral("status"),        QStringLiteral("update"), QStringLiteral("import-models"),
                            QStringLiteral("export-models"), QStringLiteral("backup"), QStringLiteral("log"),
                            QStringLiteral("fleet")};
    // In these rows, "statsu" swaps two letters, "lg" lacks one, "fleets" has one extra and
    // "Status" differs only in case; all are suggested. "stat" lacks two letters and "upd" lacks
    // three, and neither is suggested. "backup-dir" starts with "backup" yet is not suggested
    // either.
    const struct
    {
        const char* typed;
        const char* suggested;
    } cases[] = {
        {"statsu", "status"},
        {"Status", "status"},
        {"updaet", "update"},
        {"upd", ""},
        {"exprot-models", "export-models"},
        {"backpu", "backup"},
        {"lgo", "log"},
        {"lg", "log"},
        {"x", ""},
        {"stat", ""},
        {"fleets", "fleet"},
        {"backup-dir", ""},
    };
    // The trace names the typed word, so a failing row can be told apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(closestName(QString::fromUtf8(c.typed), names), QString::fromUtf8(c.suggested));
    }
}

// Each command's help is its own: its usage line, its description from the general help, its options; the general
// help stays the overview of every command.
TEST(CommandLine, HelpPerCommandAndVersionOnStandardOutput)
{
    // Each command is paired with a sentence found only in its own help. This shows the text is
    // that command's help and not the general one.
    const struct
    {
        const char* command;
        const char* contains;
    } cases[] = {
        {"status", "the standard models against the set the tool carries; reads only"},
        {"update", "--dry-run              run it all in one transaction, report each statement, undo everything"},
        {"import-models", "--keep-previous FILE   first write an SQL script"},
        {"export-models", "--form FILE            the form file (default: Main.form beside the program)"},
        {"backup", "A backup of the database that gbak restores"},
        {"log", "--last N               that many runs (default 20)"},
        {"fleet", "--office-timeout SECONDS\n                         stop an office that runs longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both spellings of help must print the same kind of output.
        for (const char* help : {"--help", "-h"}) {
            const CliRun run = runIn({QString::fromUtf8(c.command), QString::fromUtf8(help)});
            // Help is a successful run: it exits with `kExitDone` and writes nothing to standard
            // error.
            EXPECT_EQ(run.status, kExitDone);
            EXPECT_TRUE(run.err.isEmpty());
            // Each command's help begins with its own usage line.
            EXPECT_TRUE(run.out.startsWith(QStringLiteral("Usage: selvara-update-cli ") + QString::fromUtf8(c.command)))
                << run.out.toStdString();
            EXPECT_TRUE(run.out.contains(QString::fromUtf8(c.contains))) << run.out.toStdString();
            // Every per-command help lists the help option itself.
            EXPECT_TRUE(run.out.contains(QStringLiteral("  -h, --help             this text\n")));
            // No help line may be longer than 112 characters.
            for (const QString& line : run.out.split(QLatin1Char('\n')))
                EXPECT_LE(line.size(), 112) << line.toStdString();
        }
    }
    // The general help still opens with the overall usage and lists fleet among the commands.
    const CliRun general = runIn({QStringLiteral("--help")});
    EXPECT_TRUE(general.out.startsWith(QStringLiteral("Usage: selvara-update-cli [--database CONNSTR] COMMAND")));
    EXPECT_TRUE(general.out.contains(QStringLiteral("  fleet LIST COMMAND [OPTIONS]\n")));
    // `-V` and `--version` must print identical text, starting with the program's name and its
    // version prefix.
    const CliRun version = runIn({QStringLiteral("-V")});
    EXPECT_EQ(version.status, kExitDone);
    EXPECT_EQ(version.out, runIn({QStringLiteral("--version")}).out);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("selvara-update-cli 2026.10.")));
}

// With --json anywhere on the line a usage error is also one object on stdout; the text, then the usage, stays on
// stderr. Without --json nothing reaches stdout.
TEST(CommandLine, AUsageErrorIsOneJsonObjectWithJson)
{
    // The temporary folder only supplies a path. "missing.txt" is never created, so the fleet's
    // list read fails.
    QTemporaryDir folder;
    const QString missingList = folder.filePath(QStringLiteral("missing.txt"));
    // The command is JSON null when the word was not a known command, and otherwise the name of
    // the command whose usage follows.
    const struct
    {
        QStringList args;
        QJsonValue command;
        QString message;
        const char* usage;
    } cases[] = {
        {{QStringLiteral("statsu"), QStringLiteral("--json")},
         QJsonValue::Null,
         QStringLiteral("Unknown command: statsu\ndid you mean status?"),
         "Usage: selvara-update-cli [--database CONNSTR] COMMAND"},
        {{QStringLiteral("--json"), QStringLiteral("status"), QStringLiteral("--exit-code=bogus")},
         QStringLiteral("status"),
         QStringLiteral("--exit-code takes update or models: --exit-code=bogus"),
         "Usage: selvara-update-cli status"},
        // Refused after the parse, when the list is read.
        {{QStringLiteral("fleet"), missingList, QStringLiteral("status"), QStringLiteral("--json")},
         QStringLiteral("fleet"),
         missingList + QStringLiteral(": No such file or directory"),
         "Usage: selvara-update-cli fleet"},
        // Refused at the start of the run: no terminal to ask on.
        {{QStringLiteral("--database"), QStringLiteral("127.0.0.1:/none.fdb"), QStringLiteral("import-models"),
          QStringLiteral("--json")},
         QStringLiteral("import-models"),
         QStringLiteral("import-models asks before it overwrites the models, and there is no terminal to answer on; "
                        "give --yes to answer Yes."),
         "Usage: selvara-update-cli import-models"},
    };
    // Each row runs twice: once as given, and once without `--json` below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const CliRun run = runIn(c.args);
        // Every row ends with the usage exit status, whether the parser refused it or the run
        // refused it after parsing.
        EXPECT_EQ(run.status, kExitUsage);
        // Standard error always holds the message, a blank line, then the usage of the command
        // concerned.
        EXPECT_TRUE(run.err.startsWith(c.message + QStringLiteral("\n\n") + QString::fromUtf8(c.usage)))
            << run.err.toStdString();
        // The expected object lists the command, the outcome "usage", the message and the exit
        // status.
        const QJsonObject expected{{QStringLiteral("command"), c.command},
                                   {QStringLiteral("outcome"), QStringLiteral("usage")},
                                   {QStringLiteral("message"), c.message},
                                   {QStringLiteral("exit"), kExitUsage}};
        // Standard output must be exactly this one compact line plus a newline. The expected
        // object goes through `JsonReport::stamped` just as the program's does, so the comparison
        // includes whatever that adds.
        EXPECT_EQ(run.out,
                  QString::fromUtf8(QJsonDocument(JsonReport::stamped(expected)).toJson(QJsonDocument::Compact))
                      + u'\n');

        // `removeAll` drops only arguments that are exactly "--json".
        QStringList withoutJson = c.args;
        withoutJson.removeAll(QStringLiteral("--json"));
        const CliRun plain = runIn(withoutJson);
        EXPECT_EQ(plain.status, kExitUsage);
        // Without `--json`, a usage error writes nothing to standard output.
        EXPECT_EQ(plain.out, QString());
    }
}

// --connect-timeout reaches each office's process, before fleet as after it: an office whose server takes the
// connection and never answers fails after that many seconds, and its message says how many.
TEST(CommandLine, FleetPassesTheConnectTimeoutToEachOffice)
{
    // Binds a loopback socket with port zero, so the system picks a free port, then listens but
    // never accepts. The system can complete a connection into the listen queue, yet nothing on
    // the listening side ever answers it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // `getsockname` reads back the port the system chose, to put into the list below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    QTemporaryDir folder;
    const QString list = folder.filePath(QStringLiteral("offices.txt"));
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One office named "silent" points at the listener's port, in host/port form, with a database
    // path no server will ever be asked for.
    file.write(QStringLiteral("silent 127.0.0.1/%1:/srv/SELVARA.FDB\n").arg(ntohs(address.sin_port)).toUtf8());
    file.close();

    // The same options are tried with the timeout placed before "fleet" and after its command.
    // Both placements must reach the office processes.
    const QStringList timeout{QStringLiteral("--connect-timeout"), QStringLiteral("1")};
    const QStringList fleet{QStringLiteral("fleet"), list, QStringLiteral("status"), QStringLiteral("--json")};
    for (const QStringList& args : {timeout + fleet, fleet + timeout}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        QProcess process;
        // Runs the built program as a child process rather than `runCli` in this process. The path
        // comes from a build-defined macro.
        process.start(QStringLiteral(SELVARA_CLI_BINARY), args);
        // A 60-second ceiling: far above the one-second timeout, so only a timeout that was not
        // passed on would reach it.
        ASSERT_TRUE(process.waitForFinished(60000));
        // The run fails because its only office cannot connect.
        EXPECT_EQ(process.exitCode(), kExitFailed);
        // Two JSON lines: the office's object first, then the summary.
        const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
        ASSERT_EQ(lines.size(), 2);
        const QJsonObject office = QJsonDocument::fromJson(lines.first()).object();
        EXPECT_EQ(office.value(QStringLiteral("outcome")).toString(), QStringLiteral("no-connection"));
        // The office's message must name the one-second limit it gave up after. This shows the
        // office process received the value and did not fall back to a default.
        EXPECT_TRUE(
            office.value(QStringLiteral("message")).toString().contains(QStringLiteral("не отговори за 1 секунда")))
            << lines.first().toStdString();
    }
    ::close(listener);
}
