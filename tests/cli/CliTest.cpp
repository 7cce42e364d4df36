/*
 * Drives the command-line tool end to end: in process through runCli with captured streams
 * (runIn), or as the built binary through QProcess wherever signals, exit codes, time limits or
 * mounted disks matter. Tests build an office database from fixtures and run status, update,
 * import-models, backup and export-models. They then check the text on stdout and stderr, the
 * single JSON object that --json writes, and what the database holds afterwards. Relays that slow,
 * cut or drop commit replies, and private servers, break the connection at chosen points so that
 * the reports for interrupted runs, broken connections and commits of unknown outcome can be
 * checked.
 */
#include "cli/Cli.h"
#include "cli/FailureDetails.h"
#include "cli/JsonReport.h"
#include "cli/TerminalText.h"
#include "cli/TextReport.h"
#include "data/TDM.h"
#include "data/Version.h"
#include "support/CommitReplyDropper.h"
#include "support/LatencyProxy.h"
#include "support/Loopback.h"
#include "support/OfficeFixtures.h"
#include "support/PrivateServer.h"
#include "support/RecordingMainView.h"
#include "support/ScriptedPrompt.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"
#include "update/DatabaseStatus.h"
#include "update/YearlyUpdate.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The outcome of one in-process run. status stays -1 until runCli returns.
struct CliRun
{
    int status = -1;
    QString out;
    QString err;
};

// The prompt stream goes to runCli only when terminal is true. With nullptr the tool behaves as if
// no terminal is attached, so import-models without --yes is refused instead of asked (see
// AsksOnTheTerminalAndRefusesWithoutOne). input is copied because QTextStream reads from a
// modifiable QString.
CliRun runIn(const QStringList& args, const QString& input = QString(), bool terminal = false)
{
    CliRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    QString inputText = input;
    QTextStream in(&inputText);
    // runCli's return value is the process exit status that the binary would report.
    run.status = runCli(args, out, err, terminal ? &in : nullptr);
    // QTextStream buffers its writes. Without these flushes the last text would be missing from
    // run.out and run.err.
    out.flush();
    err.flush();
    return run;
}

}  // namespace

TEST(TerminalText, EscapesControlAndTextDirectionCharacters)
{
    using TerminalText::LineBreaks;
    // One case per row: the input, whether line feeds are kept, and the expected output as UTF-8
    // bytes.
    const struct
    {
        QString text;
        LineBreaks lineBreaks;
        const char* shown;
    } cases[] = {
        {QStringLiteral("2026.10 Рег.№ 1234"), LineBreaks::Escape, "2026.10 Рег.№ 1234"},
        {QStringLiteral("a\x1b[31mb"), LineBreaks::Escape, "a\\x1b[31mb"},
        {QString(QChar(0)) + QStringLiteral("\a\r\n\t\x7f"), LineBreaks::Escape, "\\x00\\x07\\x0d\\x0a\\x09\\x7f"},
        {QStringLiteral("one\ntwo\r"), LineBreaks::Keep, "one\ntwo\\x0d"},
        {QStringLiteral("\u0085\u009b\u00a0"), LineBreaks::Escape, "\\x85\\x9b\u00a0"},
        {QStringLiteral("\u202a\u202b\u202c\u202d\u202e"), LineBreaks::Escape, "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {QStringLiteral("\u2066\u2067\u2068\u2069\u200e\u200f\u061c"), LineBreaks::Keep,
         "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
        // Neighbours that are printable stay as they are; so does a character beyond the BMP.
        {QStringLiteral("\u2029\u2070\u200d\U0001F600"), LineBreaks::Escape, "\u2029\u2070\u200d\U0001F600"},
        {QStringLiteral("C:\\x1b"), LineBreaks::Escape, "C:\\x1b"},
    };
    // SCOPED_TRACE prints the expected text, so a failure names its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // shown holds UTF-8 bytes from a narrow literal, so it is decoded before the comparison.
        EXPECT_EQ(TerminalText::escaped(c.text, c.lineBreaks), QString::fromUtf8(c.shown));
    }
}

// The operations' messages break lines with a carriage return (alone or before a line feed, as a server's lines are
// joined); a line feed alone comes with a server's text and must not start a line of its own.
TEST(TerminalText, MessagesKeepTheirOwnLineBreaksOnly)
{
    // escapedMessage turns a carriage return, alone or before a line feed, into one line feed, and
    // escapes a lone line feed. Trace of the last case: "\r" gives "\n", "\r\n" gives "\n", the
    // lone "\n" gives "\x0a" and ESC gives "\x1b".
    const struct
    {
        QString text;
        const char* shown;
    } cases[] = {
        {QStringLiteral("НЕУСПЕШНО изпълнение\rпричина"), "НЕУСПЕШНО изпълнение\nпричина"},
        {QStringLiteral("first\r\nsecond\r\nthird"), "first\nsecond\nthird"},
        {QStringLiteral("exception 1\r\nx\nАктуализацията премина УСПЕШНО"),
         "exception 1\nx\\x0aАктуализацията премина УСПЕШНО"},
        {QStringLiteral("\r\r\n\n\x1b"), "\n\n\\x0a\\x1b"},
    };
    // Each row is checked on its own, with its expected text in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(TerminalText::escapedMessage(c.text), QString::fromUtf8(c.shown));
    }
}

// The keys of rows that differ from the update come from the office's database: they stay on their line, escaped.
TEST(TerminalText, StatusShowsTheKeysOfDifferingRowsEscaped)
{
    DatabaseStatus status;
    status.stamped = true;
    SectionCheck section;
    section.section = 3;
    section.firstLine = 28;
    section.lastLine = 35;
    section.holds = false;
    section.differingRows = 1;
    section.examples = {QStringLiteral("ID=a\x1b[2J\nforged")};
    status.sections = {section};
    QString text;
    QTextStream out(&text);
    TextReport::status(status, out);
    out.flush();
    // No raw ESC may reach the text, whatever field it came from.
    EXPECT_FALSE(text.contains(QChar(0x1b))) << text.toStdString();
    // The example stays on its own line after "напр.", with ESC and the line feed both escaped.
    EXPECT_TRUE(text.contains(QStringLiteral("напр. ID=a\\x1b[2J\\x0aforged\n"))) << text.toStdString();
}

// Five malformed command lines: none at all, an unknown command, an unknown option, --database
// without its value, and a surplus argument after status. Each must end with the usage exit and
// the usage line on stderr.
TEST(Cli, UsageErrorsExitWithTwoBeforeTouchingTheDatabase)
{
    for (const QStringList& args :
         {QStringList{}, QStringList{QStringLiteral("frobnicate")},
          QStringList{QStringLiteral("--bogus"), QStringLiteral("status")}, QStringList{QStringLiteral("--database")},
          QStringList{QStringLiteral("status"), QStringLiteral("extra")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const CliRun run = runIn(args);
        // The usage exit must come for every malformed form, not only for an unknown command.
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Usage: selvara-update-cli"))) << run.err.toStdString();
    }
}

// --help goes to stdout with a done exit. The version line starts with the binary's name and its
// version.
TEST(Cli, HelpAndVersion)
{
    const CliRun help = runIn({QStringLiteral("--help")});
    EXPECT_EQ(help.status, kExitDone);
    EXPECT_TRUE(help.out.contains(QStringLiteral("status")));
    const CliRun version = runIn({QStringLiteral("--version")});
    EXPECT_EQ(version.status, kExitDone);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("selvara-update-cli 2026.10.")));
}

// A bare TestDatabase rather than the office fixture: the test inserts the firm's number itself,
// plus two OPTIONS rows, one of them with a NULL stamp.
TEST(Cli, StatusShowsTheOfficeAndTheStamp)
{
    TestDatabase db;
    db.run(QStringLiteral("insert into firma (id) values (1234); insert into options values (1, '2025.10');"
                          "insert into options values (2, null)"));
    // Status lists every stamp, comma-separated, and shows a NULL stamp as NULL.
    CliRun run = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("База данни: ") + db.connectionString())) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Рег.№: 1234")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("Версия на базата: 2025.10, NULL")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("Актуализация \"2026\": не е приложена")));

    // The UPDATE has no WHERE clause, so both stamps change and the update counts as applied.
    db.run(QStringLiteral("update options set db_version = '2026.10'"));
    // "--database=VALUE" must work the same as the value given as the next argument.
    run = runIn({QStringLiteral("--database=") + db.connectionString(), QStringLiteral("status")});
    EXPECT_TRUE(run.out.contains(QStringLiteral("Актуализация \"2026\": приложена"))) << run.out.toStdString();

    // What cannot be read is named; the rest is still reported, and the run is done once it connected. A database of
    // its own: the server's garbage collector may still hold OPTIONS after the update above, refusing the DROP.
    TestDatabase damaged;
    // Three different damages in one database: a table that holds stamps is gone, a model table is
    // gone, and a column of MODELS is gone.
    damaged.run(QStringLiteral("drop table options; drop table models2taxes; alter table models drop sadarzanie"));
    run = runIn({QStringLiteral("--database"), damaged.connectionString(), QStringLiteral("status")});
    // The run still counts as done, because the tool connected and reported what it could read.
    EXPECT_EQ(run.status, kExitDone);
    EXPECT_TRUE(run.out.contains(QStringLiteral("Версия на базата: (таблицата OPTIONS не може да бъде прочетена: ")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(
        QStringLiteral("Актуализация \"2026\": неизвестно (таблицата OPTIONS не може да бъде прочетена: ")));
    // Unknown is not zero.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  MODELS: в комплекта 107, липсват неизвестно, различни неизвестно, "
                                                "други редове на офиса неизвестно (таблицата не може да бъде "
                                                "прочетена: липсва колоната SADARZANIE)")))
        << run.out.toStdString();
    // MODELS2TAXES is dropped, so all its counts are unknown.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  MODELS2TAXES: в комплекта 36, липсват неизвестно, различни "
                                                "неизвестно, други редове на офиса неизвестно (таблицата не може да "
                                                "бъде прочетена: ")));
    // Without SADARZANIE the contents cannot be compared, so the count is unknown and not zero.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  Модели с различно съдържание: неизвестно\n")));
    // MODELS2DETAIL is readable. The bare database holds none of the set's 14 rows, so all 14 are
    // missing and none differ.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  MODELS2DETAIL: в комплекта 14, липсват 14, различни 0")));
}

