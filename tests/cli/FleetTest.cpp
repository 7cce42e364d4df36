/*
 * Checks the fleet layer that runs one command on many office databases, in three layers.
 * `parseFleetList` turns a list file into offices and refuses duplicates, unsafe labels and
 * oversized fields. `runOfficeTasks` starts tasks as child processes, at most a given number at
 * once, with hooks for finished tasks and interrupts; shell snippets stand in for offices there.
 * The remaining tests run fleet end to end against test databases. `runFleetIn` calls `runCli`
 * with the built program's path, and the interrupt tests start the program and send it signals.
 * `writeList` writes list files into an `OfficeFolder`. `officesOf` indexes the JSON lines by
 * label, with the summary under the empty key.
 */
#include "cli/Fleet.h"
#include "cli/Cli.h"
#include "cli/FleetList.h"
#include "cli/FleetScheduler.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "data/Version.h"
#include "support/LatencyProxy.h"
#include "support/OfficeFixtures.h"
#include "support/RunningProcesses.h"
#include "support/TestDatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <unistd.h>

using namespace std::literals;

namespace {

// Feeds one list that mixes a UTF-8 byte order mark, CRLF endings, a blank line, comments
// (whole-line and trailing), tabs, quoted fields with blanks, a Cyrillic label, and a doubled
// quote inside quotes.
TEST(FleetList, ReadsLabelsConnectionStringsAndPasswordVariables)
{
    const QByteArray list = "\xEF\xBB\xBF# offices of the north\r\n"
                            "\n"
                            "sofia-1   127.0.0.1:/srv/selvara/SOFIA.FDB\r\n"
                            "  varna\t\"server.varna:/srv/data/Office Data/SELVARA.FDB\"  VARNA_PASSWORD # vpn\n"
                            "\"Бургас 3\" \"/данни/бургас/SELVARA.FDB\"\n"
                            "quote \"127.0.0.1:/a \"\"b\"\".fdb\"\n";
    // The file name is passed only for messages; the bytes are parsed as given.
    const std::vector<FleetOffice> offices = parseFleetList(list, QStringLiteral("offices.txt"));
    // Four offices: the comment line and the blank line produce none.
    ASSERT_EQ(offices.size(), 4u);
    EXPECT_EQ(offices[0].label, QStringLiteral("sofia-1"));
    EXPECT_EQ(offices[0].connectionString, QStringLiteral("127.0.0.1:/srv/selvara/SOFIA.FDB"));
    // With no third field, the password variable is ISC_PASSWORD.
    EXPECT_EQ(offices[0].passwordVariable, QStringLiteral("ISC_PASSWORD"));
    EXPECT_EQ(offices[0].line, 3);
    EXPECT_EQ(offices[1].connectionString, QStringLiteral("server.varna:/srv/data/Office Data/SELVARA.FDB"));
    EXPECT_EQ(offices[1].passwordVariable, QStringLiteral("VARNA_PASSWORD"));
    EXPECT_EQ(offices[2].label, QStringLiteral("Бургас 3"));
    EXPECT_EQ(offices[2].connectionString, QStringLiteral("/данни/бургас/SELVARA.FDB"));
    // A doubled quote inside a quoted field becomes one quote character.
    EXPECT_EQ(offices[3].connectionString, QStringLiteral("127.0.0.1:/a \"b\".fdb"));
}

TEST(FleetList, RefusesWhatCannotBeRunAndNamesTheLine)
{
    const struct
    {
        std::string_view list;
        const char* expected;
    } cases[] = {
        {"a 127.0.0.1:/x.fdb\n\na 127.0.0.1:/y.fdb\n"sv, "line 3: the label \"a\" is already used on line 1"},
        {"a 127.0.0.1:/x.fdb\nb LOCALHOST/3050:/x.fdb\n"sv, "line 2: the database LOCALHOST/3050:/x.fdb is already"},
        {"a /data/x.fdb\nb /data/../data/x.fdb\n"sv, "line 2: the database"},
        // One database under other spellings: both lines are named.
        {"a 127.0.0.1:/a/a.fdb\nb 127.0.0.1:/a/../a/a.fdb\n"sv,
         "line 2: the database 127.0.0.1:/a/../a/a.fdb is already listed on line 1 as 127.0.0.1:/a/a.fdb"},
        {"a 127.0.0.1:/a/a.fdb\nb 127.0.0.1:/a//a.fdb\n"sv, "line 2: the database 127.0.0.1:/a//a.fdb is already"},
        {"a srv:/a/a.fdb\nb inet://SRV//a/./a.fdb\n"sv, "line 2: the database inet://SRV//a/./a.fdb is already"},
        {"a srv/3051:/a.fdb\nb inet4://srv:3051//a.fdb\n"sv, "line 2: the database inet4://srv:3051//a.fdb is"},
        {"a [::1]:/a.fdb\nb 127.0.0.2:/a.fdb\n"sv, "line 2: the database 127.0.0.2:/a.fdb is already listed on line 1"},
        {"a /srv/a.fdb\nb localhost:/srv/a.fdb\n"sv, "line 2: the database localhost:/srv/a.fdb is already"},
        {"\"\" 127.0.0.1:/x.fdb\n"sv, "line 1: the label is empty"},
        {"../up 127.0.0.1:/x.fdb\n"sv, "line 1: the label \"../up\" has a path separator"},
        {"a\\b 127.0.0.1:/x.fdb\n"sv, "line 1: the label \"a\\b\" has a path separator"},
        // A label reaches the terminal as it is: nothing in it may steer the terminal or reorder the table's line.
        {"ok 127.0.0.1:/x.fdb\n\"a\x1b[2Jb\" 127.0.0.1:/y.fdb\n"sv,
         "line 2: the label \"a\\x1b[2Jb\" has a control or text direction character"},
        {"\"a\rb\" 127.0.0.1:/x.fdb\n"sv, "line 1: the label \"a\\x0db\" has a control"},
        {"a\x07 127.0.0.1:/x.fdb\n"sv, "line 1: the label \"a\\x07\" has a control"},
        {"\xE2\x80\xAE"
         "evil 127.0.0.1:/x.fdb\n"sv,
         "line 1: the label \"\\u202eevil\" has a control"},
        {"a\xE2\x81\xA6"
         "b 127.0.0.1:/x.fdb\n"sv,
         "line 1: the label \"a\\u2066b\" has a control"},
        {"# only\nlonely\n"sv, "line 2: expected LABEL CONNSTR [PASSWORD_VARIABLE], found 1 fields"},
        {"a b c d\n"sv, "line 1: expected LABEL CONNSTR [PASSWORD_VARIABLE], found 4 fields"},
        {"a \"127.0.0.1:/x.fdb\n"sv, "line 1: a quote is not closed"},
        {"a 127.0.0.1:/x.fdb PASS-WORD\n"sv, "line 1: \"PASS-WORD\" is not the name of an environment variable"},
        {"a \"\"\n"sv, "line 1: the connection string is empty"},
        {"# nothing here\n\n"sv, "offices.txt: the list names no database"},
        {""sv, "offices.txt: the list names no database"},
        {"a 127.0.0.1:/x.fdb\n\x00\x01\x02"sv, "offices.txt: not a text file"},
        {"a \xE0\xE1\xE2:/x.fdb\n"sv, "offices.txt: not UTF-8 text"},
    };
    // The trace names the expected message, since a list with control bytes prints poorly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            // The byte array is built from the view's data and size. This keeps the embedded zero
            // byte of the "not a text file" row, which a C-string conversion would cut off.
            parseFleetList(QByteArray(c.list.data(), static_cast<qsizetype>(c.list.size())),
                           QStringLiteral("offices.txt"));
            // Reaching this line means the list was accepted, which no row allows.
            ADD_FAILURE() << "accepted";
        } catch (const FleetListError& e) {
            EXPECT_TRUE(e.text.contains(QString::fromUtf8(c.expected))) << e.text.toStdString();
            EXPECT_TRUE(e.text.startsWith(QStringLiteral("offices.txt"))) << e.text.toStdString();
        }
    }
}

