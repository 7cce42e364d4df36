/*
 * Turns the program's arguments into a CommandLine: the action, the command, and that command's
 * options, or throws UsageError. One static table of commands, each with its options and help
 * texts, drives both the parsers and the per-command help. parseCommandLine first rewrites
 * "--exit-code=VALUE", then reads the line with a parser that knows every option of every command,
 * to find the command and the help, version and json switches. It then parses again with a
 * ParsedCommand that holds only that command's options, whose results singleOptions, fleetOptions
 * or logOptions check and turn into option structs. Any UsageError gets the known command and the
 * json flag attached on its way out, and reportUsageError prints it with the matching help.
 */
#include "cli/CommandLine.h"

#include "cli/Cli.h"
#include "cli/JsonReport.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <vector>

namespace {

// Put in front of the arguments as their first element, because QCommandLineParser::parse takes
// the first element as the program's name; commandHelp also writes it on the usage line.
const QString kProgram = QStringLiteral("selvara-update-cli");
// The help texts' layout: option names from column 2, their description from column 25, lines of 110 at most.
constexpr qsizetype kDescriptionColumn = 25;
// optionLines keeps a second word on a line only while the line stays within this width; the
// hand-written general help below follows the same 25-column indent.
constexpr qsizetype kLineWidth = 110;

// One option as the parser takes it and as the help describes it.
struct OptionEntry
{
    // A one-letter name is written with one dash and the others with two; the last name is the key
    // that everyOption deduplicates by.
    QStringList names;
    // Empty for a switch.
    QString valueName;
    // May hold '\n', which optionLines keeps as a line break in the help.
    QString description;
    // How the help writes it when that is more than its names and value.
    QString shown = {};
};

// One command: its parser's options and its help.
struct CommandEntry
{
    // Compared exactly, case included, with the first positional argument by findCommand.
    QString name;
    // What follows the program's name on the usage line.
    QString synopsis;
    // Written as it is, below the usage line.
    QString description;
    // Only these, plus help and version, are registered on the command's own parser, so any other
    // option fails there as "takes no" or as unknown.
    QList<OptionEntry> options;
    // Written as it is, after the options.
    QString footer = {};
};

// The shared entries below sit in several commands' lists; everyOption keeps one copy of each, by
// long name.
const OptionEntry kDatabase{{QStringLiteral("database")},
                            QStringLiteral("CONNSTR"),
                            QStringLiteral("the database (server:path, a local path or an alias); default:\n"
                                           "127.0.0.1:<current folder>/SELVARA.FDB")};
const OptionEntry kConnectTimeout{{QStringLiteral("connect-timeout")},
                                  QStringLiteral("SECONDS"),
                                  QStringLiteral("how long to wait for a server that does not answer (default 15, or "
                                                 "SELVARA_CONNECT_TIMEOUT)")};
const OptionEntry kIoTimeout{{QStringLiteral("io-timeout")},
                             QStringLiteral("SECONDS"),
                             QStringLiteral("how long a request to the server may go unanswered before the link counts "
                                            "as silent (default 120, or SELVARA_IO_TIMEOUT)")};
const OptionEntry kJson{{QStringLiteral("json")}, {}, QStringLiteral("the result as one JSON object on stdout")};
const OptionEntry kQuiet{{QStringLiteral("quiet")}, {}, QStringLiteral("only results and errors")};
// Help and version sit in no command's list: everyOption and ParsedCommand add both, while
// commandHelp lists only help.
const OptionEntry kHelp{{QStringLiteral("h"), QStringLiteral("help")}, {}, QStringLiteral("this text")};
const OptionEntry kVersion{
    {QStringLiteral("V"), QStringLiteral("version")}, {}, QStringLiteral("the program's version")};
// Has no value name, so the parsers see a switch; splitExitCode removes "=models" beforehand, and
// shown gives the help its written form.
const OptionEntry kExitCode{
    {QStringLiteral("exit-code")},
    {},
    QStringLiteral("exit 1 unless the update is applied whole; =models: also when the standard models differ from the "
                   "set"),
    QStringLiteral("--exit-code[=models]")};
const OptionEntry kBackup{{QStringLiteral("backup")},
                          QStringLiteral("FILE"),
                          QStringLiteral("first back up the database into FILE on this machine, as backup FILE does")};
const OptionEntry kOnServer{
    {QStringLiteral("on-server")},
    {},
    QStringLiteral("the server writes the --backup FILE itself, a path on the server's machine")};

// Shared by the single-database commands; log has no footer, so its help ends after the options.
const QString kSingleFooter =
    QStringLiteral("The login comes from ISC_USER (default sysdba) and ISC_PASSWORD (default masterkey).\n"
                   "Exit status: 0 done, 1 the operation failed, 2 usage error, 3 cannot connect.\n");

// A function-local static, built on first use and returned by reference, so the pointers from
// findCommand and the reference held by ParsedCommand stay valid for the whole run. The order of
// the commands decides the order of commandNames and which entry everyOption keeps for a shared
// long name: "force" keeps import-models' text rather than backup's, and fleet's own
// connect-timeout entry loses to kConnectTimeout from status.
const QList<CommandEntry>& commandTable()
{
    static const QList<CommandEntry> commands{
        {QStringLiteral("status"),
         QStringLiteral("status [--exit-code[=models]] [OPTIONS]"),
         QStringLiteral(
             "Database, office registration number, version stamps, the 2026 update (applied, applied in part "
             "or not) with its\nreport templates, and the standard models against the set the tool carries; "
             "reads only.\n"),
         {kExitCode, kJson, kQuiet, kDatabase, kConnectTimeout, kIoTimeout},
         kSingleFooter},
        {QStringLiteral("update"),
         QStringLiteral("update [--backup FILE [--on-server]] [--dry-run] [OPTIONS]"),
         QStringLiteral(
             "The \"2026\" update: the update script, then the report templates AZ.fr3 and BNB27.fr3 from the "
             "current folder or\nbeside the program.\n"),
         {kBackup,
          kOnServer,
          {{QStringLiteral("dry-run")},
           {},
           QStringLiteral("run it all in one transaction, report each statement, undo everything")},
          kJson,
          kQuiet,
          kDatabase,
          kConnectTimeout, kIoTimeout},
         kSingleFooter},
        {QStringLiteral("import-models"),
         QStringLiteral("import-models [--yes] [--keep-previous FILE [--force]] [--dry-run] [OPTIONS]"),
         QStringLiteral("Overwrite the office's standard models with the set the tool carries; asks first (No by "
                        "default).\n"),
         {{{QStringLiteral("yes")}, {}, QStringLiteral("answers Yes")},
          kBackup,
          kOnServer,
          {{QStringLiteral("keep-previous")},
           QStringLiteral("FILE"),
           QStringLiteral("first write an SQL script that puts back every row the import overwrites or inserts "
                          "(isql-fb -bail -i FILE DATABASE)")},
          {{QStringLiteral("force")},
           {},
           QStringLiteral("an existing FILE of --keep-previous is replaced only with --force")},
          {{QStringLiteral("dry-run")},
           {},
           QStringLiteral("what the import would insert and overwrite; changes nothing")},
          kJson,
          kQuiet,
          kDatabase,
          kConnectTimeout, kIoTimeout},
         kSingleFooter},
        {QStringLiteral("export-models"),
         QStringLiteral("export-models [--form FILE] [OPTIONS]"),
         QStringLiteral("Developers: write the standard models of the database into the form file; the database is "
                        "only read.\n"),
         {{{QStringLiteral("form")},
           QStringLiteral("FILE"),
           QStringLiteral("the form file (default: Main.form beside the program)")},
          kQuiet,
          kDatabase,
          kConnectTimeout, kIoTimeout},
         kSingleFooter},
        {QStringLiteral("backup"),
         QStringLiteral("backup FILE [--force] [--on-server] [OPTIONS]"),
         QStringLiteral("A backup of the database that gbak restores, written into FILE on this machine (the server "
                        "sends it).\n"),
         {{{QStringLiteral("force")}, {}, QStringLiteral("an existing FILE is replaced only with --force")},
          {{QStringLiteral("on-server")},
           {},
           QStringLiteral("the server writes FILE itself, a path on the server's machine")},
          kJson,
          kQuiet,
          kDatabase,
          kConnectTimeout, kIoTimeout},
         kSingleFooter},
        {QStringLiteral("log"),
         QStringLiteral("log [--last N] [--json]"),
         QStringLiteral("The last N runs of the record, oldest first.\n"),
         {{{QStringLiteral("last")}, QStringLiteral("N"), QStringLiteral("that many runs (default 20)")},
          {{QStringLiteral("json")}, {}, QStringLiteral("the recorded lines as they are")}}},
        {QStringLiteral("fleet"),
         QStringLiteral("fleet LIST COMMAND [OPTIONS]"),
         QStringLiteral(
             "Runs COMMAND (status, update, import-models, backup) on every database of LIST, several at once.\n"
             "LIST: a UTF-8 text file, one database a line: LABEL CONNSTR [PASSWORD_VARIABLE]\n"
             "  fields are separated by blanks; a field with blanks goes in double quotes (\"\" for a quote inside);\n"
             "  # starts a comment; PASSWORD_VARIABLE names the environment variable with that office's password\n"
             "  (default ISC_PASSWORD). Passwords never stand in the list.\n"),
         {{{QStringLiteral("jobs")},
           QStringLiteral("N"),
           QStringLiteral("that many databases at once (default 4), one connection each")},
          {{QStringLiteral("backup-dir")},
           QStringLiteral("DIR"),
           QStringLiteral(
               "back up each database into DIR on this machine as LABEL-YYYYMMDD-HHMMSS.fbk before update or "
               "import-models (a failed backup skips that office); required by backup; a name already taken gets "
               "-2, -3 ... before .fbk, nothing is overwritten")},
          {{QStringLiteral("yes")}, {}, QStringLiteral("required by import-models: no office is asked")},
          {{QStringLiteral("exit-code")},
           {},
           QStringLiteral("status: exit 1 also when an office's update is not applied whole (=models: or its standard "
                          "models differ); the summary's needsWork names those offices"),
           QStringLiteral("--exit-code[=models]")},
          {{QStringLiteral("json")},
           {},
           QStringLiteral("one JSON object a line per office, then a summary object, instead of the table")},
          {{QStringLiteral("report")},
           QStringLiteral("FILE"),
           QStringLiteral("the same JSON lines appended to FILE, each written as its office finishes, and the "
                          "summary with the time, the tool version and the command: a history of runs")},
          {{QStringLiteral("only-failed")},
           QStringLiteral("REPORT"),
           QStringLiteral("run only the offices whose last result for the same command in REPORT is not done "
                          "(failed, no-connection, interrupted, not-started, timed-out); the others are skipped")},
          {{QStringLiteral("office-timeout")},
           QStringLiteral("SECONDS"),
           QStringLiteral("stop an office that runs longer, as Ctrl-C twice does; reported timed-out")},
          kQuiet,
          {{QStringLiteral("connect-timeout")},
           QStringLiteral("SECONDS"),
           QStringLiteral("how long each office waits for a server that does not answer (default 15, or "
                          "SELVARA_CONNECT_TIMEOUT)")},
          kIoTimeout},
         QStringLiteral(
             "An office whose server names the same database file as an office that runs now is not run beside it:\n"
             "it fails as the same database as that office.\n"
             "Progress goes to standard error: on a terminal one line [done/total] with the offices running and\n"
             "failed, elsewhere one line as each office finishes. Ctrl-C once: no more offices start,\n"
             "the running ones finish; twice, SIGTERM or SIGHUP: the running ones stop and roll back what they have "
             "not\ncommitted. When fleet ends in any other way (kill -9), its office processes stop the same way.\n"
             "Exit status: 0 every office succeeded, 1 any failed or was not reached (or, with --exit-code, needs "
             "work),\n2 usage error.\n")},
    };
    return commands;
}

// A linear search through the table; an empty or unknown name gives nullptr.
const CommandEntry* findCommand(const QString& command)
{
    for (const CommandEntry& entry : commandTable()) {
        if (entry.name == command)
            return &entry;
    }
    return nullptr;
}

// In table order; used for "did you mean" and to tell a tool command that fleet refuses apart from
// a typing mistake.
QStringList commandNames()
{
    QStringList names;
    for (const CommandEntry& entry : commandTable())
        names << entry.name;
    return names;
}

// Every option of every command once, by its last (long) name, with help and version.
QList<OptionEntry> everyOption()
{
    // Help and version come first, so they are never replaced. Duplicates are found only by the
    // last name, so when two commands share a long name, the first entry's value name is the one
    // takesValue will see.
    QList<OptionEntry> options{kHelp, kVersion};
    for (const CommandEntry& entry : commandTable()) {
        for (const OptionEntry& option : entry.options) {
            const bool known = std::any_of(options.cbegin(), options.cend(),
                                           [&](const OptionEntry& o) { return o.names.last() == option.names.last(); });
            if (!known)
                options << option;
        }
    }
    return options;
}

// "h" gives "-h" and "database" gives "--database"; used in error messages and in the help.
QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

bool takesValue(const QString& name)
{
    // name comes without dashes; every command's options count, not only the chosen command's. For
    // example, "database" and "backup" are true, while "json", "h" and "exit-code" are false. The
    // option list is rebuilt on each call.
    const QList<OptionEntry> options = everyOption();
    return std::any_of(options.cbegin(), options.cend(),
                       [&](const OptionEntry& o) { return !o.valueName.isEmpty() && o.names.contains(name); });
}

// kHelp gives "-h, --help", kDatabase gives "--database CONNSTR", and kExitCode gives its shown
// text.
QString shownNames(const OptionEntry& option)
{
    if (!option.shown.isEmpty())
        return option.shown;
    QStringList names;
    for (const QString& name : option.names)
        names << dashed(name);
    QString shown = names.join(QStringLiteral(", "));
    if (!option.valueName.isEmpty())
        shown += QLatin1Char(' ') + option.valueName;
    return shown;
}

// The options as the general help lays them out; descriptions wrapped at word boundaries and at their own line
// breaks.
QString optionLines(const QList<OptionEntry>& options)
{
    // Trace: "  --database CONNSTR" is 20 characters, at most 23, so it is padded to 25 and the
    // description follows on the same line. "  --connect-timeout SECONDS" is 27 characters, so it
    // is written alone and the description starts on the next line, indented 25. The limit of 23
    // leaves at least two blanks before a description.
    const QString indent(kDescriptionColumn, QLatin1Char(' '));
    QString text;
    for (const OptionEntry& option : options) {
        QString line = QStringLiteral("  ") + shownNames(option);
        if (line.size() > kDescriptionColumn - 2) {
            text += line + QLatin1Char('\n');
            line.clear();
        }
        // After clear() this yields the 25-blank indent; leftJustified pads without cutting.
        line = line.leftJustified(kDescriptionColumn);
        for (const QString& paragraph : option.description.split(QLatin1Char('\n'))) {
            // Before the first paragraph the line is exactly the padded 25 characters, so nothing
            // is written; before each later paragraph the line already holds words, so the
            // description's own '\n' ends it.
            if (line.size() > kDescriptionColumn) {
                text += line + QLatin1Char('\n');
                line = indent;
            }
            for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                // A word moves to a new line only when the line already has a word and adding a
                // blank and the word would pass 110 characters. The first word after the indent is
                // always kept, however long.
                if (line.size() > kDescriptionColumn && line.size() + 1 + word.size() > kLineWidth) {
                    text += line + QLatin1Char('\n');
                    line = indent;
                }
                // No blank before the first word, because the padding already ends in blanks.
                line += (line.size() > kDescriptionColumn ? QStringLiteral(" ") : QString()) + word;
            }
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString commandHelp(const CommandEntry& entry)
{
    // The footer is written after a blank line only when the command has one.
    QList<OptionEntry> options = entry.options;
    options << kHelp;
    return QStringLiteral("Usage: %1 %2\n\n%3\nOptions:\n%4%5")
        .arg(kProgram, entry.synopsis, entry.description, optionLines(options),
             entry.footer.isEmpty() ? QString() : QLatin1Char('\n') + entry.footer);
}

QString generalHelp()
{
    // Written by hand, not built from commandTable, so a change to a command's options or
    // description there has to be made in this text as well.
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
        "Options (before or after the command):\n"
        "  --connect-timeout SECONDS\n"
        "                         how long to wait for a server that does not answer (default 15, or\n"
        "                         SELVARA_CONNECT_TIMEOUT)\n"
        "  --io-timeout SECONDS   how long a request to the server may go unanswered before the link counts\n"
        "                         as silent (default 120, or SELVARA_IO_TIMEOUT)\n"
        "  --database CONNSTR     the database (server:path, a local path or an alias); default:\n"
        "                         127.0.0.1:<current folder>/SELVARA.FDB\n"
        "  --json                 status, update, import-models, backup: the result as one JSON object on stdout;\n"
        "                         a usage error is one too\n"
        "  --quiet                only results and errors\n"
        "  -h, --help             this text; COMMAND --help: that command's own\n"
        "  -V, --version          the program's version\n"
        "\n"
        "The login comes from ISC_USER (default sysdba) and ISC_PASSWORD (default masterkey).\n"
        "update, import-models, export-models, backup and a failed connection are recorded in\n"
        "$XDG_STATE_HOME/selvara-update/runs.jsonl (default ~/.local/state); SELVARA_RUN_LOG=0 turns that off,\n"
        "SELVARA_RUN_LOG=FILE names another file.\n"
        "Exit status: 0 done, 1 the operation failed, 2 usage error, 3 cannot connect.\n");
}

// QCommandLineParser has no option whose value may be left out: "--exit-code=VALUE" becomes "--exit-code" for it, and
// VALUE is kept here. Arguments that are an option's value, and those after "--", stay as they are.
struct ExitCodeArguments
{
    // args is the line with each "--exit-code=VALUE" replaced by "--exit-code". value is the VALUE
    // of the last such argument, and stays nullopt when "--exit-code" never came with "=".
    // "--exit-code=" gives an empty value, which exitCodeValue then rejects.
    QStringList args;
    std::optional<QString> value;
};

ExitCodeArguments splitExitCode(const QStringList& args)
{
    const QString prefix = QStringLiteral("--exit-code=");
    ExitCodeArguments split{args, std::nullopt};
    for (qsizetype i = 0; i < split.args.size(); ++i) {
        const QString& arg = split.args.at(i);
        // Whatever follows "--" is positional, so it is not rewritten.
        if (arg == QStringLiteral("--"))
            break;
        // Only the double-dash long form is recognised; "-exit-code=..." passes through unchanged.
        if (arg.startsWith(prefix)) {
            split.value = arg.mid(prefix.size());
            split.args[i] = QStringLiteral("--exit-code");
        } else if (arg.startsWith(QStringLiteral("--")) && !arg.contains(QLatin1Char('=')) && takesValue(arg.mid(2))) {
            ++i;
        }
    }
    return split;
}

void addOptions(QCommandLineParser& parser, const QList<OptionEntry>& options)
{
    // An empty valueName makes the parser's option a switch.
    for (const OptionEntry& option : options)
        parser.addOption(QCommandLineOption(option.names, option.description, option.valueName));
}

// The parser's first error in our words. command: the command whose parser it is; empty before one is known.
[[noreturn]] void throwParseError(const QCommandLineParser& parser, const QStringList& args, const QString& command)
{
    // Errors are checked in this order: an unknown option, a last option with no value, "=value"
    // given to a switch, and finally the parser's own text. For example, "status --backup f" gives
    // "status takes no --backup", because backup is an option of other commands. With no command
    // yet, the same line gives "Unknown option: --backup". For fleet, an option that no command
    // knows gives "Unknown option of fleet: --x".
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString name = unknown.first();
        const QList<OptionEntry> options = everyOption();
        const bool ofAnotherCommand =
            std::any_of(options.cbegin(), options.cend(), [&](const OptionEntry& o) { return o.names.contains(name); });
        if (ofAnotherCommand && !command.isEmpty())
            throw UsageError{QStringLiteral("%1 takes no %2").arg(command, dashed(name))};
        throw UsageError{(command == QStringLiteral("fleet") ? QStringLiteral("Unknown option of fleet: ")
                                                             : QStringLiteral("Unknown option: "))
                         + dashed(name)};
    }
    // Only the last argument can lack its value: the parser takes whatever follows an option as its value.
    const QString last = args.value(args.size() - 1);
    // With no arguments, args.value(-1) is an empty string, so this check passes.
    if (last.startsWith(QStringLiteral("--")) && takesValue(last.mid(2)))
        throw UsageError{last + QStringLiteral(" needs a value")};
    // Finds a switch given a value, such as "--json=1", which gives "--json takes no value";
    // arguments after "--" are not looked at.
    for (const QString& arg : args) {
        if (arg == QStringLiteral("--"))
            break;
        const QString name = arg.mid(2).section(QLatin1Char('='), 0, 0);
        if (arg.startsWith(QStringLiteral("--")) && arg.contains(QLatin1Char('=')) && !takesValue(name))
            throw UsageError{QStringLiteral("--%1 takes no value").arg(name)};
    }
    // Reached when none of the cases above explains the failure.
    throw UsageError{parser.errorText()};
}

// The options of one command as its parser read them.
class ParsedCommand
{
public:
    // Registers the command's options plus help and version, then parses with kProgram in front. A
    // failure is reported under the command's name, so messages can say "update takes no --form".
    ParsedCommand(const CommandEntry& entry, const QStringList& args) : m_command(entry)
    {
        addOptions(m_parser, m_command.options);
        addOptions(m_parser, {kHelp, kVersion});
        if (!m_parser.parse(QStringList{kProgram} + args))
            throwParseError(m_parser, args, m_command.name);
    }