// ISC_PASSWORD is the variable the Firebird client reads a password from. Here it is set to a
// wrong value for one in-process run and put back right after.
TEST(Cli, ConnectionFailuresExitWithThreeAndNeverShowThePassword)
{
    const QString missing =
        QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/missing.fdb");
    TestDatabase db;
    const QByteArray password = TestDatabase::credentials().password.toUtf8();
    qputenv("ISC_PASSWORD", "wrongpassword");
    // The run happens in this process, so it sees the changed environment.
    const CliRun wrongPassword = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    // The right password is restored at once, so the runs that follow connect normally.
    qputenv("ISC_PASSWORD", password);
    EXPECT_EQ(wrongPassword.status, kExitNoConnection);
    // The wrong password must not be echoed, though the server's refusal still mentions a
    // password.
    EXPECT_FALSE(wrongPassword.err.contains(QStringLiteral("wrongpassword")));
    EXPECT_TRUE(wrongPassword.err.contains(QStringLiteral("password"))) << wrongPassword.err.toStdString();

    // Three names that cannot connect: a file that does not exist on the local server, the same
    // file reached through port 1, and an empty name.
    for (const QString& name : {missing, QStringLiteral("127.0.0.1/1:") + missing, QString()}) {
        const CliRun run = runIn({QStringLiteral("--database"), name, QStringLiteral("status")});
        EXPECT_EQ(run.status, kExitNoConnection) << name.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Няма връзка с базата данни"))) << run.err.toStdString();
        // A failed connection writes nothing to stdout. Only stderr carries the reason.
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// The built binary, whose path the build passes in SELVARA_CLI_BINARY, rather than runCli in this
// process.
TEST(Cli, RealBinaryRunsStatus)
{
    TestDatabase db;
    db.run(QStringLiteral("insert into firma (id) values (99)"));
    QProcess process;
    process.start(QStringLiteral(SELVARA_CLI_BINARY),
                  {QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    // 60 s covers a cold start of the client library and the connection.
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput()).contains(QStringLiteral("Рег.№: 99")));
}

namespace {

// Every row of the tables the update writes, as one text, to see that nothing changed.
QString updatedTables(TestDatabase& db)
{
    // Each query turns one table into a single ordered list() text, so two calls return the same
    // string only when the listed rows match. coalesce shows a NULL as '-'. For REPORTS only the
    // octet length of descr is compared, not the bytes.
    QString all;
    for (const char* sql :
         {"select list(id || '=' || coalesce(location, '-'), ';') from (select * from webservices order by id)",
          "select list(coalesce(db_version, '-'), ';') from options",
          "select list(id || coalesce(residence_, '-'), ';') from (select * from typeclient order by id)",
          "select list(id || coalesce(name, '-') || coalesce(email, '-'), ';') from (select * from municipalities "
          "order by id)",
          "select list(id || octet_length(descr), ';') from (select * from reports order by id)"})
        all += db.scalar(QString::fromUtf8(sql)).value_or(QStringLiteral("(none)")) + QLatin1Char('\n');
    // One line per table; "(none)" stands for a query that returned no value.
    return all;
}

}  // namespace

// A full update on the office fixture, in process.
TEST(CliUpdate, RunsTheUpdateAndReportsLikeTheWindow)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    // kExitDone and nothing on stderr: with no question and no error, stderr stays empty.
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // The outcome is the result a script keeps (`update > log`); stderr stays for errors and questions.
    EXPECT_EQ(run.out, QStringLiteral("Актуализацията премина УСПЕШНО\n"));
    EXPECT_EQ(run.err, QString());
    // The stamp the update writes confirms that it committed.
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
}

// The dry run lists each statement with its script line, its kind and the rows it would affect,
// separated by tabs, then says whether the real update would succeed.
TEST(CliUpdate, DryRunChangesNothingAndNamesTheFailingStatement)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    // A snapshot to compare with after the dry run.
    const QString before = updatedTables(*db);
    CliRun run = runIn(
        {QStringLiteral("--database"), db->connectionString(), QStringLiteral("update"), QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitDone) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("ред 22\tdata\t1 ред\n"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("ред 38\tdata\t1 ред\n")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("би преминала УСПЕШНО")));
    // The dry run must leave every row the update touches as it was.
    EXPECT_EQ(updatedTables(*db), before);

    // A rejection in the fourth section: the real update would have committed sections 1 to 3 by then.
    db->run(QStringLiteral("alter table typeclient drop idcard_"));
    const QString broken = updatedTables(*db);
    run = runIn(
        {QStringLiteral("--database"), db->connectionString(), QStringLiteral("update"), QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitFailed);
    // The failing statement is named with its line and text, and the server's reason names the
    // missing column.
    EXPECT_TRUE(run.out.contains(QStringLiteral("ред 28: UPDATE TYPECLIENT SET RESIDENCE_"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("IDCARD_")));
    EXPECT_EQ(updatedTables(*db), broken);
    // The dry run committed nothing, so the old stamp stays. The real update with the same damage
    // writes the stamp in section 2 (see FailureDetailsNameTheLineAndTheCommittedSections).
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));

    // No lock stays behind: another program can change the rows the dry run touched.
    db->run(QStringLiteral("update options set db_version = '2025.11'"));
}

TEST(CliUpdate, FailureDetailsNameTheLineAndTheCommittedSections)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    db->run(QStringLiteral("alter table typeclient drop idcard_"));
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    EXPECT_EQ(run.status, kExitFailed);
    // On failure stdout stays empty. The details go to stderr, starting with the failure line.
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("НЕУСПЕШНО изпълнение\n"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Операторът на ред 28 от скрипта: UPDATE TYPECLIENT")))
        << run.err.toStdString();
    // Two of the five sections were committed before the failing statement.
    EXPECT_TRUE(run.err.contains(QStringLiteral("Приложени и записани части на скрипта: 2 от 5.")));
    EXPECT_TRUE(run.err.contains(QStringLiteral("може да се пусне отново безопасно")));
    // The stamp is written in section 2, so it is already the new one even though the update
    // failed.
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
}

TEST(CliUpdate, LockConflictSaysWhoHoldsTheRows)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    Connection& other = db->connection();
    Transaction holding(other);
    holding.start();
    Statement hold(other, holding);
    hold.setSql(QStringLiteral("update typeclient set name = 'held' where id = 3"));
    // The row stays locked until the rollback below.
    hold.execute();

    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    // The conflict ends the update as a failure, and the details name the statement that met the
    // lock.
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Операторът на ред 30 от скрипта"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Друга програма държи незаписана промяна")));
    // The fixture's holding connection is the one other attachment that is counted.
    EXPECT_TRUE(run.err.contains(QStringLiteral("Други връзки към базата в момента: 1.")));
    EXPECT_TRUE(run.err.contains(QStringLiteral("пуснете \"update\" отново; това е безопасно")));
    // Releasing the row after the run ends the holding transaction before the fixture is torn
    // down.
    holding.rollback();
}

// The fixture holds 5 models, 4 of them in the set, so an import adds the set's other 103: 5 + 103
// = 108.
TEST(CliImport, AsksOnTheTerminalAndRefusesWithoutOne)
{
    auto db = officeDatabase();
    const QString models = QStringLiteral("select count(*) from models");
    const QStringList args{QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models")};

    // Without a terminal and without --yes the import cannot ask, so it refuses with the usage
    // exit and names --yes.
    CliRun run = runIn(args);
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_TRUE(run.err.contains(QStringLiteral("--yes")));

    // End of input, an empty line and "n" all decline. Each run ends as failed and changes
    // nothing.
    for (const QString& answer : {QString(), QStringLiteral("\n"), QStringLiteral("n\n")}) {
        run = runIn(args, answer, true);
        EXPECT_EQ(run.status, kExitFailed);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Продължавате ли? [y/N]")));
        EXPECT_EQ(db->scalar(models), QStringLiteral("5"));
    }

    // Only an explicit "y" on the terminal goes ahead.
    run = runIn(args, QStringLiteral("y\n"), true);
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    EXPECT_EQ(db->scalar(models), QStringLiteral("108"));

    // With --yes the question is still printed on stderr, followed by its automatic answer, while
    // stdout carries only the result line.
    run = runIn(args + QStringList{QStringLiteral("--yes")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Стандартните модели са заредени УСПЕШНО\n"));
    EXPECT_TRUE(run.err.contains(QStringLiteral("Продължавате ли? [y/N] y\n")));
}

// A CHECK that allows only NULL in ITEM refuses the import's rows for MODELS2TAXES. The earlier
// tables stay committed.
TEST(CliImport, FailureDetailsNameTheStatementAndTheCommittedTables)
{
    auto db = officeDatabase();
    // A rule of the office's own that no schema check foresees.
    db->run(QStringLiteral("alter table models2taxes add constraint no_items check (item is null)"));
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models"),
                              QStringLiteral("--yes")});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.err.contains(QStringLiteral("от скрипта на моделите: UPDATE OR INSERT INTO MODELS2TAXES")))
        << run.err.toStdString();
    // The import commits table by table in the order MODELS, MODELS2SIDES, MODELS2TAXES,
    // MODELS2DETAIL, so the two tables before the refused one are named.
    EXPECT_TRUE(run.err.contains(QStringLiteral("Записани таблици: MODELS, MODELS2SIDES.")));
}

TEST(CliBackup, WritesRefusesAndGuardsTheOperations)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    // The process id in the name keeps test processes that run at the same time from writing the
    // same file.
    const QString file = TestDatabase::databaseFolder() + QStringLiteral("/cli_backup_")
                         + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".fbk");
    // A leftover from an earlier run would otherwise make the first backup refuse an existing
    // file.
    QFile::remove(file);
    const QStringList backup{QStringLiteral("--database"), db->connectionString(), QStringLiteral("backup"), file};

    CliRun run = runIn(backup);
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // The first line of stdout names the file, so a script can read it.
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("Архивът е записан: ") + file)) << run.out.toStdString();
    // The second line says how, and why.
    EXPECT_TRUE(run.out.section(QLatin1Char('\n'), 1, 1).startsWith(QStringLiteral("Архивът е направен ")))
        << run.out.toStdString();
    // Progress goes to stderr and begins with the archiving line.
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("Архивиране на ")));
    EXPECT_GT(QFileInfo(file).size(), 0);

    // The file now exists, so a second backup without --force refuses it.
    run = runIn(backup);
    EXPECT_EQ(run.status, kExitFailed);
    // With --force the existing backup is replaced.
    run = runIn(backup + QStringList{QStringLiteral("--force")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();

    // A backup that cannot be made stops the update before any change.
    const QString nowhere = TestDatabase::databaseFolder() + QStringLiteral("/no/such/folder/x.fbk");
    // The backup that --backup asks for comes first, and its failure ends the run before any
    // statement of the update.
    run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update"),
                 QStringLiteral("--backup"), nowhere});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.err.contains(QStringLiteral("НЕУСПЕШНО архивиране"))) << run.err.toStdString();
    // The stamp still shows the old version: the update did not start.
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));
    QFile::remove(file);
}

TEST(CliFailureDetails, NameTheLineOfAMultiLineStatementAfterSetTerm)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    RecordingMainView view;
    TDM dm(view, {db->connectionString()});
    dm.IBD.open();
    const QString script = QStringLiteral("/* a header\r\n   over two lines */\r\n"
                                          "SET TERM ^ ;\r\n"
                                          "UPDATE OPTIONS SET DB_VERSION = '2026.10'^\r\n"
                                          "COMMIT^\r\n"
                                          "\r\n"
                                          "UPDATE TYPECLIENT\r\n"
                                          "   SET NOSUCH = 1\r\n"
                                          " WHERE ID = 1^\r\n");
    ScriptedPrompt prompt;
    UpdateOutcome outcome;
    // runYearlyUpdate returns false on failure and fills outcome with where it stopped.
    EXPECT_FALSE(runYearlyUpdate(dm, prompt, script, templateFoldersOfThisRun(), {}, &outcome));
    // A statement that spans several lines is placed at its first line, 7.
    EXPECT_EQ(outcome.failedLine, 7);
    const QString details = updateFailureDetails(dm, outcome);
    // The details join the statement's lines into one line, with single spaces where the line
    // breaks and indents were.
    EXPECT_TRUE(details.contains(QStringLiteral("ред 7 от скрипта: UPDATE TYPECLIENT SET NOSUCH = 1 WHERE ID = 1\n")))
        << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("части на скрипта: 1 от 5.")));
}