TEST(FleetList, ChecksWhatOnlyTheSystemLimitsAndThisMachinesNamesDecide)
{
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    // 215 bytes is the longest label accepted, one byte under the 216 that the row after it
    // refuses.
    const QByteArray longest(215, 'a');
    const struct
    {
        // An empty expectation means the list must be accepted.
        QByteArray list;
        const char* expected;  // empty: the list is taken
    } cases[] = {
        {"a 127.0.0.1:/x.fdb\nb " + host + ":/x.fdb\n", "line 2: the database"},
        {"a " + host.toUpper() + "/3050:/x.fdb\nb localhost:/x.fdb\n", "line 2: the database"},
        {longest + " 127.0.0.1:/x.fdb\n", ""},
        {"ok 127.0.0.1:/y.fdb\n" + longest + "b 127.0.0.1:/x.fdb\n",
         "line 2: the label is 216 bytes long; a backup file's name takes at most 215"},
        // Two bytes a letter: 108 letters are 216 bytes.
        {QString(108, QChar(0x0416)).toUtf8() + " 127.0.0.1:/x.fdb\n", "line 1: the label is 216 bytes long"},
        {"a 127.0.0.1:/" + QByteArray(131071 - 11, 'x') + "\n", ""},
        {"a 127.0.0.1:/" + QByteArray(131072 - 11, 'x') + "\n",
         "line 1: a field of 131072 bytes is longer than a command line takes (131071)"},
        // Another port or another server is another database.
        {"a 127.0.0.1/3051:/x.fdb\nb 127.0.0.1:/x.fdb\nc other:/x.fdb\nd inet://127.0.0.1/x.fdb\n", ""},
    };
    // Each row either parses cleanly or fails with the expected message.
    for (const auto& c : cases) {
        // Only the first 80 bytes go into the trace, as some rows are over 100 KB long.
        SCOPED_TRACE(c.list.left(80).toStdString());
        try {
            parseFleetList(c.list, QStringLiteral("offices.txt"));
            // A list that parses is right only when the row expects no message.
            EXPECT_STREQ(c.expected, "") << "accepted";
        } catch (const FleetListError& e) {
            EXPECT_TRUE(*c.expected && e.text.startsWith(QStringLiteral("offices.txt, ") + QString::fromUtf8(c.expected)))
                << e.text.left(200).toStdString();
        }
    }
}

// Runs shell snippets as office tasks; a task's output tells what it saw.
std::vector<OfficeTask> shellTasks(const QStringList& scripts)
{
    std::vector<OfficeTask> tasks;
    for (const QString& script : scripts)
        tasks.push_back(
            {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, QProcessEnvironment::systemEnvironment()});
    return tasks;
}

// Builds hooks with only the finished callback set, which gets the task's index and its result.
OfficeTaskHooks finishedHook(std::function<void(std::size_t, const OfficeRun&)> finished)
{
    OfficeTaskHooks hooks;
    hooks.finished = std::move(finished);
    return hooks;
}

// Builds hooks with only the interrupts callback set. Its return value is treated as the number of
// interrupts seen so far.
OfficeTaskHooks interruptsHook(std::function<int()> interrupts)
{
    OfficeTaskHooks hooks;
    hooks.interrupts = std::move(interrupts);
    return hooks;
}

// Six tasks run with a limit of two. Each task counts how many are running at that moment, and the
// third exits with status 5; every task must still run, and none may see more than two running.
TEST(FleetScheduler, RunsAtMostJobsAtOnceAndEveryTaskWhateverOthersDo)
{
    QTemporaryDir folder;
    // Each task marks itself running, counts the marks it sees, and leaves; the third one fails.
    const QString script = QStringLiteral("touch '%1'/$$; sleep 0.3; ls '%1' | wc -l; rm '%1'/$$; exit %2");
    QStringList scripts;
    // The exit status is 5 for index 2 and 0 for the rest, so one failure sits among the
    // successes.
    for (int i = 0; i < 6; ++i)
        scripts << script.arg(folder.path()).arg(i == 2 ? 5 : 0);
    std::vector<std::size_t> order;
    // At most two at a time, and the finished hook records every completion.
    const std::vector<OfficeRun> runs = runOfficeTasks(
        shellTasks(scripts), 2, finishedHook([&](std::size_t index, const OfficeRun&) { order.push_back(index); }));
    ASSERT_EQ(runs.size(), 6u);
    // The finished hook must be called once for each task.
    EXPECT_EQ(order.size(), 6u);
    int busiest = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(runs[i].started);
        EXPECT_EQ(runs[i].exitCode, i == 2 ? 5 : 0);
        // The busiest moment is the largest count any task printed.
        busiest = std::max(busiest, runs[i].out.trimmed().toInt());
    }
    // Exactly two: the limit was reached and never exceeded, and the failing task stopped none of
    // the others.
    EXPECT_EQ(busiest, 2);
}

// The interrupts callback is polled and returns the count so far. One interrupt starts nothing
// more; two also stop the tasks that are running.
TEST(FleetScheduler, FirstInterruptStartsNoMoreSecondStopsTheRunningOnes)
{
    // Once: the running task finishes on its own, the rest never start.
    int polls = 0;
    // With one job the first task runs alone. The callback gives 0 on its first poll and 1 on
    // every later one, so the interrupt arrives while that task sleeps.
    std::vector<OfficeRun> runs =
        runOfficeTasks(shellTasks({QStringLiteral("sleep 0.3; echo finished"), QStringLiteral("echo second"),
                                   QStringLiteral("echo third")}),
                       1, interruptsHook([&] { return polls++ == 0 ? 0 : 1; }));
    // The running task finishes on its own and keeps its whole output.
    EXPECT_TRUE(runs[0].started);
    EXPECT_EQ(runs[0].out, QByteArray("finished\n"));
    // The later tasks never start after a single interrupt.
    EXPECT_FALSE(runs[1].started);
    EXPECT_FALSE(runs[2].started);

    // Twice: the running tasks get SIGINT and report how they ended.
    QElapsedTimer clock;
    clock.start();
    // Each of the two running shells traps SIGINT, prints "stopped" and exits 7. The sleep runs in
    // the background behind "wait" because a shell waiting on a foreground command runs its trap
    // only after that command ends; "wait" can be interrupted at once.
    runs = runOfficeTasks(
        shellTasks({QStringLiteral("trap 'echo stopped; exit 7' INT; sleep 30 & wait"),
                    QStringLiteral("trap 'echo stopped; exit 7' INT; sleep 30 & wait"), QStringLiteral("echo never")}),
        2, interruptsHook([&] { return clock.elapsed() > 300 ? 2 : 0; }));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Both running tasks are marked interrupted. Their exit status 7 and the "stopped" output
        // show that the trap ran.
        EXPECT_TRUE(runs[i].interrupted);
        EXPECT_EQ(runs[i].exitCode, 7);
        EXPECT_EQ(runs[i].out, QByteArray("stopped\n"));
    }
    // The third task never gets a slot.
    EXPECT_FALSE(runs[2].started);
}

// A program that cannot be started fails only its own task. The next task still runs and produces
// its output.
TEST(FleetScheduler, AProgramThatCannotStartFailsItsTaskOnly)
{
    std::vector<OfficeTask> tasks = shellTasks({QStringLiteral("echo ok")});
    // The missing program is placed first, so the one job slot must be freed again for the shell
    // task after it.
    tasks.insert(tasks.begin(), OfficeTask{QStringLiteral("/no/such/program"), {}, {}});
    const std::vector<OfficeRun> runs = runOfficeTasks(tasks, 1, {});
    // A task that never started gets the exit code -1 and a non-empty start error.
    EXPECT_EQ(runs[0].exitCode, -1);
    EXPECT_FALSE(runs[0].startError.isEmpty());
    EXPECT_EQ(runs[1].out, QByteArray("ok\n"));
}

// A list file in the folder.
QString writeList(const OfficeFolder& folder, const QString& text, const QString& name = QStringLiteral("offices.txt"))
{
    const QString file = folder.path(name);
    QFile list(file);
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(text.toUtf8()) < 0)
        ADD_FAILURE() << "cannot write the list";
    return file;
}