    // Only for an option of this command: asking the parser about another one is a programming error.
    bool isSet(const QString& name) const { return m_parser.isSet(name); }
    std::optional<QString> value(const QString& name) const
    {
        // Distinguishes "not given" (nullopt) from "given empty", as in "--only-failed=", which
        // fleetOptions rejects.
        return m_parser.isSet(name) ? std::optional<QString>(m_parser.value(name)) : std::nullopt;
    }
    bool takes(const QString& name) const
    {
        // singleOptions reads every option any single command has, through the IfTaken forms;
        // takes keeps this parser from being asked about an option it never registered, and such
        // an option reads as not set or absent.
        return std::any_of(m_command.options.cbegin(), m_command.options.cend(),
                           [&](const OptionEntry& o) { return o.names.contains(name); });
    }
    bool isSetIfTaken(const QString& name) const { return takes(name) && isSet(name); }
    std::optional<QString> valueIfTaken(const QString& name) const { return takes(name) ? value(name) : std::nullopt; }
    // The arguments after the command's name.
    QStringList positional() const { return m_parser.positionalArguments().mid(1); }

    // A whole number of seconds above 0, or none when the option is not given.
    std::optional<int> seconds(const QString& name) const
    {
        // "30" gives 30. "0", "-5", "1.5", a number out of int range, or text throws. Absent, or
        // not an option of this command, gives nullopt.
        const std::optional<QString> text = valueIfTaken(name);
        if (!text)
            return std::nullopt;
        bool isNumber = false;
        const int seconds = text->toInt(&isNumber);
        if (!isNumber || seconds <= 0)
            throw UsageError{QStringLiteral("--%1 needs a number of seconds above 0").arg(name)};
        return seconds;
    }

private:
    // Refers into commandTable's static list, which outlives this object.
    const CommandEntry& m_command;
    QCommandLineParser m_parser;
};

// status --exit-code's value: "update" (also when it is left out) or "models".
QString exitCodeValue(const std::optional<QString>& value)
{
    // Plain "--exit-code" (nullopt) and "=update" give "update", and "=models" gives "models".
    // Anything else, including an empty value, is a usage error, so a set exitCode is never empty.
    if (!value || *value == QStringLiteral("update"))
        return QStringLiteral("update");
    if (*value == QStringLiteral("models"))
        return QStringLiteral("models");
    throw UsageError{QStringLiteral("--exit-code takes update or models: --exit-code=") + *value};
}

void throwUnexpected(const QStringList& extra)
{
    // Names only the first surplus argument: for "backup a b" the message is "Unexpected argument:
    // b".
    if (!extra.isEmpty())
        throw UsageError{QStringLiteral("Unexpected argument: ") + extra.first()};
}

Options singleOptions(const ParsedCommand& parsed, const QString& command, const std::optional<QString>& exitCode)
{
    // Every single command goes through here; an option the command lacks comes back empty or
    // false, so later checks can test fields without knowing the command.
    Options options;
    options.command = command;
    options.database = parsed.valueIfTaken(QStringLiteral("database"));
    options.connectTimeout = parsed.seconds(QStringLiteral("connect-timeout"));
    options.ioTimeout = parsed.seconds(QStringLiteral("io-timeout"));
    options.formPath = parsed.valueIfTaken(QStringLiteral("form"));
    options.backupFile = parsed.valueIfTaken(QStringLiteral("backup"));
    options.keepPrevious = parsed.valueIfTaken(QStringLiteral("keep-previous"));
    options.yes = parsed.isSetIfTaken(QStringLiteral("yes"));
    options.json = parsed.isSetIfTaken(QStringLiteral("json"));
    options.dryRun = parsed.isSetIfTaken(QStringLiteral("dry-run"));
    options.force = parsed.isSetIfTaken(QStringLiteral("force"));
    options.onServer = parsed.isSetIfTaken(QStringLiteral("on-server"));
    options.quiet = parsed.isSetIfTaken(QStringLiteral("quiet"));
    // Of the single commands, only status takes exit-code; split.value is the VALUE from the whole
    // line.
    if (parsed.isSetIfTaken(QStringLiteral("exit-code")))
        options.exitCode = exitCodeValue(exitCode);

    QStringList positional = parsed.positional();
    // backup's FILE goes into the same field as --backup, so the on-server check below also
    // accepts "backup FILE --on-server". A backup with no file fails here, before the surplus
    // check.
    if (command == QStringLiteral("backup")) {
        if (positional.isEmpty())
            throw UsageError{QStringLiteral("backup needs the file to write")};
        options.backupFile = positional.takeFirst();
    }
    throwUnexpected(positional);
    // These rules run after all options are read, so they apply whatever order the arguments came
    // in.
    if (options.onServer && !options.backupFile)
        throw UsageError{QStringLiteral("--on-server says where --backup FILE is written; it needs --backup")};
    if (options.dryRun && options.backupFile)
        throw UsageError{QStringLiteral("--dry-run changes nothing; it takes no --backup")};
    if (options.dryRun && options.keepPrevious)
        throw UsageError{QStringLiteral("--dry-run changes nothing; it takes no --keep-previous")};
    // Only import-models needs the pair; backup's --force replaces its own FILE.
    if (command == QStringLiteral("import-models") && options.force && !options.keepPrevious)
        throw UsageError{QStringLiteral("--force replaces the file of --keep-previous; give that too")};
    return options;
}

FleetOptions fleetOptions(const ParsedCommand& parsed, const std::optional<QString>& exitCode)
{
    // Uses value and isSet directly, because every name read here is in fleet's own option list.
    FleetOptions options;
    QStringList positional = parsed.positional();
    // "fleet list.txt" lacks the command. Arguments after LIST and COMMAND fail in the surplus
    // check below.
    if (positional.size() < 2)
        throw UsageError{QStringLiteral("fleet needs a LIST file and a COMMAND")};
    options.listFile = positional.takeFirst();
    options.command = positional.takeFirst();
    const QStringList fleetCommands{QStringLiteral("status"), QStringLiteral("update"), QStringLiteral("import-models"),
                                    QStringLiteral("backup")};
    if (!fleetCommands.contains(options.command)) {
        QString text = QStringLiteral("fleet runs status, update, import-models or backup, not ") + options.command;
        // A command of the tool that fleet does not run is no typing mistake.
        const QString suggestion =
            commandNames().contains(options.command) ? QString() : closestName(options.command, fleetCommands);
        if (!suggestion.isEmpty())
            text += QStringLiteral("\ndid you mean %1?").arg(suggestion);
        throw UsageError{text};
    }
    throwUnexpected(positional);

    if (const std::optional<QString> jobs = parsed.value(QStringLiteral("jobs"))) {
        bool isNumber = false;
        options.jobs = jobs->toInt(&isNumber);
        // 0, 65 and non-numbers are refused; when the option is absent, options.jobs keeps its
        // default.
        if (!isNumber || options.jobs < 1 || options.jobs > 64)
            throw UsageError{QStringLiteral("--jobs takes a number from 1 to 64")};
    }
    options.backupDir = parsed.value(QStringLiteral("backup-dir"));
    options.reportFile = parsed.value(QStringLiteral("report"));
    options.onlyFailedReport = parsed.value(QStringLiteral("only-failed"));
    // Absent stays nullopt; only an option given with an empty value is refused.
    if (options.onlyFailedReport && options.onlyFailedReport->isEmpty())
        throw UsageError{QStringLiteral("--only-failed needs the report file to read")};
    options.officeTimeoutSeconds = parsed.seconds(QStringLiteral("office-timeout"));
    options.connectTimeout = parsed.seconds(QStringLiteral("connect-timeout"));
    options.ioTimeout = parsed.seconds(QStringLiteral("io-timeout"));
    options.json = parsed.isSet(QStringLiteral("json"));
    options.yes = parsed.isSet(QStringLiteral("yes"));
    options.quiet = parsed.isSet(QStringLiteral("quiet"));
    if (parsed.isSet(QStringLiteral("exit-code")))
        options.exitCode = exitCodeValue(exitCode);

    // These checks need the command and all the options, so they come last.
    if (options.command == QStringLiteral("import-models") && !options.yes)
        throw UsageError{QStringLiteral("fleet import-models asks no office: give --yes to overwrite the models")};
    if (options.command == QStringLiteral("backup") && !options.backupDir)
        throw UsageError{QStringLiteral("fleet backup needs --backup-dir DIR")};
    // exitCode is empty only when --exit-code was not given, because exitCodeValue never returns
    // an empty string.
    if (!options.exitCode.isEmpty() && options.command != QStringLiteral("status"))
        throw UsageError{QStringLiteral("--exit-code belongs to fleet status")};
    if (options.command == QStringLiteral("status") && options.backupDir)
        throw UsageError{QStringLiteral("fleet status changes nothing; it takes no --backup-dir")};
    return options;
}

LogOptions logOptions(const ParsedCommand& parsed)
{
    LogOptions options;
    // log takes no positional arguments; when --last is absent, options.last keeps its default.
    throwUnexpected(parsed.positional());
    if (const std::optional<QString> last = parsed.value(QStringLiteral("last"))) {
        bool isNumber = false;
        options.last = last->toInt(&isNumber);
        if (!isNumber || options.last <= 0)
            throw UsageError{QStringLiteral("--last needs a number of runs above 0")};
    }
    options.json = parsed.isSet(QStringLiteral("json"));
    return options;
}

// Optimal string alignment: insertions, deletions, substitutions and swaps of neighbours count one each.
qsizetype editDistance(const QString& a, const QString& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b, in a full
    // (|a|+1) by (|b|+1) table. The first row and the first column count pure insertions and
    // deletions.
    std::vector<std::vector<qsizetype>> d(a.size() + 1, std::vector<qsizetype>(b.size() + 1));
    for (qsizetype i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (qsizetype j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours cost one, so "stauts" against "status" gives 1 instead of 2.
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

QString closestName(const QString& typed, const QStringList& names)
{
    // Short words are close to too much: one mistake in up to four letters, two beyond.
    const qsizetype allowed = typed.size() <= 4 ? 1 : 2;
    QString closest;
    // Starting one above the allowed distance means only names within it are ever taken. Because
    // the comparison is strict, a tie keeps the earlier name. When nothing is close enough the
    // result is empty, as for "xyz" against the commands.
    qsizetype best = allowed + 1;
    for (const QString& name : names) {
        // Case does not count: "Update" against "update" is 0. "updte" (five letters, two allowed)
        // finds "update" at 1, and "lg" (two letters, one allowed) finds "log".
        const qsizetype distance = editDistance(typed.toLower(), name.toLower());
        if (distance < best) {
            best = distance;
            closest = name;
        }
    }
    return closest;
}

QString helpText(const QString& command)
{
    const CommandEntry* entry = findCommand(command);
    // An empty or unknown command gets the general help.
    return entry ? commandHelp(*entry) : generalHelp();
}

int reportUsageError(const UsageError& e, QTextStream& out, QTextStream& err)
{
    // e.command is the known command or empty, as parseCommandLine set it, so an unknown command's
    // error is followed by the general help.
    err << e.text << QStringLiteral("\n\n") << helpText(e.command);
    err.flush();
    // With --json, a usage error is also one JSON object on out; when no command was known, its
    // "command" field is JSON null.
    if (e.json) {
        QJsonObject json = JsonReport::notStarted(e.command, QStringLiteral("usage"), e.text);
        if (e.command.isEmpty())
            json.insert(QStringLiteral("command"), QJsonValue::Null);
        JsonReport::print(out, json);
    }
    return kExitUsage;
}

CommandLine parseCommandLine(const QStringList& rawArgs)
{
    // Done first so that neither parser sees "=VALUE" on a switch, which would be an error.
    const ExitCodeArguments split = splitExitCode(rawArgs);
    const QStringList& args = split.args;

    // A first look with every option of every command: which command it is, and the switches that count before the
    // command's own parser has read the line.
    QCommandLineParser any;
    addOptions(any, everyOption());
    // Failure here is acted on only when no command is found; for a known command, its own parser
    // reports the error in its own terms.
    const bool anyParsed = any.parse(QStringList{kProgram} + args);
    // Because this parser knows every option and which ones take values, "--database x status"
    // gives "status", not "x".
    const QString command = any.positionalArguments().value(0);
    const CommandEntry* entry = findCommand(command);
    // Read here so that even a line that the command's own parser rejects is reported as JSON.
    const bool json = any.isSet(QStringLiteral("json"));

    CommandLine line;
    line.command = entry ? command : QString();
    try {
        // "--help" alone gives the general help and "update --help" gives update's. "updte --help"
        // goes on to the unknown-command error with its suggestion. Version wins whatever the
        // command is.
        if (any.isSet(QStringLiteral("help")) && (entry || command.isEmpty())) {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (any.isSet(QStringLiteral("version"))) {
            line.action = CommandLine::Action::Version;
            return line;
        }
        if (command.isEmpty()) {
            // "--bogus" with no command gives "Unknown option: --bogus" rather than "No command
            // given".
            if (!anyParsed)
                throwParseError(any, args, {});
            throw UsageError{QStringLiteral("No command given")};
        }
        if (!entry) {
            QString text = QStringLiteral("Unknown command: ") + command;
            const QString suggestion = closestName(command, commandNames());
            if (!suggestion.isEmpty())
                text += QStringLiteral("\ndid you mean %1?").arg(suggestion);
            throw UsageError{text};
        }

        // The command's parser reads the same rewritten arguments again, now knowing only its own
        // options.
        const ParsedCommand parsed(*entry, args);
        if (command == QStringLiteral("fleet"))
            line.fleet = fleetOptions(parsed, split.value);
        else if (command == QStringLiteral("log"))
            line.log = logOptions(parsed);
        else
            line.options = singleOptions(parsed, command, split.value);
    } catch (UsageError& e) {
        // The exception is caught by reference and rethrown with "throw;", so these fields travel
        // with it: the command is empty when it was unknown, and json comes from the first parser.
        e.command = line.command;
        e.json = json;
        throw;
    }
    return line;
}