namespace {

// Rows of 8 KB that do not compress, enough for a backup that runs for a good part of a second.
void addBulkRows(TestDatabase& db, int rows)
{
    // A table of the test's own. Rows of 8000 characters make the backup large enough to still be
    // running when it is looked at.
    db.run(QStringLiteral("create table bulk (id integer not null primary key, payload varchar(8000))"));
    Connection& connection = db.connection();
    Transaction transaction(connection);
    transaction.start();
    // The fixture's connection and a transaction of its own. The commit at the end makes the rows
    // visible to the tool.
    Statement fill(connection, transaction);
    // The block uses its own variable as :i, so the statement is prepared with parameter checking
    // turned off.
    fill.setParamCheck(false);
    // One EXECUTE BLOCK inserts every row on the server in a single round trip. lpad repeats a
    // freshly generated UUID text up to 8000 characters.
    fill.setSql(QStringLiteral("execute block as declare i integer = 0; begin while (i < %1) do begin "
                               "insert into bulk values (:i, lpad('', 8000, uuid_to_char(gen_uuid()))); i = i + 1; "
                               "end end")
                    .arg(rows));
    fill.execute();
    fill.close();
    transaction.commit();
}

// gfix's full validation of the file; empty when the database is sound.
QString validationErrors(const QString& connectionString)
{
    // gfix -v -full validates the whole file. It runs as a separate program with the test's
    // credentials.
    const Credentials credentials = TestDatabase::credentials();
    QProcess gfix;
    gfix.start(QStringLiteral("gfix"),
               {QStringLiteral("-v"), QStringLiteral("-full"), QStringLiteral("-user"), credentials.user,
                QStringLiteral("-password"), credentials.password, connectionString});
    // The timeout is returned as text, so the caller's comparison with "" fails and shows why.
    if (!gfix.waitForFinished(120000))
        return QStringLiteral("gfix did not finish");
    QString output = QString::fromUtf8(gfix.readAllStandardOutput() + gfix.readAllStandardError());
    // A nonzero exit without any output still yields a non-empty result.
    if (gfix.exitCode() != 0 && output.isEmpty())
        output = QStringLiteral("gfix exit code %1").arg(gfix.exitCode());
    return output;
}

}  // namespace

// The embedded engine runs the backup in this process; an interrupt must cancel it, not leave the engine spinning
// when the connection closes afterwards (that showed in about every second run, hence four runs).
TEST(CliBackup, InterruptDuringAnEmbeddedBackupEndsPromptlyAndLeavesNoFile)
{
    // The bulk rows are the fixture's only additions. The fixture's connection is dropped before
    // the runs, and the binary is given the file path without a host.
    TestDatabase db;
    addBulkRows(db, 15000);
    db.disconnect();
    const QString databasePath = db.filePath();
    const QDir folder(TestDatabase::databaseFolder());
    // The pid in the name keeps test processes that run at the same time apart.
    const QString file =
        folder.filePath(QStringLiteral("cli_interrupt_%1.fbk").arg(QCoreApplication::applicationPid()));

    const struct
    {
        const char* name;
        QStringList command;
        int signal;
    } cases[] = {
        {"backup, SIGINT", {QStringLiteral("backup"), file}, SIGINT},
        {"backup, SIGTERM", {QStringLiteral("backup"), file}, SIGTERM},
        // A dropped ssh session.
        {"backup, SIGHUP", {QStringLiteral("backup"), file}, SIGHUP},
        {"update --backup, SIGINT", {QStringLiteral("update"), QStringLiteral("--backup"), file}, SIGINT},
        {"update --backup, SIGTERM", {QStringLiteral("update"), QStringLiteral("--backup"), file}, SIGTERM},
    };
    // The same target serves every case. Each case must leave nothing behind, or the next one
    // would see a file before its backup starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target's name followed by '*' matches the final file and any temporary file written
        // beside it.
        const QStringList leftoversPattern{QFileInfo(file).fileName() + QLatin1Char('*')};
        QProcess process;
        process.start(QStringLiteral(SELVARA_CLI_BINARY),
                      QStringList{QStringLiteral("--database"), databasePath} + c.command);
        ASSERT_TRUE(process.waitForStarted());

        // The partial file shows that the engine is writing the backup.
        QElapsedTimer waited;
        waited.start();
        // Polls every 5 ms, for up to 30 s, until a matching file appears. The process must still
        // be running when the signal is sent.
        while (folder.entryList(leftoversPattern, QDir::Files).isEmpty() && process.state() == QProcess::Running
               && waited.elapsed() < 30000)
            QThread::msleep(5);
        // If the process had already ended, the backup would have finished before it could be
        // interrupted, and the case would test nothing.
        ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.signal), 0);
        waited.restart();
        // waitForFinished allows 15 s, while the expectation below allows 10 s measured from the
        // signal.
        const bool ended = process.waitForFinished(15000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        // A run still going after 15 s is killed above, so one bad case cannot hang the suite.
        ASSERT_TRUE(ended) << "still running 15 s after the signal";
        EXPECT_LT(waited.elapsed(), 10000);
        // NormalExit with kExitFailed means the tool handled the signal and exited on its own,
        // rather than being ended by it.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), kExitFailed);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.contains(QStringLiteral("Архивирането е прекъснато"))) << err.toStdString();
        // Neither the backup nor its temporary file may remain.
        EXPECT_TRUE(folder.entryList(leftoversPattern, QDir::Files).isEmpty());
    }
    // After all five interrupted runs the file validates cleanly and still holds every bulk row.
    EXPECT_EQ(utf8(validationErrors(databasePath)), "");
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from bulk")), QStringLiteral("15000"));
}