// Wraps a field in quotes and doubles any quote inside, the same quoting `parseFleetList` undoes.
// For example, a"b becomes "a""b".
QString quoted(const QString& field)
{
    return QLatin1Char('"') + QString(field).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// Same shape as the command-line tests' result: the status stays -1 unless `runCli` returns.
struct FleetRun
{
    int status = -1;
    QString out;
    QString err;
};

// Prepends "fleet" to the arguments and also passes the built program's path to `runCli`, so the
// fleet can start that program for the offices.
FleetRun runFleetIn(const QStringList& args)
{
    FleetRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status =
        runCli(QStringList{QStringLiteral("fleet")} + args, out, err, nullptr, QStringLiteral(SELVARA_CLI_BINARY));
    // Flushing moves the buffered text into the result's strings before it is returned.
    out.flush();
    err.flush();
    return run;
}

// The per-office objects of JSON lines, by label; the summary under "".
std::map<QString, QJsonObject> officesOf(const QString& jsonLines)
{
    std::map<QString, QJsonObject> offices;
    for (const QString& line : jsonLines.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        EXPECT_FALSE(object.isEmpty()) << line.toStdString();
        offices[object.value(QStringLiteral("summary")).toBool() ? QString()
                                                                 : object.value(QStringLiteral("label")).toString()] =
            object;
    }
    return offices;
}

// A folder the server and this process can both write to.
QString sharedFolder(const QString& name)
{
    const QString folder = TestDatabase::databaseFolder() + QLatin1Char('/') + name;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                      | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    return folder;
}

// Six offices run side by side, each with a different fate. Three succeed: one reached through the
// server, one with a blank and Cyrillic in its label, and one embedded. The others hit a lock
// conflict, an unreachable server, or a wrong password from the variable the list names. Every
// office must get its own outcome, and the report must repeat the output without any password.
TEST(Fleet, EachOfficeGetsItsOwnOutcomeAndTheOthersGoOn)
{
    OfficeFolder folder;
    auto north = officeDatabase();
    auto south = officeDatabase();
    auto local = officeDatabase(TestDatabase::Access::Embedded);
    auto locked = officeDatabase();
    auto wrongPassword = officeDatabase();
    // Port 1 on loopback, where the test relies on no server answering.
    const QString unreachable =
        QStringLiteral("127.0.0.1/1:") + TestDatabase::databaseFolder() + QStringLiteral("/nowhere.fdb");

    // Another program of the office holds a change of a row that the update rewrites.
    Connection& other = locked->connection();
    Transaction holding(other);
    holding.start();
    Statement hold(other, holding);
    hold.setSql(QStringLiteral("update typeclient set name = 'held' where id = 3"));
    hold.execute();

    // The wrong password reaches the office only through the variable named in the list's third
    // field. The checks at the end make sure its value never shows up in any output.
    const QByteArray wrong = "not-the-office-password-4711";
    qputenv("FLEET_TEST_WRONG_PASSWORD", wrong);
    // The list mixes quoted and plain connection strings. The South office names ISC_PASSWORD
    // explicitly, which matches the default.
    const QString list = writeList(folder, QStringLiteral("# the offices\n"
                                                          "north %1\n"
                                                          "\"South Офис\" %2 ISC_PASSWORD\n"
                                                          "local %3\n"
                                                          "locked %4\n"
                                                          "unreachable %5\n"
                                                          "wrong-password %6 FLEET_TEST_WRONG_PASSWORD\n")
                                               .arg(quoted(north->connectionString()), south->connectionString(),
                                                    quoted(local->connectionString()), locked->connectionString(),
                                                    unreachable, wrongPassword->connectionString()));
    // A shared folder, since the server side writes the backups of the offices it serves.
    const QString backups = sharedFolder(QStringLiteral("fleet_backups"));
    const QString report = folder.path(QStringLiteral("report.jsonl"));

    // Three jobs for six offices, a backup before each update, JSON on standard output, and the
    // same lines in a report file.
    const FleetRun run = runFleetIn({list, QStringLiteral("update"), QStringLiteral("--jobs"), QStringLiteral("3"),
                                     QStringLiteral("--backup-dir"), backups, QStringLiteral("--json"),
                                     QStringLiteral("--report"), report});
    // Releases the held row only after the run, so the locked office saw the conflict throughout.
    holding.rollback();
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();

    const std::map<QString, QJsonObject> offices = officesOf(run.out);
    // Seven objects: the six offices and the summary.
    ASSERT_EQ(offices.size(), 7u) << run.out.toStdString();
    for (const QString& label : {QStringLiteral("north"), QStringLiteral("South Офис"), QStringLiteral("local")}) {
        SCOPED_TRACE(label.toStdString());
        const QJsonObject office = offices.at(label);
        EXPECT_EQ(office.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"))
            << QJsonDocument(office).toJson().toStdString();
        // Each successful office reports its stamp before and after the update, plus its
        // registration.
        EXPECT_EQ(office.value(QStringLiteral("stampBefore")).toString(), QStringLiteral("2025.10"));
        EXPECT_EQ(office.value(QStringLiteral("stampAfter")).toString(), QStringLiteral("2026.10"));
        EXPECT_FALSE(office.value(QStringLiteral("registration")).toString().isEmpty());
        // The single-database result of the update travels along.
        EXPECT_EQ(office.value(QStringLiteral("committedSections")).toInt(), 5);
        EXPECT_TRUE(office.value(QStringLiteral("rerunSafe")).toBool());
        const QString backup = office.value(QStringLiteral("backupFile")).toString();
        // The backup file's name starts with the label and a hyphen, ends in .fbk, and is not
        // empty.
        EXPECT_TRUE(QFileInfo(backup).fileName().startsWith(label + QLatin1Char('-'))) << backup.toStdString();
        EXPECT_TRUE(backup.endsWith(QStringLiteral(".fbk")));
        EXPECT_GT(QFileInfo(backup).size(), 0);
        // Its backup object says the way and why, as the single-database result does.
        const QJsonObject backupObject = office.value(QStringLiteral("backup")).toObject();
        // The embedded office's backup is made embedded, with "local" as the reason. The other
        // offices only need to state some reason.
        if (label == QStringLiteral("local")) {
            EXPECT_EQ(backupObject.value(QStringLiteral("way")).toString(), QStringLiteral("embedded"));
            EXPECT_EQ(backupObject.value(QStringLiteral("wayReason")).toString(), QStringLiteral("local"));
        } else {
            EXPECT_FALSE(backupObject.value(QStringLiteral("wayReason")).toString().isEmpty())
                << QJsonDocument(office).toJson().toStdString();
        }
        // Each successful office also gets a progress line on standard error, after the bracketed
        // counter.
        EXPECT_TRUE(run.err.contains(QStringLiteral("] %1: updated, ").arg(label))) << run.err.toStdString();
    }
    const QJsonObject lockedOffice = offices.at(QStringLiteral("locked"));
    EXPECT_EQ(lockedOffice.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    // The locked office fails with a lock conflict and counts the one other connection that holds
    // the row.
    EXPECT_TRUE(lockedOffice.value(QStringLiteral("lockConflict")).toBool());
    EXPECT_EQ(lockedOffice.value(QStringLiteral("otherConnections")).toInt(), 1);
    EXPECT_EQ(offices.at(QStringLiteral("unreachable")).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("no-connection"));
    const QJsonObject refused = offices.at(QStringLiteral("wrong-password"));
    // A wrong password is a no-connection outcome whose message mentions the password, and the
    // office's stamp is left as it was.
    EXPECT_EQ(refused.value(QStringLiteral("outcome")).toString(), QStringLiteral("no-connection"));
    EXPECT_TRUE(refused.value(QStringLiteral("message")).toString().contains(QStringLiteral("password")));
    EXPECT_EQ(wrongPassword->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));
    EXPECT_FALSE(QFileInfo::exists(backups + QStringLiteral("/unreachable-")));
    const QJsonObject summary = offices.at(QString());
    // Three offices succeed and three fail: locked, unreachable and wrong-password.
    EXPECT_EQ(summary.value(QStringLiteral("succeeded")).toInt(), 3);
    EXPECT_EQ(summary.value(QStringLiteral("failed")).toInt(), 3);

    // The report holds the same lines; no password stands anywhere.
    QFile reportFile(report);
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QByteArray reported = reportFile.readAll();
    EXPECT_EQ(officesOf(QString::fromUtf8(reported)).size(), 7u);
    // The password of the test credentials, like the wrong one, must not appear on standard
    // output, on standard error or in the report.
    const QByteArray password = TestDatabase::credentials().password.toUtf8();
    for (const QByteArray& text : {run.out.toUtf8(), run.err.toUtf8(), reported}) {
        EXPECT_FALSE(text.contains(wrong));
        EXPECT_FALSE(text.contains(password));
    }
    // The variable and the backups are cleaned up so later tests start without them.
    qunsetenv("FLEET_TEST_WRONG_PASSWORD");
    QDir(backups).removeRecursively();
}

// The backups land in DIR on this machine, named after the labels, and restore with gbak to the same rows.
TEST(Fleet, BackupWritesEachOfficeIntoTheFolderAndTheFilesRestore)
{
    OfficeFolder folder;
    auto north = officeDatabase();
    auto local = officeDatabase(TestDatabase::Access::Embedded);
    const QString list = writeList(
        folder, QStringLiteral("north %1\nlocal %2\n").arg(north->connectionString(), local->connectionString()));
    // A folder made by the test itself; this test uses no shared folder.
    const QString backups = folder.path(QStringLiteral("backups"));
    ASSERT_TRUE(QDir().mkpath(backups));
    const FleetRun run = runFleetIn({list, QStringLiteral("backup"), QStringLiteral("--backup-dir"), backups});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();

    const Credentials credentials = TestDatabase::credentials();
    for (TestDatabase* db : {north.get(), local.get()}) {
        const QString label = db == north.get() ? QStringLiteral("north") : QStringLiteral("local");
        SCOPED_TRACE(label.toStdString());
        // Exactly one file per label, named label-YYYYMMDD-HHMMSS.fbk.
        const QStringList files = QDir(backups).entryList({label + QStringLiteral("-*.fbk")}, QDir::Files);
        ASSERT_EQ(files.size(), 1) << QDir(backups).entryList().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^%1-\\d{8}-\\d{6}\\.fbk$").arg(label)).match(files[0]).hasMatch());

        // A fresh server database serves as the restore target. Its own connection is closed while
        // gbak -rep replaces the database, and opened again after.
        TestDatabase restored(TestDatabase::Access::Server, false);
        restored.connection().close();
        QProcess gbak;
        gbak.start(QStringLiteral("gbak"),
                   {QStringLiteral("-rep"), QStringLiteral("-user"), credentials.user, QStringLiteral("-password"),
                    credentials.password, QDir(backups).filePath(files[0]), restored.connectionString()});
        // Two minutes for the restore; a non-zero exit fails the office with gbak's own error
        // text.
        ASSERT_TRUE(gbak.waitForFinished(120000));
        ASSERT_EQ(gbak.exitCode(), 0) << gbak.readAllStandardError().toStdString();
        restored.connection().open();
        // The embedded source is opened only for the queries below and closed again after them.
        if (db == local.get())
            db->connection().open();
        // The typeclient rows (with a residence or a dash), the version stamps and the firma ids,
        // each collected into one string. The restored copy must match its source on all three.
        for (const char* sql : {"select list(id || ':' || coalesce(residence_, '-'), ';') from "
                                "(select * from typeclient order by id)",
                                "select list(db_version, ';') from options", "select list(id, ';') from firma"}) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(restored.scalar(QString::fromUtf8(sql)), db->scalar(QString::fromUtf8(sql)));
        }
        if (db == local.get())
            db->connection().close();
    }
}

// Without `--json`, standard output is a table of a header and one row per office, and the
// progress lines go to standard error.
TEST(Fleet, TableOnStandardOutputProgressOnStandardError)
{
    OfficeFolder folder;
    auto north = officeDatabase();
    auto local = officeDatabase(TestDatabase::Access::Embedded);
    const QString list = writeList(
        folder, QStringLiteral("north %1\nlocal %2\n").arg(north->connectionString(), local->connectionString()));
    const FleetRun run = runFleetIn({list, QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three lines: the header and the two offices.
    ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("office"))) << lines[0].toStdString();
    // A row holds the label, a second column, the stamp before and after joined by an arrow, the
    // outcome ("checked: not applied, models differ" here) and the seconds with one decimal.
    EXPECT_TRUE(lines[1].contains(QRegularExpression(
        QStringLiteral("^north +\\S+ +2025.10 → 2025.10 +checked: not applied, models differ +\\d+\\.\\d$"))))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("local "))) << lines[2].toStdString();
    // The first progress line is "[1/2]", then the label, the outcome and the seconds. The label
    // may be either office, since either can finish first. The multiline option lets ^ and $ match
    // at each line of standard error.
    EXPECT_TRUE(run.err.contains(QRegularExpression(QStringLiteral("^\\[1/2\\] (north|local): checked: not applied, "
                                                                   "models differ, \\d+\\.\\d s$"),
                                                    QRegularExpression::MultilineOption)))
        << run.err.toStdString();
}