namespace {

// Every --json run must write one non-empty line of valid JSON on stdout, stamped with
// schemaVersion 1 and the binary's version. The object is returned even after a failed
// expectation, so the callers' checks still run.
QJsonObject onlyJsonLine(const CliRun& run)
{
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Any other text on stdout, such as progress or a second object, breaks the one-line contract.
    EXPECT_EQ(lines.size(), 1) << run.out.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(lines.value(0).toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    // What scripts rely on in every object.
    EXPECT_EQ(document.object().value(QStringLiteral("schemaVersion")), QJsonValue(1)) << run.out.toStdString();
    EXPECT_EQ(document.object().value(QStringLiteral("toolVersion")).toString(), FileVersionText());
    return document.object();
}

struct FullDiskRun
{
    // false when no mount namespace or tmpfs could be made. Callers then skip the test instead of
    // failing it.
    bool mounted = false;
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary in a mount namespace of its own, where `folder` is a tmpfs of `size` holding a copy of `form`
// (when given), remounted read-only when asked: a full or read-only disk for this process only, gone with it. After
// the run its output ends with the line "left: <files in the folder>".
FullDiskRun runOnSmallDisk(const QString& folder, const QString& size, bool readOnly, const QString& form,
                           const QStringList& args)
{
    // The shell gets folder, size, access and form as $1 to $4. After shift 4, "$@" is the binary
    // with its arguments. Exit 99 means the tmpfs mount failed; 98 means the copy or the read-only
    // remount failed. "exit $status" passes the tool's own exit code through after the "left:"
    // line.
    const QString script =
        QStringLiteral("folder=$1; size=$2; access=$3; form=$4; shift 4\n"
                       "mount -t tmpfs -o size=$size tmpfs \"$folder\" 2>/dev/null || exit 99\n"
                       "if [ -n \"$form\" ]; then cp \"$form\" \"$folder/Main.form\" || exit 98; fi\n"
                       "if [ \"$access\" = ro ]; then mount -o remount,ro \"$folder\" || exit 98; fi\n"
                       "\"$@\"; status=$?\n"
                       "echo \"left: $(ls -A \"$folder\" | tr '\\n' ' ')\"\n"
                       "exit $status\n");
    FullDiskRun run;
    // A plain chroot, where "/" is no mount point, refuses the namespace's private propagation: no such disk there.
    QProcess probe;
    // A probe run of `unshare --mount true` tells whether this machine can make a mount namespace
    // at all.
    probe.start(QStringLiteral("unshare"), QStringList{QStringLiteral("--mount"), QStringLiteral("true")});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        run.err = QString::fromUtf8(probe.readAllStandardError());
        if (run.err.isEmpty())
            run.err = probe.errorString();
        // mounted stays false and err carries the probe's reason, so the caller skips with it.
        return run;
    }
    QProcess process;
    process.start(QStringLiteral("unshare"), QStringList{QStringLiteral("--mount"), QStringLiteral("sh"),
                                                         QStringLiteral("-c"), script, QStringLiteral("sh"), folder,
                                                         size, readOnly ? QStringLiteral("ro") : QStringLiteral("rw"),
                                                         form, QStringLiteral(SELVARA_CLI_BINARY)}
                                                 + args);
    // A run that does not end within 120 s is killed and recorded as a failure, with mounted still
    // false.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the run did not end";
        return run;
    }
    // Any exit other than 99 counts as mounted, since 99 is the only code the script uses for a
    // failed tmpfs mount.
    run.mounted = process.exitStatus() == QProcess::NormalExit && process.exitCode() != 99;
    // status is the tool's exit code, passed through by the script.
    run.status = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Waits until the server has let go of every other connection to the database (the work it was doing has ended).
bool waitForNoOtherAttachments(TestDatabase& db)
{
    // Polls every 100 ms for up to 90 s. The final call decides the result, so a release at the
    // last moment still counts.
    QElapsedTimer clock;
    clock.start();
    while (otherAttachments(db) != 0 && clock.elapsed() < 90000)
        QThread::msleep(100);
    return otherAttachments(db) == 0;
}

// Counts the rows of MODELS; the office fixture starts with 5.
const QString kCountModels = QStringLiteral("select count(*) from models");

// A command whose work is under way on the server (a trigger holds it there), and what stops it.
struct HeldCommand
{
    // Shown in SCOPED_TRACE.
    const char* name;
    // The arguments after --database; runHeld adds --json.
    QStringList command;
    // The table whose statement is slowed down, and which runHeld watches for a running statement.
    QString table;
    // Empty to slow every row. Otherwise a condition on the new row, so that only the later stage
    // that fills the contents is held.
    QString condition;
    // The text of the details that names the lines in flight, after "редове N–M ".
    QString linesOf;
    // The value JSON's linesInFlight.of must have. nullptr for the update, whose JSON is not
    // checked for it.
    const char* linesIn;
};

// Three held points: the update in its TYPECLIENT statement; the import in its MODELS script
// statements; and the import only once contents are written to MODELS.
const HeldCommand kHeldCommands[] = {
    {"update",
     {QStringLiteral("update")},
     QStringLiteral("TYPECLIENT"),
     QString(),
     QStringLiteral("от скрипта"),
     nullptr},
    {"import, script",
     {QStringLiteral("import-models"), QStringLiteral("--yes")},
     QStringLiteral("MODELS"),
     QString(),
     QStringLiteral("от скрипта на моделите"),
     "script"},
    {"import, contents",
     {QStringLiteral("import-models"), QStringLiteral("--yes")},
     QStringLiteral("MODELS"),
     QStringLiteral("new.sadarzanie is not null"),
     QStringLiteral("от съдържанията на моделите"),
     "contents"},
};

struct BinaryRun
{
    // false when the process did not end within 60 s of stop() and had to be killed.
    bool ended = false;
    // Stays CrashExit unless the process is seen to end on its own.
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary with --json on the command; once the held statement runs, stop() is called.
BinaryRun runHeld(const QString& database, const QStringList& command, TestDatabase& db, const QString& table,
                  const std::function<void(QProcess&)>& stop)
{
    // --json is appended after the command, so stdout carries the object the tests parse.
    BinaryRun run;
    QProcess process;
    process.start(QStringLiteral(SELVARA_CLI_BINARY), QStringList{QStringLiteral("--database"), database} + command
                                                          + QStringList{QStringLiteral("--json")});
    // Held for a while: the quick statements of the models script also name MODELS on their way.
    if (!process.waitForStarted() || !waitForRunningStatement(db, table, 500)) {
        // When the held statement is never seen, the process is killed and the empty run is
        // returned. The callers' ASSERT_TRUE(run.ended) then stops the case.
        ADD_FAILURE() << "the command did not reach the held statement: "
                      << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished();
        return run;
    }
    // stop() sends a signal or breaks the relay while the statement is still on the server.
    stop(process);
    // 60 s gives the tool time to cancel or notice the break, roll back and write its report.
    run.ended = process.waitForFinished(60000);
    if (!run.ended) {
        process.kill();
        process.waitForFinished();
    }
    run.exitStatus = process.exitStatus();
    run.status = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Ctrl-C or SIGTERM on a single update or import: the statement under way is cancelled, the work rolls back to its
// last commit, and the run says so as it says a failure: what stayed committed, that a rerun is safe, exit 1.
TEST(CliInterrupt, CtrlCOrSigtermSaysTheRunWasInterruptedAndWhatStayedCommitted)
{
    // Two cases: the update held in TYPECLIENT and sent SIGTERM, where sections 1 and 2 are
    // already committed; and the import held in its first table, MODELS, and sent SIGINT, where no
    // table is committed yet.
    OfficeFolder folder;
    const struct
    {
        const HeldCommand& held;
        int signal;
        QStringList said;
    } cases[] = {
        {kHeldCommands[0],
         SIGTERM,
         {QStringLiteral("Актуализацията е ПРЕКЪСНАТА: незаписаните промени са отменени."),
          QStringLiteral("Работата беше спряна, докато сървърът изпълняваше редове "),
          QStringLiteral("Приложени и записани части на скрипта: 2 от 5."),
          QStringLiteral("Скриптът може да се пусне отново безопасно")}},
        {kHeldCommands[1],
         SIGINT,
         {QStringLiteral("Вносът на стандартните модели е ПРЕКЪСНАТ: незаписаните промени са отменени."),
          QStringLiteral("Записани таблици: няма."), QStringLiteral("Вносът може да се пусне отново безопасно.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held.name);
        // A fresh office for each case, so the second case does not start from the first case's
        // changes.
        auto db = officeDatabase();
        // A long hold, far longer than the 1500 used for the connection-cut test, so only the
        // signal can end the statement.
        slowDown(*db, c.held.table, 120000, c.held.condition);
        // Client types as they are before the run. A rolled-back section 3 must leave them this
        // way.
        const QString clientTypes = typeClients(*db);
        const BinaryRun run = runHeld(db->connectionString(), c.held.command, *db, c.held.table,
                                      [&](QProcess& p) { ::kill(static_cast<pid_t>(p.processId()), c.signal); });
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitStatus, QProcess::NormalExit);
        // An interruption reports kExitFailed, the same exit as a failure.
        EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
        for (const QString& line : c.said)
            EXPECT_TRUE(run.err.contains(line)) << line.toStdString() << "\n" << run.err.toStdString();
        // The text names an interruption, not a failed run.
        EXPECT_FALSE(run.err.contains(QStringLiteral("НЕУСПЕШНО"))) << run.err.toStdString();
        const QJsonObject json = QJsonDocument::fromJson(run.out.toUtf8()).object();
        EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"))
            << run.out.toStdString();
        EXPECT_EQ(json.value(QStringLiteral("exit")).toInt(), kExitFailed);
        // No statement was refused, so no failed line is named. linesInFlight says where the work
        // stood instead.
        EXPECT_TRUE(json.value(QStringLiteral("failedLine")).isNull());
        EXPECT_GT(json.value(QStringLiteral("linesInFlight")).toObject().value(QStringLiteral("first")).toInt(), 0);
        EXPECT_TRUE(json.value(QStringLiteral("rerunSafe")).toBool());
        // What was not committed is undone: the third section of the update, every row of the import.
        EXPECT_EQ(typeClients(*db), clientTypes);
        // 5 is the fixture's count, so no model row of the import stayed.
        EXPECT_EQ(db->scalar(kCountModels), QStringLiteral("5"));
        // The run must not return before the server has let go of the cancelled work; otherwise
        // the next case's fixture could meet it.
        EXPECT_TRUE(waitForNoOtherAttachments(*db));
    }
}

// The connection breaks while a block of grouped statements is with the server: no statement of the block is named
// as the failed one (the first of them used to be); the details say that the connection broke and which lines were
// under way, and the JSON result has linesInFlight and no failedLine.
TEST(CliConnectionCut, NamesTheLinesInFlightAndBlamesNoStatement)
{
    // The relay can forward only to a server listening on this machine. Without one the test is
    // skipped.
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    OfficeFolder folder;
    for (const HeldCommand& held : kHeldCommands) {
        SCOPED_TRACE(held.name);
        auto db = officeDatabase();
        // Long enough to be cut off on the server; short enough for the server to end the orphaned work soon.
        slowDown(*db, held.table, 1500, held.condition);
        // A relay with no delay, there only to be destroyed mid-statement.
        auto relay = std::make_unique<LatencyProxy>(*port, std::chrono::microseconds(0));
        const QString through = QStringLiteral("127.0.0.1/%1:%2").arg(relay->port()).arg(db->filePath());
        // Destroying the relay breaks the client's connection while the held statement runs on the
        // server.
        const BinaryRun run = runHeld(through, held.command, *db, held.table, [&](QProcess&) { relay.reset(); });
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
        // The details name one line ("ред N") or a range ("редове N–M", with an en dash), then
        // held.linesOf, and then say that the database refused none of them.
        EXPECT_TRUE(run.err.contains(QRegularExpression(
            QStringLiteral("Връзката с базата прекъсна, докато сървърът изпълняваше (ред \\d+|редове \\d+–\\d+) %1; "
                           "нито един от тях не е отказан от базата.")
                .arg(held.linesOf))))
            << run.err.toStdString();
        // No line is named as the failed statement, since the server refused none.
        EXPECT_FALSE(run.err.contains(QStringLiteral("Операторът на ред"))) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("от съдържанията на моделите.\n"))) << run.err.toStdString();
        const QJsonObject json = QJsonDocument::fromJson(run.out.toUtf8()).object();
        // A broken connection is reported as failed, not interrupted, with neither a failed line
        // nor a failed statement.
        EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed")) << run.out.toStdString();
        EXPECT_TRUE(json.value(QStringLiteral("failedLine")).isNull());
        EXPECT_TRUE(json.value(QStringLiteral("failedStatement")).isNull());
        const QJsonObject lines = json.value(QStringLiteral("linesInFlight")).toObject();
        EXPECT_GT(lines.value(QStringLiteral("first")).toInt(), 0);
        // A range never runs backwards; a single line has first equal to last.
        EXPECT_GE(lines.value(QStringLiteral("last")).toInt(), lines.value(QStringLiteral("first")).toInt());
        // Checked for the two import cases only, where the lines may belong to the script or to
        // the contents.
        if (held.linesIn) {
            EXPECT_EQ(lines.value(QStringLiteral("of")).toString(), QString::fromLatin1(held.linesIn));
            EXPECT_TRUE(json.value(QStringLiteral("contentsLine")).isNull());
        }
        // Waits until the server has ended the orphaned work before the next case takes a fresh
        // fixture.
        EXPECT_TRUE(waitForNoOtherAttachments(*db));
    }
}

}  // namespace

TEST(CliStatus, TellsAnUpdateAppliedInPartAndHowToCompleteIt)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    // Without AZ.fr3 in the office folder the update cannot finish, so its first run must fail.
    QFile::remove(folder.path(QStringLiteral("AZ.fr3")));
    const QStringList status{QStringLiteral("--database"), db->connectionString(), QStringLiteral("status")};
    CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    ASSERT_EQ(run.status, kExitFailed);

    // Status reports the update as applied in part, names BNB27 as missing, and prints the command
    // that completes it, repeating the same --database.
    run = runIn(status);
    EXPECT_EQ(run.status, kExitDone);
    EXPECT_TRUE(
        run.out.contains(QStringLiteral("Актуализация \"2026\": приложена частично: липсва BNB27. Довършва се с "
                                        "\"selvara-update-cli --database ")
                         + db->connectionString() + QStringLiteral(" update\"")))
        << run.out.toStdString();
    // AZ is reported as stored with its size in bytes, BNB27 as not stored.
    EXPECT_TRUE(run.out.contains(QStringLiteral("Шаблон AZ: записан, 16 байта\nШаблон BNB27: липсва\n")));
    // The same facts in JSON: a state code, the missing templates and the command to complete
    // with.
    QJsonObject json = onlyJsonLine(runIn(status + QStringList{QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("update2026")).toString(), QStringLiteral("applied-in-part"));
    EXPECT_EQ(json.value(QStringLiteral("missing")).toArray(), QJsonArray{QStringLiteral("BNB27")});
    EXPECT_EQ(json.value(QStringLiteral("completeWith")).toString(), QStringLiteral("update"));

    // With the template file back, the next update completes.
    QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/db/templates/AZ.fr3"),
                folder.path(QStringLiteral("AZ.fr3")));
    ASSERT_EQ(runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")}).status,
              kExitDone);
    json = onlyJsonLine(runIn(status + QStringList{QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("update2026")).toString(), QStringLiteral("applied"));
    EXPECT_TRUE(json.value(QStringLiteral("missing")).toArray().isEmpty());
    // templates lists AZ first and BNB27 second, as in the text above, so index 1 is compared with
    // the size of BNB27.fr3 in the folder.
    EXPECT_EQ(json.value(QStringLiteral("templates")).toArray().at(1).toObject().value(QStringLiteral("bytes")).toInt(),
              QFileInfo(folder.path(QStringLiteral("BNB27.fr3"))).size());
}

TEST(CliStatus, ComparesTheModelsWithoutTakingOrMeetingALock)
{
    // The fixture's connection updates model 1 and keeps the change uncommitted, so the row is
    // locked while status runs.
    auto db = officeDatabase();
    Connection& other = db->connection();
    Transaction holding(other);
    holding.start();
    Statement hold(other, holding);
    hold.setSql(QStringLiteral("update models set name = 'held' where id = 1"));
    hold.execute();

    // Status must not wait for the held row, or this call would not return before the commit
    // below.
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // 107 rows in the set; the office has 4 of them with other values and 1 row outside the set,
    // so 107 − 4 = 103 are missing.
    EXPECT_TRUE(run.out.contains(QStringLiteral("Стандартни модели спрямо комплекта на програмата:\n"
                                                "  MODELS: в комплекта 107, липсват 103, различни 4, други редове на "
                                                "офиса 1\n")))
        << run.out.toStdString();
    // The contents of the four shared models differ, and are named by ID.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  Модели с различно съдържание: 4 (ID 1, 8, 30, 101)\n")));
    // A second update in the held transaction, to a row status also read, succeeds. Status left no
    // lock of its own on row 30.
    hold.setSql(QStringLiteral("update models set name = 'held again' where id = 30"));
    hold.execute();
    holding.commit();
}

// Control characters stored in the database reach the terminal escaped: they can neither steer it nor forge a line.
// (The database's WIN1251 holds no text direction marks; TerminalText's own table covers those.)
TEST(CliTerminal, DatabaseTextIsShownEscapedInStatusAndDryRun)
{
    // The stamp gets ESC [2J, BEL, CR, LF and DEL. Model 30's name gets an OSC title sequence with
    // BEL, then CR LF and "    31<TAB>Y", which would read as the next row of the dry-run list.
    auto db = officeDatabase();
    db->run(QStringLiteral("update options set db_version = 'v' || ascii_char(27) || '[2J' || ascii_char(7) || "
                           "ascii_char(13) || ascii_char(10) || ascii_char(127);\n"
                           "update models set name = 'X' || ascii_char(27) || ']0;pwned' || ascii_char(7) || "
                           "ascii_char(13) || ascii_char(10) || '    31' || ascii_char(9) || 'Y' where id = 30;\n"));
    const QStringList base{QStringLiteral("--database"), db->connectionString()};

    CliRun run = runIn(base + QStringList{QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // Every control character of the stamp appears as \xNN on the stamp's own line.
    EXPECT_TRUE(run.out.contains(QStringLiteral("Версия на базата: v\\x1b[2J\\x07\\x0d\\x0a\\x7f\n")))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QChar(0x1b)));
    EXPECT_FALSE(run.out.contains(QChar(0x07)));

    // The import's dry run lists models as "    ID<TAB>name". The forged tail must stay on model
    // 30's line, escaped.
    run = runIn(base + QStringList{QStringLiteral("import-models"), QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("    30\tX\\x1b]0;pwned\\x07\\x0d\\x0a    31\\x09Y\n")))
        << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QChar(0x1b)));
    // Line breaks and a tab inside the name are escaped, so no real line begins with the forged
    // row.
    EXPECT_FALSE(run.out.contains(QStringLiteral("\n    31\t")));

    // JSON carries the text as it is.
    const QJsonObject json =
        onlyJsonLine(runIn(base + QStringList{QStringLiteral("status"), QStringLiteral("--json")}));
    // JSON is not for a terminal, so the stamp's control characters reach it as stored.
    EXPECT_EQ(json.value(QStringLiteral("versionStamps")).toArray().at(0).toString(),
              QStringLiteral("v\x1b[2J\a\r\n\x7f"));
}

// A trigger's exception text with a line feed cannot print a line that reads as the tool's own outcome.
TEST(CliTerminal, AServersLineFeedCannotForgeALine)
{
    auto db = officeDatabase();
    // The exception and the trigger are each made in a transaction of their own and committed, so
    // the update sees both.
    for (const char* ddl : {"create exception E_FORGED 'x'",
                            "create trigger OPTIONS_FORGED for OPTIONS before update as begin exception E_FORGED "
                            "'refused' || ascii_char(10) || 'Актуализацията премина УСПЕШНО'; end"}) {
        // EndAction::Rollback is passed to the transaction; commit() below ends it explicitly.
        Transaction definition(db->connection(), Transaction::EndAction::Rollback);
        definition.start();
        db->connection().executeImmediate(definition, QString::fromUtf8(ddl));
        definition.commit();
    }
    // The update's change to OPTIONS fires the trigger, whose exception text holds a line feed
    // followed by the tool's own success line.
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    // The server's line feed shows as \x0a, keeping the forged success text on the error's line.
    EXPECT_TRUE(run.err.contains(QStringLiteral("refused\\x0aАктуализацията премина УСПЕШНО"))) << run.err.toStdString();
    // No line on either stream may begin with the success text, so a script that greps for it
    // cannot be fooled.
    for (const QString& line : (run.out + run.err).split(QLatin1Char('\n')))
        EXPECT_FALSE(line.startsWith(QStringLiteral("Актуализацията премина УСПЕШНО"))) << run.err.toStdString();
}

// What a failure can leave behind, each on an office where the update and the import had succeeded: status must
// tell it, and never call a state it cannot read by a count of zero.
TEST(CliStatus, TellsTheTruthAfterWhateverAFailureLeaves)
{
    const struct
    {
        const char* name;
        const char* change;
        // When true, the change comes before the update, so the update fails in that table's
        // section.
        bool beforeTheUpdate;  // a table changed before the update: its section fails the update
        // The expected update2026 code: applied, applied-in-part, not-applied or unknown.
        const char* update2026;
        // The section numbers whose holds is not true, in the order JSON lists them.
        std::vector<int> sectionsNotHolding;
        // Besides {-1}, a single negative value below -1 stands for a count: {-105} means 105
        // entries. Anything else lists the expected IDs.
        std::vector<int> contentsDifferent;  // {-1}: null
        int unreadableTable;                 // index in models.tables, -1 for none
        // Text that the plain status output must contain.
        const char* text;
    } cases[] = {
        {"contents left NULL by a failed contents stage",
         "update models set sadarzanie = null where id < 500",
         false,
         "applied",
         {},
         {-105},
         -1,
         "  Модели с различно съдържание: 105 (ID 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "},
        {"contents empty, one byte other, and some where the set has none",
         "update models set sadarzanie = x'' where id = 30;"
         "update models set sadarzanie = overlay(sadarzanie placing 'x' from 3 for 1) where id = 1;"
         "update models set sadarzanie = x'41' where id = 101",
         false,
         "applied",
         {},
         {1, 30, 101},
         -1,
         "  Модели с различно съдържание: 3 (ID 1, 30, 101)\n"},
        {"update stopped at the client types, last year's templates stored",
         "update typeclient set residence_ = 'адрес', idcard_ = 'л.к.' where id = 1;"
         "insert into municipalities (id, name) values (281, 'СТАРА');"
         "update municipalities set email = 'obshtina2@old-mail.example.org' where id = 2",
         false,
         "applied-in-part",
         {3, 4, 5},
         {},
         -1,
         "приложена частично: не са в сила части 3, 4, 5 от скрипта. Довършва се с"},
        {"a changed stamp",
         "update options set db_version = '2025.10'",
         false,
         "not-applied",
         {2},
         {},
         -1,
         "Актуализация \"2026\": не е приложена\n"},
        {"a model table with a column dropped",
         "alter table models2sides drop side",
         false,
         "applied",
         {},
         {},
         1,
         "  MODELS2SIDES: в комплекта 53, липсват неизвестно, различни неизвестно, други редове на офиса неизвестно"},
        {"contents that cannot be read",
         "alter table models drop sadarzanie",
         false,
         "applied",
         {},
         {-1},
         0,
         "  Модели с различно съдържание: неизвестно\n"},
        {"a section's table that cannot be read",
         "drop table typeclient",
         true,
         "applied-in-part",
         {3, 4, 5},
         {},
         -1,
         "  Част 3 (редове 28-35): неизвестно (частта не може да бъде прочетена: "},
        // One byte raised by 1 and the next lowered by 16 keeps the server's HASH() ("ар" to "ба" in WIN1251).
        {"contents whose last two bytes changed so that their hash stays",
         "update models set sadarzanie = overlay(sadarzanie placing "
         "cast(ascii_char(ascii_val(cast(substring(sadarzanie from octet_length(sadarzanie) - 1 for 1) as "
         "varchar(1) character set octets)) + 1) as varchar(1) character set octets) || "
         "cast(ascii_char(ascii_val(cast(substring(sadarzanie from octet_length(sadarzanie) for 1) as "
         "varchar(1) character set octets)) - 16) as varchar(1) character set octets) "
         "from octet_length(sadarzanie) - 1 for 2) where id = 3",
         false,
         "applied",
         {},
         {3},
         -1,
         "  Модели с различно съдържание: 1 (ID 3)\n"},
        {"report templates that cannot be read",
         "drop table reports",
         false,
         "unknown",
         {},
         {},
         -1,
         "неизвестно"},
    };
    // Each case builds a fresh office and folder, runs the update and the import, and only then
    // applies its change, except the case that changes a table first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = officeDatabase();
        OfficeFolder folder;
        const QStringList base{QStringLiteral("--database"), db->connectionString()};
        // Dropping TYPECLIENT before the update makes section 3 fail, hence the failed exit below.
        if (c.beforeTheUpdate)
            db->run(QString::fromUtf8(c.change));
        ASSERT_EQ(runIn(base + QStringList{QStringLiteral("update")}).status,
                  c.beforeTheUpdate ? kExitFailed : kExitDone);
        // The import must succeed in every case, including after a failed update.
        ASSERT_EQ(runIn(base + QStringList{QStringLiteral("import-models"), QStringLiteral("--yes")}).status,
                  kExitDone);
        // The status JSON of a successful office, kept for comparison with the status after the
        // change.
        const QJsonObject clean =
            onlyJsonLine(runIn(base + QStringList{QStringLiteral("status"), QStringLiteral("--json")}));
        if (!c.beforeTheUpdate) {
            EXPECT_EQ(clean.value(QStringLiteral("update2026")).toString(), QStringLiteral("applied"));
            // A fresh connection: the fixture's own holds the tables it has used.
            db->connection().close();
            db->connection().open();
            // The change is made after both runs, so status sees what a later failure would leave.
            db->run(QString::fromUtf8(c.change));
        }

        const CliRun text = runIn(base + QStringList{QStringLiteral("status")});
        EXPECT_EQ(text.status, kExitDone);
        EXPECT_TRUE(text.out.contains(QString::fromUtf8(c.text))) << text.out.toStdString();
        const QJsonObject json =
            onlyJsonLine(runIn(base + QStringList{QStringLiteral("status"), QStringLiteral("--json")}));
        if (!c.beforeTheUpdate) {
            // The change must show in the JSON. Identical objects would mean status missed it.
            EXPECT_NE(json, clean);
        }
        EXPECT_EQ(json.value(QStringLiteral("update2026")).toString(), QString::fromUtf8(c.update2026));
        std::vector<int> notHolding;
        // Sections with holds false or null are collected; only true counts as holding.
        for (const QJsonValue& section : json.value(QStringLiteral("sections")).toArray()) {
            const QJsonObject object = section.toObject();
            // An empty unchecked list means each section was compared, not skipped.
            EXPECT_TRUE(object.value(QStringLiteral("unchecked")).toArray().isEmpty());
            if (object.value(QStringLiteral("holds")) != QJsonValue(true))
                notHolding.push_back(object.value(QStringLiteral("section")).toInt());
        }
        EXPECT_EQ(notHolding, c.sectionsNotHolding);
        // What could not be read is null, never "not stored" or an empty list.
        if (!json.value(QStringLiteral("templatesError")).isNull()) {
            for (const QJsonValue& stored : json.value(QStringLiteral("templates")).toArray())
                EXPECT_TRUE(stored.toObject().value(QStringLiteral("stored")).isNull());
        }
        // Exactly one of the two is set: the stamps, or the error that kept them from being read.
        EXPECT_EQ(json.value(QStringLiteral("versionStamps")).isNull(),
                  !json.value(QStringLiteral("versionError")).isNull());

        const QJsonObject models = json.value(QStringLiteral("models")).toObject();
        const QJsonValue contents = models.value(QStringLiteral("contentsDifferent"));
        // {-1}: the contents could not be read, so the value is null, not an empty list.
        if (c.contentsDifferent == std::vector<int>{-1}) {
            EXPECT_TRUE(contents.isNull());
        } else if (c.contentsDifferent.size() == 1 && c.contentsDifferent.front() < -1) {
            EXPECT_EQ(contents.toArray().size(), -c.contentsDifferent.front());
        } else {
            // The IDs of the differing contents, in the order JSON gives them.
            std::vector<int> ids;
            for (const QJsonValue& model : contents.toArray())
                ids.push_back(model.toObject().value(QStringLiteral("id")).toInt());
            EXPECT_EQ(ids, c.contentsDifferent);
        }
        const QJsonArray tables = models.value(QStringLiteral("tables")).toArray();
        // A table's three counts are null exactly when it is the unreadable one. With
        // unreadableTable at -1, none may be null.
        for (qsizetype i = 0; i < tables.size(); ++i) {
            const QJsonObject table = tables.at(i).toObject();
            for (const char* count : {"missing", "different", "officeRows"}) {
                EXPECT_EQ(table.value(QLatin1String(count)).isNull(), i == c.unreadableTable)
                    << table.value(QStringLiteral("table")).toString().toStdString() << " " << count;
            }
        }
    }
}

// The import's dry run names the models whose contents it would write, a NULL among them.
TEST(CliImport, DryRunCountsContentsLeftNullAsReplaced)
{
    // After a full import every model's contents match the set. The contents are then set to NULL
    // for the 105 models with ID below 500.
    auto db = officeDatabase();
    const QStringList import{QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models")};
    ASSERT_EQ(runIn(import + QStringList{QStringLiteral("--yes")}).status, kExitDone);
    db->run(QStringLiteral("update models set sadarzanie = null where id < 500"));
    const CliRun run = runIn(import + QStringList{QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // A NULL counts as contents to replace, so all 105 are counted.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  Модели, чието съдържание ще бъде заменено: 105\n")))
        << run.out.toStdString();
    // Model 30 appears in the list of models whose contents would be written.
    EXPECT_TRUE(run.out.contains(QStringLiteral("    30\tПЪЛНОМОЩНО\n")));
}

// An import that the schema cannot take does not start, and the advice says what must change before a rerun.
TEST(CliImport, SchemaThatCannotTakeTheSetStopsBeforeAnyChange)
{
    // With MODELS2DETAIL gone the import cannot write its fourth table, so it refuses before the
    // first.
    auto db = officeDatabase();
    db->run(QStringLiteral("drop table models2detail"));
    const CliRun run = runIn({QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models"),
                              QStringLiteral("--yes"), QStringLiteral("--json")});
    EXPECT_EQ(run.status, kExitFailed);
    // The reason names the missing table and the line of the models script that needs it.
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("НЕУСПЕШНО изпълнение\nВ базата липсва таблицата MODELS2DETAIL (скриптът "
                                        "на моделите, ред ")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Нищо не е променено.\n  Повторно пускане ще спре по същия начин, "
                                                "докато в базата липсват: таблица MODELS2DETAIL.")))
        << run.err.toStdString();
    // The text avoids calling a rerun safe, since it would stop the same way. JSON still sets
    // rerunSafe and lists what to fix first under mustFixFirst.
    EXPECT_FALSE(run.err.contains(QStringLiteral("безопасно")));
    const QJsonObject json = onlyJsonLine(run);
    EXPECT_TRUE(json.value(QStringLiteral("rerunSafe")).toBool());
    EXPECT_EQ(json.value(QStringLiteral("mustFixFirst")).toArray(),
              QJsonArray{QStringLiteral("таблица MODELS2DETAIL")});
    // No table was committed, and the count of 5 below confirms nothing changed.
    EXPECT_TRUE(json.value(QStringLiteral("committedTables")).toArray().isEmpty());
    EXPECT_EQ(db->scalar(QStringLiteral("select count(*) from models")), QStringLiteral("5"));
}