// A stamp that holds a newline and a terminal escape sequence must stay inside its own table row.
TEST(Fleet, DatabaseTextCannotForgeARowOfTheTable)
{
    OfficeFolder folder;
    auto office = officeDatabase();
    // The stamp is set to x, a newline, "evil", an escape character and "[K". Printed raw, this
    // would start a second row and send an escape to the terminal.
    office->run(
        QStringLiteral("update options set db_version = 'x' || ascii_char(10) || 'evil' || ascii_char(27) || '[K';\n"));
    const QString list = writeList(folder, QStringLiteral("north %1\n").arg(office->connectionString()));
    const FleetRun run = runFleetIn({list, QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Still only the header and one row, so the newline did not split the row.
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("north "))) << lines[1].toStdString();
    // Both stamps show the control characters as \x escapes.
    EXPECT_TRUE(lines[1].contains(QStringLiteral("x\\x0aevil\\x1b[K → x\\x0aevil\\x1b[K"))) << lines[1].toStdString();
    // No raw escape character reaches standard output anywhere.
    EXPECT_FALSE(run.out.contains(QChar(0x1b)));
}

// Fleet status carries each office's whole status result, and --exit-code names the offices that need work.
TEST(Fleet, StatusCarriesTheWholeResultAndNamesTheOfficesThatNeedWork)
{
    OfficeFolder folder;
    auto done = officeDatabase();
    auto fresh = officeDatabase();
    // Runs a single-database command with both streams writing into the same discarded string;
    // only the status matters here.
    const auto cli = [](const QStringList& args) {
        QString text;
        QTextStream out(&text);
        QTextStream err(&text);
        return runCli(args, out, err, nullptr);
    };
    // Updates the "done" office and imports its models, so only "fresh" is left needing work.
    ASSERT_EQ(cli({QStringLiteral("--database"), done->connectionString(), QStringLiteral("update")}), kExitDone);
    ASSERT_EQ(cli({QStringLiteral("--database"), done->connectionString(), QStringLiteral("import-models"),
                   QStringLiteral("--yes")}),
              kExitDone);
    const QString list = writeList(
        folder, QStringLiteral("done %1\nfresh %2\n").arg(done->connectionString(), fresh->connectionString()));

    // With `--exit-code=models`, the run fails because fresh needs work.
    FleetRun run =
        runFleetIn({list, QStringLiteral("status"), QStringLiteral("--exit-code=models"), QStringLiteral("--json")});
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    std::map<QString, QJsonObject> offices = officesOf(run.out);
    // The summary names only fresh in needsWork.
    EXPECT_EQ(offices.at(QString()).value(QStringLiteral("needsWork")).toArray(), QJsonArray{QStringLiteral("fresh")});
    const QJsonObject& freshResult = offices.at(QStringLiteral("fresh"));
    // Fresh's object carries the whole status result: applied state, its own exit code and the
    // detail sections.
    EXPECT_EQ(freshResult.value(QStringLiteral("update2026")).toString(), QStringLiteral("not-applied"));
    EXPECT_EQ(freshResult.value(QStringLiteral("exit")).toInt(), kExitFailed);
    for (const char* field : {"sections", "templates", "missing", "models", "versionStamps"})
        EXPECT_TRUE(freshResult.contains(QLatin1String(field))) << field;
    EXPECT_EQ(offices.at(QStringLiteral("done")).value(QStringLiteral("update2026")).toString(),
              QStringLiteral("applied"));
    EXPECT_EQ(offices.at(QStringLiteral("done")).value(QStringLiteral("exit")).toInt(), kExitDone);

    // A half-applied office reads as such in the table, whatever its stamp says.
    done->run(QStringLiteral("insert into municipalities (id, name) values (281, 'СТАРА')"));
    // A bare `--exit-code` is the update form, which counts the partial office as needing work.
    run = runFleetIn({list, QStringLiteral("status"), QStringLiteral("--exit-code")});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.out.contains(QRegularExpression(
        QStringLiteral("^done +\\S+ +2026.10 → 2026.10 +checked: partial +"), QRegularExpression::MultilineOption)))
        << run.out.toStdString();
    // With the row removed and done as the only office, the same status with `--exit-code=models`
    // succeeds.
    done->run(QStringLiteral("delete from municipalities where id = 281"));
    const QString doneOnly =
        writeList(folder, QStringLiteral("done %1\n").arg(done->connectionString()), QStringLiteral("done.txt"));
    run = runFleetIn({doneOnly, QStringLiteral("status"), QStringLiteral("--exit-code=models")});
    EXPECT_EQ(run.status, kExitDone) << run.out.toStdString();
}