TEST(CliStatus, ExitCodeSaysWhetherWorkIsLeft)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    const QStringList base{QStringLiteral("--database"), db->connectionString()};
    const QStringList status = base + QStringList{QStringLiteral("status")};
    // Plain status ends as done even when work is left.
    EXPECT_EQ(runIn(status).status, kExitDone);
    // With --exit-code the pending update makes the exit failed.
    EXPECT_EQ(runIn(status + QStringList{QStringLiteral("--exit-code")}).status, kExitFailed);
    // An unknown value for --exit-code is a usage error.
    EXPECT_EQ(runIn(status + QStringList{QStringLiteral("--exit-code=bogus")}).status, kExitUsage);
    ASSERT_EQ(runIn(base + QStringList{QStringLiteral("update")}).status, kExitDone);
    // Once the update is applied, plain --exit-code ends as done.
    EXPECT_EQ(runIn(status + QStringList{QStringLiteral("--exit-code")}).status, kExitDone);
    // "=models" also counts the model import as work left, and JSON's exit field matches the
    // process status.
    const CliRun models = runIn(status + QStringList{QStringLiteral("--exit-code=models"), QStringLiteral("--json")});
    EXPECT_EQ(models.status, kExitFailed);
    EXPECT_EQ(onlyJsonLine(models).value(QStringLiteral("exit")).toInt(), kExitFailed);
    ASSERT_EQ(runIn(base + QStringList{QStringLiteral("import-models"), QStringLiteral("--yes")}).status, kExitDone);
    // After the import nothing is left, so "=models" ends as done too.
    EXPECT_EQ(runIn(status + QStringList{QStringLiteral("--exit-code=models")}).status, kExitDone);
}