// A database in a folder with blanks and Cyrillic, over the server and embedded, quoted in the list.
TEST(Fleet, ConnectionStringsWithBlanksAndCyrillicWork)
{
    OfficeFolder folder;
    const QString office = sharedFolder(QStringLiteral("Офис Бургас 3"));
    const Credentials credentials = TestDatabase::credentials();
    // The server address comes from an environment variable and defaults to loopback.
    const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    const QString onServer = server + QLatin1Char(':') + office + QStringLiteral("/Данни сървър.FDB");
    const QString embedded = office + QStringLiteral("/Данни тук.FDB");
    // Each database is created and filled with the schema and demo data before the fleet sees it.
    for (const QString& name : {onServer, embedded}) {
        Connection::createDatabase(name, credentials, false);
        Connection connection;
        connection.setDatabaseName(name);
        connection.setCredentials(credentials);
        connection.open();
        runFixtureScript(connection, TestDatabase::readSourceFile(QStringLiteral("db/schema.sql")));
        runFixtureScript(connection, TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        connection.close();
    }
    const QString list =
        writeList(folder, QStringLiteral("\"сървър в Бургас\" %1\nтук %2\n").arg(quoted(onServer), quoted(embedded)));
    const FleetRun run = runFleetIn({list, QStringLiteral("status"), QStringLiteral("--json")});
    // The run succeeds with both offices done and reading the old stamp.
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString() << run.out.toStdString();
    const std::map<QString, QJsonObject> offices = officesOf(run.out);
    for (const QString& label : {QStringLiteral("сървър в Бургас"), QStringLiteral("тук")}) {
        SCOPED_TRACE(label.toStdString());
        ASSERT_EQ(offices.count(label), 1u) << run.out.toStdString();
        EXPECT_EQ(offices.at(label).value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
        EXPECT_EQ(offices.at(label).value(QStringLiteral("stampBefore")).toString(), QStringLiteral("2025.10"));
    }
    // The databases are dropped and the shared folder removed.
    for (const QString& name : {onServer, embedded})
        Connection::dropDatabase(name, credentials);
    QDir(office).removeRecursively();
}

// Each row must end with a usage error before any office runs: a message on standard error, and
// nothing on standard output.
TEST(Fleet, UsageErrorsBeforeAnythingRuns)
{
    OfficeFolder folder;
    const QString list = writeList(folder, QStringLiteral("a 127.0.0.1:/x.fdb\n"));
    // A list whose second line repeats the first label, used for the "broken.txt" row.
    writeList(folder, QStringLiteral("a 127.0.0.1:/x.fdb\na 127.0.0.1:/y.fdb\n"), QStringLiteral("broken.txt"));
    QTemporaryDir readOnly;
    // The folder gets only owner read and search rights, so an ordinary user cannot create a
    // backup there.
    QFile::setPermissions(readOnly.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // As root the folder stays writable, so that row's expectation is emptied and it is skipped
    // below.
    const bool root = geteuid() == 0;
    const struct
    {
        QStringList args;
        const char* expected;
    } cases[] = {
        {{list}, "fleet needs a LIST file and a COMMAND"},
        {{list, QStringLiteral("export-models")}, "fleet runs status, update, import-models or backup"},
        {{list, QStringLiteral("import-models")}, "give --yes"},
        {{list, QStringLiteral("backup")}, "fleet backup needs --backup-dir DIR"},
        {{list, QStringLiteral("status"), QStringLiteral("--jobs"), QStringLiteral("0")}, "--jobs takes a number"},
        {{folder.path(QStringLiteral("missing.txt")), QStringLiteral("status")}, "missing.txt"},
        {{folder.path(QStringLiteral("broken.txt")), QStringLiteral("status")}, "broken.txt, line 2: the label"},
        {{list, QStringLiteral("update"), QStringLiteral("--backup-dir"), folder.path(QStringLiteral("nope"))},
         "no such folder"},
        {{list, QStringLiteral("update"), QStringLiteral("--backup-dir"), readOnly.path()},
         root ? "" : "cannot write there"},
    };
    // Removes the variable first, so the second line's password variable is surely unset.
    qunsetenv("FLEET_TEST_UNSET");
    const QString twoLines =
        writeList(folder, QStringLiteral("a 127.0.0.1:/x.fdb\nb 127.0.0.1:/y.fdb FLEET_TEST_UNSET\n"),
                  QStringLiteral("unset.txt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // An empty expectation marks a row that does not apply on this machine.
        if (!*c.expected)
            continue;
        const FleetRun run = runFleetIn(c.args);
        EXPECT_EQ(run.status, kExitUsage) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.expected))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
    // An unset password variable is a usage error that names the list line.
    const FleetRun unset = runFleetIn({twoLines, QStringLiteral("status")});
    EXPECT_EQ(unset.status, kExitUsage);
    EXPECT_TRUE(unset.err.contains(QStringLiteral("line 2: the environment variable FLEET_TEST_UNSET is not set")))
        << unset.err.toStdString();
}

// Status stays -1 when the update never started.
struct InterruptedFleet
{
    int status = -1;
    std::map<QString, QJsonObject> offices;
    QString err;
};

// Runs the built program with one job, so "next" waits behind "slow". It waits until slow's update
// is running a statement on TYPECLIENT, then sends the given number of SIGINTs 200 ms apart. If
// the update never gets there, it kills the program and returns the untouched result.
InterruptedFleet interruptFleet(OfficeFolder& folder, TestDatabase& slow, TestDatabase& next, int interrupts)
{
    const QString list =
        writeList(folder, QStringLiteral("slow %1\nnext %2\n").arg(slow.connectionString(), next.connectionString()));
    QProcess fleet;
    fleet.start(QStringLiteral(SELVARA_CLI_BINARY),
                {QStringLiteral("fleet"), list, QStringLiteral("update"), QStringLiteral("--jobs"), QStringLiteral("1"),
                 QStringLiteral("--json")});
    InterruptedFleet result;
    if (!fleet.waitForStarted() || !waitForRunningStatement(slow, QStringLiteral("TYPECLIENT"))) {
        ADD_FAILURE() << "the update did not start";
        fleet.kill();
        fleet.waitForFinished();
        return result;
    }
    for (int i = 0; i < interrupts; ++i) {
        ::kill(static_cast<pid_t>(fleet.processId()), SIGINT);
        QThread::msleep(200);
    }
    // A minute is allowed for the program to finish after the signals.
    EXPECT_TRUE(fleet.waitForFinished(60000));
    result.status = fleet.exitCode();
    result.offices = officesOf(QString::fromUtf8(fleet.readAllStandardOutput()));
    result.err = QString::fromUtf8(fleet.readAllStandardError());
    return result;
}

// One SIGINT lets slow finish its update and starts no other office. The run still fails, because
// next never started.
TEST(FleetInterrupt, OnceLetsTheRunningOfficeFinishAndStartsNoOther)
{
    OfficeFolder folder;
    auto slow = officeDatabase();
    auto next = officeDatabase();
    slowDown(*slow, QStringLiteral("TYPECLIENT"), 300);
    const InterruptedFleet run = interruptFleet(folder, *slow, *next, 1);
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    // Three objects: slow, next and the summary.
    ASSERT_EQ(run.offices.size(), 3u) << run.err.toStdString();
    EXPECT_EQ(run.offices.at(QStringLiteral("slow")).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("done"));
    EXPECT_EQ(run.offices.at(QStringLiteral("next")).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("not-started"));
    // The stamps show that slow was updated and next was not touched.
    EXPECT_EQ(slow->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
    EXPECT_EQ(next->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));
}

// Two SIGINTs stop slow in the middle of its TYPECLIENT section. The report must say that two
// sections stayed committed, and the third must roll back.
TEST(FleetInterrupt, TwiceStopsTheRunningOfficeAndSaysWhatStayedCommitted)
{
    OfficeFolder folder;
    auto slow = officeDatabase();
    auto next = officeDatabase();
    slowDown(*slow, QStringLiteral("TYPECLIENT"), 120000);
    // A snapshot of the client types before the run, to compare after the rollback.
    const QString clientTypes = typeClients(*slow);
    const InterruptedFleet run = interruptFleet(folder, *slow, *next, 2);
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    ASSERT_EQ(run.offices.size(), 3u) << run.err.toStdString();
    const QJsonObject stopped = run.offices.at(QStringLiteral("slow"));
    EXPECT_EQ(stopped.value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"))
        << QJsonDocument(stopped).toJson().toStdString();
    EXPECT_EQ(stopped.value(QStringLiteral("committedSections")).toInt(), 2);
    EXPECT_EQ(run.offices.at(QStringLiteral("next")).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("not-started"));
    // The third section rolled back: the client types are as before.
    EXPECT_EQ(typeClients(*slow), clientTypes);
}

// Processes that run an office's work on one of these databases: their command lines name it.
int officeProcessesOf(const std::vector<const TestDatabase*>& databases)
{
    int count = 0;
    for (const TestDatabase* db : databases)
        count += static_cast<int>(processesNaming({QByteArray("--fleet-office"), db->filePath().toUtf8()}).size());
    return count;
}

// However fleet ends, the offices it started end within seconds and roll back what they have not committed: SIGKILL
// reaches them as their parent's death signal, SIGHUP and SIGTERM count as Ctrl-C twice. HUP and TERM leave fleet
// time to say which offices were interrupted.
TEST(FleetInterrupt, KillHangupOrTerminateEndsEveryOfficeAndRollsBack)
{
    for (const int signal : {SIGKILL, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        OfficeFolder folder;
        auto first = officeDatabase();
        auto second = officeDatabase();
        auto third = officeDatabase();
        for (TestDatabase* db : {first.get(), second.get()})
            slowDown(*db, QStringLiteral("TYPECLIENT"), 120000);
        const QString clientTypes = typeClients(*first);
        const QString list = writeList(
            folder, QStringLiteral("first %1\nsecond %2\nthird %3\n")
                        .arg(first->connectionString(), second->connectionString(), third->connectionString()));
        QProcess fleet;
        fleet.start(QStringLiteral(SELVARA_CLI_BINARY),
                    {QStringLiteral("fleet"), list, QStringLiteral("update"), QStringLiteral("--jobs"),
                     QStringLiteral("2"), QStringLiteral("--json")});
        ASSERT_TRUE(fleet.waitForStarted());
        // Both held offices must be inside TYPECLIENT before the signal, or the rollback check
        // would prove nothing.
        const bool bothRunning = waitForRunningStatement(*first, QStringLiteral("TYPECLIENT"))
                                 && waitForRunningStatement(*second, QStringLiteral("TYPECLIENT"));
        const std::vector<const TestDatabase*> databases{first.get(), second.get(), third.get()};
        // Exactly two office processes, one for each job; the third office is not started yet.
        EXPECT_EQ(officeProcessesOf(databases), 2);
        ::kill(static_cast<pid_t>(fleet.processId()), signal);
        // The signal is already sent. If the offices never got going, the program is also killed
        // and the run is reported as a failure.
        if (!bothRunning) {
            fleet.kill();
            fleet.waitForFinished();
            FAIL() << "the offices did not start";
        }
        QElapsedTimer clock;
        clock.start();
        // Polls every 50 ms for up to five seconds for the office processes to disappear.
        while (officeProcessesOf(databases) > 0 && clock.elapsed() < 5000)
            QThread::msleep(50);
        EXPECT_EQ(officeProcessesOf(databases), 0) << "after " << clock.elapsed() << " ms";
        ASSERT_TRUE(fleet.waitForFinished(60000));

        // Each stopped office has its client types back as they were and no other attachment left.
        // Both carry the new stamp.
        for (TestDatabase* db : {first.get(), second.get()}) {
            EXPECT_EQ(typeClients(*db), clientTypes);
            EXPECT_EQ(otherAttachments(*db), 0);
            EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
        }
        // The third office never started, so its stamp is unchanged.
        EXPECT_EQ(third->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));
        // After SIGKILL the program cannot report, so only the database checks apply.
        if (signal == SIGKILL)
            continue;
        // Hangup and terminate end the program normally with a failed status, and it still prints
        // all four objects.
        EXPECT_EQ(fleet.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(fleet.exitCode(), kExitFailed);
        const QString err = QString::fromUtf8(fleet.readAllStandardError());
        const std::map<QString, QJsonObject> offices = officesOf(QString::fromUtf8(fleet.readAllStandardOutput()));
        ASSERT_EQ(offices.size(), 4u) << err.toStdString();
        for (const QString& label : {QStringLiteral("first"), QStringLiteral("second")}) {
            SCOPED_TRACE(label.toStdString());
            EXPECT_EQ(offices.at(label).value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"));
            EXPECT_EQ(offices.at(label).value(QStringLiteral("committedSections")).toInt(), 2);
        }
        EXPECT_EQ(offices.at(QStringLiteral("third")).value(QStringLiteral("outcome")).toString(),
                  QStringLiteral("not-started"));
        // Standard error says the running offices are being stopped and never asks for a second
        // Ctrl-C. These signals act as two interrupts at once.
        EXPECT_TRUE(err.contains(QStringLiteral("Stopping the running offices"))) << err.toStdString();
        EXPECT_FALSE(err.contains(QStringLiteral("Ctrl-C again"))) << err.toStdString();
    }
}

// Port 1 on loopback, under the test databases' folder, with the given file name.
QString unreachableDatabase(const QString& name)
{
    return QStringLiteral("127.0.0.1/1:") + TestDatabase::databaseFolder() + QLatin1Char('/') + name;
}

// Gives an empty string when the file cannot be opened.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// --only-failed reads a report as a history: per label the last result for the same command decides.
TEST(FleetOnlyFailed, RunsTheOfficesWhoseLastResultForTheCommandIsNotDone)
{
    OfficeFolder folder;
    auto failedLast = officeDatabase();
    auto interrupted = officeDatabase();
    // Gives an unreachable database. Offices that are not supposed to run use these, so running
    // one by mistake would fail visibly.
    const auto nowhere = [](const char* name) { return unreachableDatabase(QString::fromUtf8(name)); };
    const struct
    {
        const char* label;
        QString database;
        QStringList history;  // outcomes of `status`, oldest first
        bool runs;
    } cases[] = {
        {"failed-last", failedLast->connectionString(), {"done", "failed"}, true},
        {"interrupted", interrupted->connectionString(), {"interrupted"}, true},
        {"cannot-connect", unreachableDatabase(QStringLiteral("gone.fdb")), {"no-connection"}, true},
        {"done-last", nowhere("a.fdb"), {"failed", "timed-out", "done"}, false},
        {"update-failed", nowhere("b.fdb"), {"done"}, false},  // its failure was of update
        {"never-reported", nowhere("c.fdb"), {}, false},
        {"no-outcome", nowhere("d.fdb"), {}, true},  // its only line has no outcome: named and run again
    };
    // The history opens with a summary line, then each label's status outcomes, oldest first.
    QString list;
    QString history = QStringLiteral("{\"summary\":true,\"command\":\"status\",\"offices\":9}\n");
    for (const auto& c : cases) {
        list += QStringLiteral("%1 %2\n").arg(QString::fromUtf8(c.label), c.database);
        for (const QString& outcome : c.history)
            history += QStringLiteral("{\"label\":\"%1\",\"command\":\"status\",\"outcome\":\"%2\"}\n")
                           .arg(QString::fromUtf8(c.label), outcome);
    }
    history += QStringLiteral("{\"label\":\"update-failed\",\"command\":\"update\",\"outcome\":\"failed\"}\n"
                              "{\"label\":\"done-last\",\"command\":\"sta\n"  // a run cut off while it wrote
                              "[1,2]\n"
                              "{\"label\":\"no-outcome\",\"command\":\"status\"}\n");
    const QString listFile = writeList(folder, list);
    const QString reportFile = writeList(folder, history, QStringLiteral("history.jsonl"));
    const QString newReport = folder.path(QStringLiteral("new.jsonl"));

    FleetRun run = runFleetIn({listFile, QStringLiteral("status"), QStringLiteral("--only-failed"), reportFile,
                               QStringLiteral("--json"), QStringLiteral("--report"), newReport});
    // The run fails, because two of the offices it runs cannot connect.
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    const std::map<QString, QJsonObject> offices = officesOf(run.out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(offices.count(QString::fromUtf8(c.label)), c.runs ? 1u : 0u);
    }
    // The office that failed last time now succeeds.
    EXPECT_EQ(offices.at(QStringLiteral("failed-last")).value(QStringLiteral("outcome")).toString(),
              QStringLiteral("done"));
    // Four run (failed-last, interrupted, cannot-connect, no-outcome) and three are skipped. Of
    // the skipped, done-last was done last, update-failed failed only at update, and
    // never-reported has no line at all.
    EXPECT_TRUE(run.err.contains(QStringLiteral("--only-failed: 4 of 7 offices run, 3 skipped"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("history.jsonl, line 11: not a result line; skipped")))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("history.jsonl, line 12: not a result line; skipped")));
    EXPECT_TRUE(run.err.contains(QStringLiteral("history.jsonl, line 13: a result of no-outcome without an outcome; "
                                                "run again")))
        << run.err.toStdString();

    // The new report is a history too: the summary says when, with which version and command; rerun from it, only
    // the offices that still cannot connect run.
    const QStringList lines = readAll(newReport).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Five lines: the four offices that ran, and the summary last.
    ASSERT_EQ(lines.size(), 5);
    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    // The summary's time is a valid ISO time with seconds, ending in Z or an offset from UTC.
    EXPECT_TRUE(QDateTime::fromString(summary.value(QStringLiteral("time")).toString(), Qt::ISODate).isValid());
    EXPECT_TRUE(summary.value(QStringLiteral("time")).toString().contains(QRegularExpression(
        QStringLiteral("T\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$"))));
    EXPECT_EQ(summary.value(QStringLiteral("toolVersion")).toString(), FileVersionText());
    EXPECT_EQ(summary.value(QStringLiteral("command")).toString(), QStringLiteral("status"));
    // Reads the new report and writes the next one to the same file. Only cannot-connect and
    // no-outcome, both unreachable, failed last time, so two of seven run.
    run = runFleetIn({listFile, QStringLiteral("status"), QStringLiteral("--only-failed"), newReport,
                      QStringLiteral("--report"), newReport});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.err.contains(QStringLiteral("--only-failed: 2 of 7 offices run"))) << run.err.toStdString();
    // The table row of an unreachable office says it cannot connect.
    EXPECT_TRUE(run.out.contains(QRegularExpression(QStringLiteral("^cannot-connect .*cannot connect"),
                                                    QRegularExpression::MultilineOption)))
        << run.out.toStdString();

    // A report that cannot be read is a usage error: nothing runs.
    for (const QString& unreadable : {folder.path(QStringLiteral("missing.jsonl")), folder.path(QString())}) {
        run = runFleetIn({listFile, QStringLiteral("status"), QStringLiteral("--only-failed"), unreadable});
        EXPECT_EQ(run.status, kExitUsage) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("--only-failed "))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// An office that runs longer than --office-timeout stops as a second Ctrl-C stops it: what it has not committed
// rolls back, and the others go on.
TEST(FleetOfficeTimeout, AnOfficeThatRunsTooLongIsStoppedAndRolledBack)
{
    OfficeFolder folder;
    auto slow = officeDatabase();
    auto quick = officeDatabase();
    slowDown(*slow, QStringLiteral("TYPECLIENT"), 120000);
    const QString clientTypes = typeClients(*slow);
    const QString list =
        writeList(folder, QStringLiteral("slow %1\nquick %2\n").arg(slow->connectionString(), quick->connectionString()));
    QElapsedTimer clock;
    clock.start();
    FleetRun run = runFleetIn({list, QStringLiteral("update"), QStringLiteral("--office-timeout"), QStringLiteral("3"),
                               QStringLiteral("--json")});
    // The whole run must end well inside a minute, far sooner than the held section would end on
    // its own.
    EXPECT_LT(clock.elapsed(), 60000);
    EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
    const std::map<QString, QJsonObject> offices = officesOf(run.out);
    const QJsonObject stopped = offices.at(QStringLiteral("slow"));
    // The held office ends "timed-out", with a message naming the limit, two committed sections
    // and a failed exit.
    EXPECT_EQ(stopped.value(QStringLiteral("outcome")).toString(), QStringLiteral("timed-out"))
        << QJsonDocument(stopped).toJson().toStdString();
    EXPECT_TRUE(stopped.value(QStringLiteral("message")).toString().startsWith(
        QStringLiteral("stopped after --office-timeout 3 s")));
    EXPECT_EQ(stopped.value(QStringLiteral("committedSections")).toInt(), 2);
    EXPECT_EQ(stopped.value(QStringLiteral("exit")).toInt(), kExitFailed);
    EXPECT_EQ(offices.at(QStringLiteral("quick")).value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
    // The summary counts one timed-out office.
    EXPECT_EQ(offices.at(QString()).value(QStringLiteral("timedOut")).toInt(), 1);
    // The client types are back as they were, and no attachment to the slow database is left
    // behind.
    EXPECT_EQ(typeClients(*slow), clientTypes);
    EXPECT_EQ(otherAttachments(*slow), 0);

    // A limit of zero is a usage error.
    run = runFleetIn({list, QStringLiteral("status"), QStringLiteral("--office-timeout"), QStringLiteral("0")});
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("--office-timeout needs a number of seconds above 0")));
}

// Two runs in the same second take distinct backup names; a name that is taken is neither overwritten nor a reason
// to skip the office.
TEST(FleetBackupNames, RunsInTheSameSecondTakeTheNextFreeName)
{
    OfficeFolder folder;
    auto north = officeDatabase();
    const QString list = writeList(folder, QStringLiteral("north %1\n").arg(north->connectionString()));
    const QString backups = folder.path(QStringLiteral("backups"));
    ASSERT_TRUE(QDir().mkpath(backups));
    // Whatever second the runs start in, its plain name is taken already.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    // Creates placeholder files under the plain names for the next 40 seconds. Both runs then find
    // their plain name taken whenever within that window they start.
    for (int second = 0; second < 40; ++second) {
        const QString name = QStringLiteral("north-%1.fbk").arg(now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss")));
        writeList(folder, QStringLiteral("an earlier backup"), QStringLiteral("backups/") + name);
        taken << name;
    }
    std::vector<std::unique_ptr<QProcess>> fleets;
    // Both programs are started before either is waited on, so they overlap.
    for (int i = 0; i < 2; ++i) {
        fleets.push_back(std::make_unique<QProcess>());
        fleets.back()->start(QStringLiteral(SELVARA_CLI_BINARY),
                             {QStringLiteral("fleet"), list, QStringLiteral("backup"), QStringLiteral("--backup-dir"),
                              backups, QStringLiteral("--json")});
    }
    QStringList written;
    for (const auto& fleet : fleets) {
        ASSERT_TRUE(fleet->waitForFinished(60000));
        EXPECT_EQ(fleet->exitCode(), kExitDone) << fleet->readAllStandardError().toStdString();
        const QJsonObject office = officesOf(QString::fromUtf8(fleet->readAllStandardOutput())).at(QStringLiteral("north"));
        written << QFileInfo(office.value(QStringLiteral("backupFile")).toString()).fileName();
    }
    // The two runs must not write the same file.
    EXPECT_NE(written[0], written[1]);
    for (const QString& name : written) {
        // Each name gets a suffix of -2 or -3 after the time, and each file holds more than 1000
        // bytes.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^north-\\d{8}-\\d{6}-[23]\\.fbk$")).match(name).hasMatch())
            << name.toStdString();
        EXPECT_GT(QFileInfo(QDir(backups).filePath(name)).size(), 1000);
    }
    // Every placeholder keeps its text, so no earlier file was overwritten.
    for (const QString& name : taken)
        EXPECT_EQ(readAll(QDir(backups).filePath(name)), QStringLiteral("an earlier backup")) << name.toStdString();
    // The folder holds exactly the 40 placeholders plus the two new backups.
    EXPECT_EQ(QDir(backups).entryList(QDir::Files).size(), taken.size() + 2);
}

// Two labels whose spellings the list cannot tell apart name one file (through a link, or through a relay's port to
// the same server): the server's machine and the file's own identity say so once they attach, and the second is not
// run beside the first. Two servers of one machine serve two files, and both offices run.
TEST(FleetSameDatabase, AnOfficeOnTheFileOfARunningOfficeIsNotRun)
{
    const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    const QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4");
    // The server's port follows a slash in the address when one is given; otherwise 3050 is used.
    const int port = server.contains(QLatin1Char('/')) ? server.section(QLatin1Char('/'), 1).toInt() : 3050;
    // A relay on its own port that forwards to the server with no added delay.
    LatencyProxy relay(port, std::chrono::microseconds(0));
    std::unique_ptr<TestDatabase> otherServer;
    // The other-server case is prepared only when its environment variable names a second server.
    if (!server4.isEmpty()) {
        otherServer = std::make_unique<TestDatabase>(server4, TestDatabase::databaseFolder());
        otherServer->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
    }
    enum class Second
    {
        Link,
        Relay,
        OtherServer
    };
    const struct
    {
        const char* name;
        Second second;
    } cases[] = {
        {"a link to the file", Second::Link},
        {"a relay's port", Second::Relay},
        {"another server of this machine", Second::OtherServer},
    };
    for (const auto& c : cases) {
        // That case is skipped when no second server is configured.
        if (c.second == Second::OtherServer && !otherServer)
            continue;
        SCOPED_TRACE(c.name);
        OfficeFolder folder;
        auto office = officeDatabase();
        // The first office is slowed in TYPECLIENT, so the two offices run at the same time under
        // two jobs.
        slowDown(*office, QStringLiteral("TYPECLIENT"), 300);
        const QString link = office->filePath() + QStringLiteral(".link.fdb");
        // A symbolic link beside the database file gives a second path to the same file.
        ASSERT_TRUE(QFile::link(office->filePath(), link));
        // The second office is the link through the server, the real path through the relay's
        // port, or the other server's own database.
        const QString secondDatabase = c.second == Second::Link ? QStringLiteral("%1:%2").arg(server, link)
                                       : c.second == Second::Relay
                                           ? QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(office->filePath())
                                           : otherServer->connectionString();
        const QString list =
            writeList(folder, QStringLiteral("first %1\nsecond %2\n").arg(office->connectionString(), secondDatabase));
        const FleetRun run = runFleetIn(
            {list, QStringLiteral("update"), QStringLiteral("--jobs"), QStringLiteral("2"), QStringLiteral("--json")});
        // The link is removed right after the run, before any check can end the case early.
        QFile::remove(link);
        const std::map<QString, QJsonObject> offices = officesOf(run.out);
        ASSERT_EQ(offices.size(), 3u) << run.out.toStdString();
        const QJsonObject first = offices.at(QStringLiteral("first"));
        const QJsonObject second = offices.at(QStringLiteral("second"));
        // Standard error must contain no text prefixed as coming from an office.
        EXPECT_FALSE(run.err.contains(QString::fromLatin1(kOfficeSaysPrefix)));
        // The shared file was updated once, whichever office did it.
        EXPECT_EQ(office->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
        // A different server's database is another file, so both offices are done and the run
        // succeeds.
        if (c.second == Second::OtherServer) {
            EXPECT_EQ(run.status, kExitDone) << run.out.toStdString();
            EXPECT_EQ(second.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
            continue;
        }
        EXPECT_EQ(run.status, kExitFailed) << run.err.toStdString();
        // Either office may attach first. The one that ran is done, and the other fails with "same
        // database as office" and the first one's label.
        const bool firstRan = first.value(QStringLiteral("outcome")).toString() == QStringLiteral("done");
        const QJsonObject& ran = firstRan ? first : second;
        const QJsonObject& refused = firstRan ? second : first;
        EXPECT_EQ(ran.value(QStringLiteral("outcome")).toString(), QStringLiteral("done"));
        EXPECT_EQ(refused.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
        EXPECT_EQ(refused.value(QStringLiteral("message")).toString(),
                  QStringLiteral("same database as office ") + ran.value(QStringLiteral("label")).toString());
    }
}

// Scripts rely on every printed object: its schema version, the tool's version, an exit per office, null for an
// unknown registration, a no-connection's times.
TEST(FleetJson, EveryObjectCarriesItsSchemaAndTheFieldsScriptsReadAndQuietPrintsNoProgress)
{
    OfficeFolder folder;
    auto north = officeDatabase();
    const QString list = writeList(folder, QStringLiteral("north %1\nnowhere %2\n")
                                               .arg(north->connectionString(), unreachableDatabase(QStringLiteral("x.fdb"))));
    const FleetRun run = runFleetIn({list, QStringLiteral("status"), QStringLiteral("--json"), QStringLiteral("--quiet")});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_EQ(run.err, QString());
    const std::map<QString, QJsonObject> offices = officesOf(run.out);
    ASSERT_EQ(offices.size(), 3u);
    // This covers the summary too, which sits under the empty key.
    for (const auto& [label, object] : offices) {
        SCOPED_TRACE(label.toStdString());
        EXPECT_EQ(object.value(QStringLiteral("schemaVersion")), QJsonValue(1));
        EXPECT_EQ(object.value(QStringLiteral("toolVersion")).toString(), FileVersionText());
        EXPECT_TRUE(object.value(QStringLiteral("exit")).isDouble());
    }
    const QJsonObject nowhere = offices.at(QStringLiteral("nowhere"));
    // The unreachable office exits with the no-connection status, while the reachable one is done.
    EXPECT_EQ(nowhere.value(QStringLiteral("exit")).toInt(), kExitNoConnection);
    EXPECT_TRUE(nowhere.value(QStringLiteral("registration")).isNull());
    EXPECT_GT(nowhere.value(QStringLiteral("connectSeconds")).toDouble(), 0.0);
    EXPECT_GE(nowhere.value(QStringLiteral("seconds")).toDouble(), nowhere.value(QStringLiteral("connectSeconds")).toDouble());
    EXPECT_TRUE(offices.at(QStringLiteral("north")).value(QStringLiteral("registration")).isString());
    EXPECT_EQ(offices.at(QStringLiteral("north")).value(QStringLiteral("exit")).toInt(), kExitDone);
    // The summary's exit is failed, since one office could not connect.
    EXPECT_EQ(offices.at(QString()).value(QStringLiteral("exit")).toInt(), kExitFailed);

    // Without --quiet, a standard error that is no terminal gets a line per office.
    const FleetRun told = runFleetIn({list, QStringLiteral("status")});
    EXPECT_EQ(told.err.count(QRegularExpression(QStringLiteral("^\\[\\d/2\\] "), QRegularExpression::MultilineOption)), 2);
    EXPECT_FALSE(told.err.contains(QLatin1Char('\r')));
}

}  // namespace