TEST(CliImport, DryRunPreviewsAndKeepPreviousGuardsTheStart)
{
    auto db = officeDatabase();
    const QStringList import{QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models")};
    const QString models = QStringLiteral("select count(*) from models");

    CliRun run = runIn(import + QStringList{QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // The preview gives, per table, the rows to insert, the rows to overwrite with other values,
    // and the office rows left alone. For MODELS that is 103, 4 and 1.
    EXPECT_TRUE(run.out.contains(QStringLiteral("  MODELS: нови редове 103, презаписани с други стойности 4, остават "
                                                "непроменени редове на офиса 1\n")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("    30\tПЪЛНОМОЩНО ОБЩО\n")));
    QJsonObject json = onlyJsonLine(runIn(import + QStringList{QStringLiteral("--dry-run"), QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("would-succeed"));
    // tables[2] is MODELS2TAXES, the third table in the import's order, which has one row to
    // overwrite.
    EXPECT_EQ(
        json.value(QStringLiteral("tables")).toArray().at(2).toObject().value(QStringLiteral("overwrite")).toInt(), 1);
    // The four shared models whose contents differ are the ones listed for replacement.
    EXPECT_EQ(json.value(QStringLiteral("contentsReplaced")).toArray().size(), 4);
    EXPECT_EQ(db->scalar(models), QStringLiteral("5"));

    QTemporaryDir folder;
    // An empty file at the path, so a keep-previous file there would meet an existing file.
    const QString kept = folder.filePath(QStringLiteral("before.sql"));
    QFile existing(kept);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    // An existing file and a path in a folder that does not exist. Both are refused before the
    // import starts.
    for (const QString& file : {kept, folder.filePath(QStringLiteral("missing/before.sql"))}) {
        run = runIn(import + QStringList{QStringLiteral("--yes"), QStringLiteral("--keep-previous"), file});
        EXPECT_EQ(run.status, kExitFailed);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Вносът не е започнал: базата не е променена.")))
            << run.err.toStdString();
        EXPECT_EQ(db->scalar(models), QStringLiteral("5"));
    }
    // After the loop run holds the second case, whose file cannot be written.
    EXPECT_TRUE(run.err.contains(QStringLiteral("не може да се запише"))) << run.err.toStdString();

    // --force replaces the existing file, and the import then runs.
    run = runIn(import
                + QStringList{QStringLiteral("--yes"), QStringLiteral("--keep-previous"), kept,
                              QStringLiteral("--force"), QStringLiteral("--json")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    json = onlyJsonLine(run);
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    // The bytes reported match the size of the file written.
    EXPECT_EQ(json.value(QStringLiteral("keepPrevious")).toObject().value(QStringLiteral("bytes")).toInteger(),
              QFileInfo(kept).size());
    EXPECT_EQ(db->scalar(models), QStringLiteral("108"));
}

TEST(CliJson, OneObjectOnStdoutForEveryOutcome)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    const QStringList base{QStringLiteral("--database"), db->connectionString()};

    // A successful update with --json writes the object on stdout and nothing on stderr.
    CliRun run = runIn(base + QStringList{QStringLiteral("update"), QStringLiteral("--json")});
    QJsonObject json = onlyJsonLine(run);
    EXPECT_EQ(run.err, QString());
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    EXPECT_EQ(json.value(QStringLiteral("message")).toString(), QStringLiteral("Актуализацията премина УСПЕШНО"));
    EXPECT_EQ(json.value(QStringLiteral("committedSections")).toInt(), 5);
    EXPECT_GE(json.value(QStringLiteral("seconds")).toDouble(), 0.0);
    // connectSeconds is strictly positive, since connecting always takes some time. seconds may
    // round to zero.
    EXPECT_GT(json.value(QStringLiteral("connectSeconds")).toDouble(), 0.0);

    db->run(QStringLiteral("alter table typeclient drop idcard_"));
    run = runIn(base + QStringList{QStringLiteral("update"), QStringLiteral("--json")});
    EXPECT_EQ(run.status, kExitFailed);
    json = onlyJsonLine(run);
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(json.value(QStringLiteral("exit")).toInt(), 1);
    EXPECT_EQ(json.value(QStringLiteral("failedLine")).toInt(), 28);
    EXPECT_EQ(json.value(QStringLiteral("committedSections")).toInt(), 2);
    EXPECT_TRUE(json.value(QStringLiteral("rerunSafe")).toBool());
    // The human details still go to stderr next to the JSON object.
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("НЕУСПЕШНО изпълнение\n")));

    const QString file = TestDatabase::databaseFolder() + QStringLiteral("/cli_json_")
                         + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".fbk");
    QFile::remove(file);
    // The backup's JSON names the file and its size in bytes.
    json = onlyJsonLine(runIn(base + QStringList{QStringLiteral("backup"), file, QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    EXPECT_EQ(json.value(QStringLiteral("file")).toString(), file);
    EXPECT_EQ(json.value(QStringLiteral("bytes")).toInteger(), QFileInfo(file).size());
    // The way and its reason, as codes (which way depends on the link and the installed utility).
    EXPECT_TRUE(QStringList({QStringLiteral("utility"), QStringLiteral("stream")})
                    .contains(json.value(QStringLiteral("way")).toString()))
        << json.value(QStringLiteral("way")).toString().toStdString();
    EXPECT_FALSE(json.value(QStringLiteral("wayReason")).toString().isEmpty());
    QFile::remove(file);

    // A database file that does not exist gives the no-connection exit, still with one JSON
    // object.
    run = runIn({QStringLiteral("--database"), TestDatabase::databaseFolder() + QStringLiteral("/none.fdb"),
                 QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(run.status, kExitNoConnection);
    json = onlyJsonLine(run);
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("no-connection"));
    EXPECT_GT(json.value(QStringLiteral("connectSeconds")).toDouble(), 0.0);
    // seconds covers the whole run, connecting included, so it is never below connectSeconds.
    EXPECT_GE(json.value(QStringLiteral("seconds")).toDouble(),
              json.value(QStringLiteral("connectSeconds")).toDouble());
}

TEST(CliJson, StampedObjectsEndTheToolsLinesWithLineFeedsAndKeepTheDatabasesValues)
{
    // A hand-made object: two tool messages with CRLF, one of them nested, and a stamp read from
    // the database.
    const QJsonObject stamped = JsonReport::stamped(QJsonObject{
        {QStringLiteral("message"), QStringLiteral("a\r\nb")},
        {QStringLiteral("backup"), QJsonObject{{QStringLiteral("message"), QStringLiteral("c\r\nd")}}},
        {QStringLiteral("versionStamps"), QJsonArray{QStringLiteral("v\r\n")}},
    });
    // The tool's own messages, nested ones included, get plain line feeds.
    EXPECT_EQ(stamped.value(QStringLiteral("message")).toString(), QStringLiteral("a\nb"));
    EXPECT_EQ(stamped.value(QStringLiteral("backup")).toObject().value(QStringLiteral("message")).toString(),
              QStringLiteral("c\nd"));
    // versionStamps holds database values and keeps its CRLF as stored.
    EXPECT_EQ(stamped.value(QStringLiteral("versionStamps")).toArray().at(0).toString(), QStringLiteral("v\r\n"));
    // stamped adds schemaVersion 1 and the tool's version to the object.
    EXPECT_EQ(stamped.value(QStringLiteral("schemaVersion")), QJsonValue(1));
    EXPECT_EQ(stamped.value(QStringLiteral("toolVersion")).toString(), FileVersionText());
}

// Away from a terminal a backup says its progress against the database's size once a tenth at most; --quiet says
// nothing but the result.
TEST(CliProgress, ABackupSaysEachTenthOnceAndQuietSaysNothing)
{
    TestDatabase db;
    // The reference models plus 400 bulk rows give the database enough size for several progress
    // steps.
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
    addBulkRows(db, 400);
    QTemporaryDir folder;
    const QStringList backup{QStringLiteral("--database"), db.connectionString(), QStringLiteral("backup")};
    CliRun run = runIn(backup + QStringList{folder.filePath(QStringLiteral("a.fbk"))});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // Matches lines such as "  37% 1.2 MB of about 3.4 MB, 5.6 MB/s" and captures the percentage.
    const QRegularExpression step(QStringLiteral("^  (\\d+)% [\\d.]+ [KMG]B of about [\\d.]+ [KMG]B, [\\d.]+ [KMG]B/s"),
                                  QRegularExpression::MultilineOption);
    QList<int> tenths;
    // Each percentage is reduced to its tenth: 37 becomes 3.
    for (auto it = step.globalMatch(run.err); it.hasNext();)
        tenths << it.next().captured(1).toInt() / 10;
    EXPECT_FALSE(tenths.isEmpty()) << run.err.toStdString();
    // Tenths must strictly increase, so each is said at most once. Lines at 12% and 18% would both
    // be tenth 1 and fail.
    for (qsizetype i = 1; i < tenths.size(); ++i)
        EXPECT_GT(tenths[i], tenths[i - 1]) << run.err.toStdString();
    // runIn gives no terminal, so progress is written in lines, not redrawn with carriage returns.
    EXPECT_FALSE(run.err.contains(QLatin1Char('\r')));

    run = runIn(backup + QStringList{folder.filePath(QStringLiteral("b.fbk")), QStringLiteral("--quiet")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    // --quiet writes nothing on stderr, and the result line still goes to stdout.
    EXPECT_EQ(run.err, QString());
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("Архивът е записан: "))) << run.out.toStdString();
}

// A full or read-only disk is named as the system names it, and nothing half-written stays behind.
TEST(CliFiles, AFullOrReadOnlyDiskIsNamedByTheSystemsReason)
{
    TestDatabase db;
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
    // 40 bulk rows make a backup too large for the 160k disk used below.
    addBulkRows(db, 40);
    QTemporaryDir folder;
    const QString carriedForm = TestDatabase::sourceDir() + QStringLiteral("/resources/Main.form");
    const QString formPath = folder.filePath(QStringLiteral("Main.form"));
    const QString backupPath = folder.filePath(QStringLiteral("x.fbk"));
    const QStringList exportCommand{QStringLiteral("export-models"), QStringLiteral("--form"), formPath};
    const QStringList backupCommand{QStringLiteral("backup"), backupPath};
    const QString noSpace = QStringLiteral("No space left on device");
    const QString readOnly = QStringLiteral("Read-only file system");

    // Each case: whether the disk is read-only, the form copied onto it (empty for none), the
    // command, the file the error must name, the system's reason, and the expected last output
    // line.
    const struct
    {
        const char* name;
        bool readOnly;
        QString form;
        QStringList command;
        QString failedFile;
        QString reason;
        const char* left;
    } cases[] = {
        // The form file fits, its backup does not.
        {"export-models, full", false, carriedForm, exportCommand, formPath + QStringLiteral(".before_export"), noSpace,
         "left: Main.form \n"},
        {"backup, full", false, QString(), backupCommand, backupPath, noSpace, "left: \n"},
        {"export-models, read-only", true, carriedForm, exportCommand, formPath, readOnly, "left: Main.form \n"},
        {"backup, read-only", true, QString(), backupCommand, backupPath, readOnly, "left: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 160k tmpfs of the run's own, with the form copied in first when the case has one.
        const FullDiskRun run =
            runOnSmallDisk(folder.path(), QStringLiteral("160k"), c.readOnly, c.form,
                           QStringList{QStringLiteral("--database"), db.connectionString()} + c.command);
        if (!run.mounted)
            GTEST_SKIP() << "no mount namespace with a tmpfs here (needs root): " << utf8(run.err);
        // Every case must end as failed.
        EXPECT_EQ(run.status, kExitFailed) << utf8(run.out + run.err);
        // The message names the file that could not be written, followed by the system's own
        // reason text.
        EXPECT_TRUE(run.err.contains(
            QStringLiteral("Файлът %1 не може да се запише: %2").arg(QDir::toNativeSeparators(c.failedFile), c.reason)))
            << utf8(run.err);
        // After a failed export only the untouched Main.form remains; after a failed backup the
        // folder is empty.
        EXPECT_TRUE(run.out.endsWith(QString::fromUtf8(c.left))) << utf8(run.out);
    }
}

TEST(CliFiles, AFormFileNamedByTheUserIsNamedBackWhenMissing)
{
    // A bare database is enough: the form path fails before anything is read.
    TestDatabase db;
    const QString missing = TestDatabase::databaseFolder() + QStringLiteral("/no/such/folder/Main.form");
    const CliRun run = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("export-models"),
                              QStringLiteral("--form"), missing});
    EXPECT_EQ(run.status, kExitFailed);
    // The path appears in the message as the user gave it, with native separators.
    EXPECT_TRUE(run.err.contains(QStringLiteral("Не е намерен файлът %1.").arg(QDir::toNativeSeparators(missing))))
        << utf8(run.err);
}

// A listener whose backlog is full drops further connection requests, as a host behind a silent firewall does.
// A host that drops the request (its queue full) and one that takes the connection and never answers both fail
// within the connect timeout, with a text that says so.
TEST(Cli, AHostThatDoesNotAnswerFailsWithinTheConnectTimeout)
{
    // Binds to port 0 on the loopback, so the system picks a free port, which getsockname then
    // reads back. The listener starts with a backlog of 0.
    const auto listenOnLoopback = [](sockaddr_in& address) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 0), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return listener;
    };
    sockaddr_in dropping = {};
    const int droppingListener = listenOnLoopback(dropping);
    std::vector<int> fillers;
    // Four nonblocking connects fill the dropping listener's queue, so the tool's request gets no
    // answer.
    for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&dropping), sizeof dropping);
        fillers.push_back(filler);
    }
    // Its queue has room: the system completes the connection, and nobody ever reads from it.
    sockaddr_in silent = {};
    const int silentListener = listenOnLoopback(silent);
    // listen() again with a larger backlog lets the system complete connections that nothing ever
    // reads from.
    ASSERT_EQ(::listen(silentListener, 8), 0);

    // The timeout is given once as an option and once through SELVARA_CONNECT_TIMEOUT, then as an
    // option against the listener that accepts and stays silent.
    const struct
    {
        const char* name;
        QString database;
        QStringList arguments;
        QByteArray environment;
    } cases[] = {
        {"drops, --connect-timeout",
         QStringLiteral("127.0.0.1/%1:/srv/SELVARA.FDB").arg(ntohs(dropping.sin_port)),
         {QStringLiteral("--connect-timeout"), QStringLiteral("2")},
         QByteArray()},
        {"drops, SELVARA_CONNECT_TIMEOUT",
         QStringLiteral("127.0.0.1/%1:/srv/SELVARA.FDB").arg(ntohs(dropping.sin_port)),
         {},
         QByteArray("2")},
        {"takes the connection and never answers",
         QStringLiteral("127.0.0.1/%1:/srv/SELVARA.FDB").arg(ntohs(silent.sin_port)),
         {QStringLiteral("--connect-timeout"), QStringLiteral("2")},
         QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        // The variable is added only for the case that uses it. The other cases run with the
        // inherited environment.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!c.environment.isEmpty())
            environment.insert(QStringLiteral("SELVARA_CONNECT_TIMEOUT"), QString::fromLatin1(c.environment));
        process.setProcessEnvironment(environment);
        QElapsedTimer waited;
        waited.start();
        process.start(QStringLiteral(SELVARA_CLI_BINARY),
                      c.arguments + QStringList{QStringLiteral("--database"), c.database, QStringLiteral("status")});
        const bool ended = process.waitForFinished(30000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        ASSERT_TRUE(ended) << "still waiting after 30 s";
        // A 2-second timeout must end the run well within 10 s, while the 30 s wait above only
        // guards against a hang.
        EXPECT_LT(waited.elapsed(), 10000);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), kExitNoConnection) << err.toStdString();
        // The message names the host and the timeout in seconds.
        EXPECT_TRUE(err.contains(QStringLiteral("Сървърът 127.0.0.1 не отговори за 2 секунди"))) << err.toStdString();
    }
    // The sockets stay open until every case has run, so the dropping listener's queue stays full.
    for (const int filler : fillers)
        ::close(filler);
    ::close(droppingListener);
    ::close(silentListener);
}

// The connection breaks while a COMMIT is under way: the server has committed, its answer never arrives. The details
// say what is known for sure, that the outcome of that COMMIT is unknown, and where to look; the database holds
// what the server committed. A server of the test's own, since the relay reads the requests in clear.
class CliCommitLost : public ::testing::Test
{
protected:
    // One private server for the whole suite, with wire encryption off.
    static void SetUpTestSuite() { s_server = new PrivateServer(QStringLiteral("WireCrypt = Disabled")); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        // Each test is skipped, with the reason, when the private server could not start.
        if (!s_server->running())
            GTEST_SKIP() << "no private server: " << s_server->whyNot().toStdString();
    }

    // A fresh office database on the private server, filled from the demo data.
    std::unique_ptr<TestDatabase> office() const
    {
        auto db = std::make_unique<TestDatabase>(QStringLiteral("127.0.0.1/%1").arg(s_server->port()),
                                                 s_server->databaseFolder());
        db->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        return db;
    }

    // Runs the command on a fresh office database through a relay that answers the n-th commit request with a
    // broken connection (0: none); the commits the command asked for come back in commits.
    CliRun runCut(TestDatabase& db, const QStringList& command, int cutAt, int* commits = nullptr) const
    {
        // The relay drops the connection at the commit request numbered cutAt, counting from 1; 0
        // never cuts.
        CommitReplyDropper relay(s_server->port(), cutAt);
        const QString through = QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(db.filePath());
        CliRun run = runIn(QStringList{QStringLiteral("--database"), through} + command);
        if (commits)
            *commits = relay.commits();
        // Checks that the cut happened exactly when one was asked for, so a case cannot pass
        // without a cut.
        EXPECT_EQ(relay.cut(), cutAt > 0);
        return run;
    }

    static PrivateServer* s_server;
};

// Set in SetUpTestSuite and deleted in TearDownTestSuite.
PrivateServer* CliCommitLost::s_server = nullptr;

// The command's commits, in order: the update's five script sections, then the templates; the import's four
// tables, then the contents. Each case breaks the connection at one of them and checks what the server kept.
TEST_F(CliCommitLost, DetailsSayWhatIsCertainAndThatTheLastCommitIsUnknown)
{
    OfficeFolder folder;
    const QStringList update{QStringLiteral("update")};
    const QStringList import{QStringLiteral("import-models"), QStringLiteral("--yes")};
    const QString filledContents = QStringLiteral("select count(*) from models where sadarzanie is not null");
    const QString sides = QStringLiteral("select count(*) from models2sides");

    // What a whole import leaves, to compare with.
    auto reference = office();
    ASSERT_EQ(runCut(*reference, import, 0).status, kExitDone);

    const struct
    {
        const char* name;
        QStringList command;
        int cutAt;
        QStringList said;
        QString check;
        std::optional<QString> kept;
    } cases[] = {
        {"update, section 2 (the stamp)",
         update,
         2,
         {QStringLiteral("Със сигурност приложени и записани части на скрипта: 1 от 5."),
          QStringLiteral("Може да е записано, а може и да не е: част 2 от скрипта.")},
         QStringLiteral("select db_version from options"),
         QStringLiteral("2026.10")},
        {"update, the templates",
         update,
         6,
         {QStringLiteral("Със сигурност приложени и записани части на скрипта: 5 от 5."),
          QStringLiteral("Може да е записано, а може и да не е: шаблоните на справки AZ и BNB27.")},
         QStringLiteral("select count(*) from reports where id in ('AZ', 'BNB27')"),
         QStringLiteral("2")},
        {"import, MODELS2SIDES",
         import,
         2,
         {QStringLiteral("Със сигурност записани таблици: MODELS."),
          QStringLiteral("Може да е записано, а може и да не е: редовете на MODELS2SIDES от този опит.")},
         sides,
         reference->scalar(sides)},
        {"import, the contents",
         import,
         5,
         {QStringLiteral("Със сигурност записани таблици: MODELS, MODELS2SIDES, MODELS2TAXES, MODELS2DETAIL."),
          QStringLiteral("Може да е записано, а може и да не е: съдържанията на моделите.")},
         filledContents,
         reference->scalar(filledContents)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = office();
        const CliRun run = runCut(*db, c.command, c.cutAt);
        EXPECT_EQ(run.status, kExitFailed);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Резултатът от последния COMMIT е неизвестен: връзката с базата "
                                                    "прекъсна, преди сървърът да отговори.")))
            << run.err.toStdString();
        for (const QString& line : c.said)
            EXPECT_TRUE(run.err.contains(line)) << line.toStdString() << "\n" << run.err.toStdString();
        // The details include a status command with this database's path, to check what the server
        // kept.
        EXPECT_TRUE(run.err.contains(QStringLiteral(":%1 status").arg(db->filePath())));
        // Nothing claims the uncertain part failed or was undone.
        EXPECT_FALSE(run.err.contains(QStringLiteral("отменени")));
        EXPECT_FALSE(run.err.contains(QStringLiteral("неуспешен е записът на шаблоните")));
        // The server committed before the connection broke, so the database holds what the uncut
        // run left.
        EXPECT_EQ(db->scalar(c.check), c.kept);
    }
}

TEST_F(CliCommitLost, JsonMarksTheOutcomeUnknown)
{
    OfficeFolder folder;
    auto db = office();
    // Cut at the third commit: sections 1 and 2 are certain, the third is unknown.
    QJsonObject json = onlyJsonLine(runCut(*db, {QStringLiteral("update"), QStringLiteral("--json")}, 3));
    EXPECT_EQ(json.value(QStringLiteral("commitOutcomeUnknown")).toBool(), true);
    EXPECT_EQ(json.value(QStringLiteral("committedSections")).toInt(), 2);

    auto other = office();
    json = onlyJsonLine(
        runCut(*other, {QStringLiteral("import-models"), QStringLiteral("--yes"), QStringLiteral("--json")}, 3));
    // For the import the third commit is MODELS2TAXES: the first two tables are certain and it is
    // uncertain.
    EXPECT_EQ(json.value(QStringLiteral("commitOutcomeUnknown")).toBool(), true);
    EXPECT_EQ(json.value(QStringLiteral("committedTables")).toArray(),
              (QJsonArray{QStringLiteral("MODELS"), QStringLiteral("MODELS2SIDES")}));
    EXPECT_EQ(json.value(QStringLiteral("uncertainTables")).toArray(), QJsonArray{QStringLiteral("MODELS2TAXES")});

    // A failure that is not a broken COMMIT stays as it was.
    auto plain = office();
    // Dropping ITEM makes the import fail on MODELS2TAXES with no cut, so no outcome is unknown.
    plain->run(QStringLiteral("alter table models2taxes drop item"));
    json = onlyJsonLine(
        runCut(*plain, {QStringLiteral("import-models"), QStringLiteral("--yes"), QStringLiteral("--json")}, 0));
    EXPECT_EQ(json.value(QStringLiteral("commitOutcomeUnknown")).toBool(), false);
    EXPECT_EQ(json.value(QStringLiteral("uncertainTables")).toArray(), QJsonArray());
}

// A server that requires wire encryption by plugins the client library does not have: the failure says so in the
// tool's words and names the server's settings, beside the server's own text; it counts as no connection.
TEST(CliConnection, AnEncryptionTheClientCannotSpeakNamesTheServersSettings)
{
    // The server requires encryption through a plugin the client library does not have.
    PrivateServer server(QStringLiteral("WireCrypt = Required\nWireCryptPlugin = ChaCha"));
    if (!server.running())
        GTEST_SKIP() << server.whyNot().toStdString();
    const CliRun run =
        runIn({QStringLiteral("--database"),
               QStringLiteral("127.0.0.1/%1:%2/none.fdb").arg(server.port()).arg(server.databaseFolder()),
               QStringLiteral("status")});
    // Refused encryption counts as no connection.
    EXPECT_EQ(run.status, kExitNoConnection);
    EXPECT_TRUE(run.err.contains(QStringLiteral("изисква шифроване на връзката"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("WireCryptPlugin")));
    // The advice names a WireCrypt setting for the server, next to the server's own text.
    EXPECT_TRUE(run.err.contains(QStringLiteral("WireCrypt = Enabled")));
    EXPECT_TRUE(run.err.contains(QStringLiteral("wire encryption"))) << run.err.toStdString();
}

// A version 4 server's office database with columns of its new types on the model tables: status reads the tables and
// the contents, the import's preview agrees with the import, and the backup says it came the server's own way.
TEST(CliServer4, StatusPreviewImportAndBackupReadADatabaseWithTheNewTypes)
{
    // Runs only when SELVARA_TEST_SERVER4 names a version 4 server to connect to.
    const QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4");
    if (server4.isEmpty())
        GTEST_SKIP() << "SELVARA_TEST_SERVER4 is not set";
    TestDatabase db(server4, TestDatabase::databaseFolder());
    // Columns of the new types, with defaults, are added before the demo data, so every inserted
    // row gets values in them.
    db.run(QStringLiteral("alter table MODELS add STAMPED timestamp with time zone default current_timestamp;"
                          "alter table MODELS2TAXES add RATE decfloat(16) default 1.5"));
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    const QStringList base{QStringLiteral("--database"), db.connectionString()};

    // Status must read every model table and the contents without an error.
    QJsonObject json = onlyJsonLine(runIn(base + QStringList{QStringLiteral("status"), QStringLiteral("--json")}));
    const QJsonObject models = json.value(QStringLiteral("models")).toObject();
    EXPECT_TRUE(models.value(QStringLiteral("error")).isNull()) << QJsonDocument(json).toJson().toStdString();
    EXPECT_TRUE(models.value(QStringLiteral("contentsDifferent")).isArray());
    for (const QJsonValue table : models.value(QStringLiteral("tables")).toArray())
        EXPECT_TRUE(table.toObject().value(QStringLiteral("error")).isNull());

    // The dry run of the import must predict success on these tables.
    json = onlyJsonLine(runIn(
        base + QStringList{QStringLiteral("import-models"), QStringLiteral("--dry-run"), QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("exit")).toInt(), 0) << QJsonDocument(json).toJson().toStdString();
    const CliRun imported = runIn(base + QStringList{QStringLiteral("import-models"), QStringLiteral("--yes")});
    EXPECT_EQ(imported.status, kExitDone) << imported.err.toStdString();

    // Whole either way: the service's output, or a utility of the server's own version where one is installed.
    QTemporaryDir here;
    const QString file = here.filePath(QStringLiteral("office.fbk"));
    json = onlyJsonLine(runIn(base + QStringList{QStringLiteral("backup"), file, QStringLiteral("--json")}));
    EXPECT_EQ(json.value(QStringLiteral("exit")).toInt(), 0) << QJsonDocument(json).toJson().toStdString();
    const QString way = json.value(QStringLiteral("way")).toString();
    const QString reason = json.value(QStringLiteral("wayReason")).toString();
    // Acceptable outcomes: the service stream because of the server's version, or any way chosen
    // because it is faster or because no utility is installed.
    EXPECT_TRUE((way == QStringLiteral("stream") && reason == QStringLiteral("version"))
                || reason == QStringLiteral("faster") || reason == QStringLiteral("no-utility"))
        << QJsonDocument(json).toJson().toStdString();
    EXPECT_GT(QFileInfo(file).size(), 0);
}
