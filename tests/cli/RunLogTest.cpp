/*
 * Tests the run record the CLI keeps as one JSON object a line: the fixture points SELVARA_RUN_LOG
 * at a file in the test's own temporary folder, `run` drives runCli in this process, and
 * `recorded` reads the file back. The tests check which runs add a line and with what fields, what
 * the `log` command prints as text and as JSON, how it escapes control characters, and that links
 * at the record's path are refused. SetUp must set the variable before any run; tests that change
 * it with qputenv rely on TearDown to unset it.
 */
#include "cli/Cli.h"
#include "data/RunRecord.h"
#include "support/OfficeFixtures.h"
#include "support/TestDatabase.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct LoggedRun
{
    int status = -1;
    QString out;
    QString err;
};

// Runs the CLI in this process, writing its output and error streams into strings. The flushes are
// needed because QTextStream buffers, so without them the returned strings could miss the tail of
// what was written.
LoggedRun run(const QStringList& args)
{
    LoggedRun result;
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    result.status = runCli(args, out, err, nullptr);
    out.flush();
    err.flush();
    return result;
}

// A missing or unreadable file gives an empty list, and empty lines are skipped. A line that is
// not a JSON object still counts, as an empty QJsonObject, so counts stay per line.
QList<QJsonObject> recorded(const QString& path)
{
    QList<QJsonObject> runs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            runs << QJsonDocument::fromJson(line).object();
    }
    return runs;
}

// Each test records into a file of its own.
class RunLog : public ::testing::Test
{
protected:
    void SetUp() override { qputenv("SELVARA_RUN_LOG", QFile::encodeName(m_path)); }
    void TearDown() override { qunsetenv("SELVARA_RUN_LOG"); }

    QTemporaryDir m_folder;
    // m_folder is declared before m_path, so it already exists when the path is built from it. The
    // state subfolder does not exist yet; tests that write the file themselves create it first
    // with mkpath.
    QString m_path = m_folder.filePath(QStringLiteral("state/runs.jsonl"));
};

}  // namespace

// A failed update is one line with the outcome and the failure details the JSON result has; reading needs no record.
TEST_F(RunLog, AFailedUpdateIsRecordedWithItsDetailsAndStatusIsNot)
{
    auto db = officeDatabase();
    OfficeFolder folder;
    // Dropping this column makes the update fail part way. The failedLine of 28 and
    // committedSections of 2 checked below are what this broken column gives with the office
    // fixture's update.
    db->run(QStringLiteral("alter table typeclient drop idcard_"));
    const LoggedRun update = run({QStringLiteral("--database"), db->connectionString(), QStringLiteral("update")});
    ASSERT_EQ(update.status, kExitFailed);
    // The record warning (see the blocker case in the next test) contains this word, so its
    // absence shows the failed run was recorded without trouble.
    EXPECT_FALSE(update.err.contains(QStringLiteral("дневника"))) << update.err.toStdString();
    // status succeeds, and the size check below shows it adds no line of its own.
    EXPECT_EQ(run({QStringLiteral("--database"), db->connectionString(), QStringLiteral("status")}).status, kExitDone);

    const QList<QJsonObject> runs = recorded(m_path);
    ASSERT_EQ(runs.size(), 1);
    const QJsonObject& line = runs.first();
    EXPECT_EQ(line.value(QStringLiteral("program")).toString(), QStringLiteral("cli"));
    EXPECT_EQ(line.value(QStringLiteral("command")).toString(), QStringLiteral("update"));
    EXPECT_EQ(line.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(line.value(QStringLiteral("exit")).toInt(), kExitFailed);
    EXPECT_EQ(line.value(QStringLiteral("database")).toString(), db->connectionString());
    EXPECT_EQ(line.value(QStringLiteral("dbUser")).toString(), TestDatabase::credentials().user);
    EXPECT_EQ(line.value(QStringLiteral("failedLine")).toInt(), 28);
    EXPECT_TRUE(
        line.value(QStringLiteral("failedStatement")).toString().startsWith(QStringLiteral("UPDATE TYPECLIENT")));
    EXPECT_EQ(line.value(QStringLiteral("committedSections")).toInt(), 2);
    EXPECT_TRUE(line.value(QStringLiteral("message")).toString().contains(QStringLiteral("IDCARD_")));
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The database password must appear nowhere in the record file, even though the user name is
    // stored.
    EXPECT_FALSE(file.readAll().contains(TestDatabase::credentials().password.toUtf8()));

    const LoggedRun log = run({QStringLiteral("log")});
    EXPECT_EQ(log.status, kExitDone);
    EXPECT_TRUE(log.out.contains(QStringLiteral("  cli  update  ") + db->connectionString()
                                 + QStringLiteral("  failed (exit 1")))
        << log.out.toStdString();
    EXPECT_TRUE(log.out.contains(QStringLiteral("ред 28")));
    const LoggedRun json =
        run({QStringLiteral("log"), QStringLiteral("--json"), QStringLiteral("--last"), QStringLiteral("1")});
    // --json with --last 1 gives back exactly the object that was stored.
    EXPECT_EQ(QJsonDocument::fromJson(json.out.toUtf8()).object(), line);
    // --last 0 is rejected as a usage error rather than printing nothing.
    EXPECT_EQ(run({QStringLiteral("log"), QStringLiteral("--last"), QStringLiteral("0")}).status, kExitUsage);
}

// A connection that fails at start is recorded then, with the reason; SELVARA_RUN_LOG=0 records nothing; a record
// that cannot be written is a warning and changes no exit status.
TEST_F(RunLog, FailedConnectionsAreRecordedAndARecordNeverStopsARun)
{
    const QString missing =
        QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/missing.fdb");
    const LoggedRun failed = run({QStringLiteral("--database"), missing, QStringLiteral("status")});
    EXPECT_EQ(failed.status, kExitNoConnection);
    QList<QJsonObject> runs = recorded(m_path);
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.first().value(QStringLiteral("outcome")).toString(), QStringLiteral("no-connection"));
    EXPECT_EQ(runs.first().value(QStringLiteral("exit")).toInt(), kExitNoConnection);
    EXPECT_TRUE(runs.first().value(QStringLiteral("message")).toString().contains(QStringLiteral("missing.fdb")));

    // "0" turns recording off, so the count stays at the one line from the failed status.
    qputenv("SELVARA_RUN_LOG", "0");
    EXPECT_EQ(run({QStringLiteral("--database"), missing, QStringLiteral("update")}).status, kExitNoConnection);
    EXPECT_EQ(recorded(m_path).size(), 1);

    // blocker is a regular file, so a record path beneath it can never be created. The backup must
    // still exit done and make its file, with only a warning on the error stream.
    QFile blocker(m_folder.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    qputenv("SELVARA_RUN_LOG", QFile::encodeName(blocker.fileName() + QStringLiteral("/runs.jsonl")));
    TestDatabase db;
    const LoggedRun backup = run({QStringLiteral("--database"), db.connectionString(), QStringLiteral("backup"),
                                  m_folder.filePath(QStringLiteral("office.fbk"))});
    EXPECT_EQ(backup.status, kExitDone) << backup.err.toStdString();
    EXPECT_TRUE(QFile::exists(m_folder.filePath(QStringLiteral("office.fbk"))));
    EXPECT_TRUE(backup.err.contains(QStringLiteral("Предупреждение: изпълнението не е записано в дневника: ")))
        << backup.err.toStdString();
}

// The record keeps database text as it came; `log` shows its control characters escaped, so that none reaches the
// terminal.
TEST_F(RunLog, TextFromTheRecordReachesTheTerminalEscaped)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_path).path()));
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Written straight to the file, bypassing the writer, so that the record holds raw ESC, BEL
    // and CR LF characters.
    const QJsonObject line{{QStringLiteral("program"), QStringLiteral("cli")},
                           {QStringLiteral("command"), QStringLiteral("update")},
                           {QStringLiteral("database"), QStringLiteral("host:/a\x1b[2J.fdb")},
                           {QStringLiteral("label"), QStringLiteral("office\x07")},
                           {QStringLiteral("outcome"), QStringLiteral("failed")},
                           {QStringLiteral("exit"), 1},
                           {QStringLiteral("message"), QStringLiteral("bad \x1b]0;title\x07 name\r\nsecond line")}};
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    file.close();

    const LoggedRun log = run({QStringLiteral("log")});
    EXPECT_EQ(log.status, kExitDone);
    // ESC and BEL must be shown as \x1b and \x07 text. The CR of the CR LF does not survive, since
    // the name must be followed directly by a newline.
    EXPECT_FALSE(log.out.contains(QChar(0x1b))) << log.out.toStdString();
    EXPECT_FALSE(log.out.contains(QChar(0x07))) << log.out.toStdString();
    EXPECT_TRUE(log.out.contains(QStringLiteral("host:/a\\x1b[2J.fdb"))) << log.out.toStdString();
    EXPECT_TRUE(log.out.contains(QStringLiteral("[office\\x07]"))) << log.out.toStdString();
    EXPECT_TRUE(log.out.contains(QStringLiteral("bad \\x1b]0;title\\x07 name\n"))) << log.out.toStdString();
}

// `log` reads only what the writer would append to: not a link, not a hard-linked file; and `log --json` gives one
// JSON object a line, an unreadable line said as such instead of passed through with its escape sequences.
TEST_F(RunLog, ReadsOnlyTheUsersOwnRecordAndNeverPassesALineThroughRaw)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_path).path()));
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The first line is a valid record; the second begins with an escape sequence and is not JSON.
    file.write("{\"command\":\"update\",\"outcome\":\"done\"}\n\x1b]0;title\x07 not json\n");
    file.close();
    const LoggedRun json = run({QStringLiteral("log"), QStringLiteral("--json")});
    EXPECT_EQ(json.status, kExitDone);
    EXPECT_FALSE(json.out.contains(QChar(0x1b))) << json.out.toStdString();
    const QStringList lines = json.out.trimmed().split(QLatin1Char('\n'));
    // Both lines come out as JSON objects, the unparsable one replaced by an object with an
    // "unreadable" key rather than its raw bytes.
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines)
        EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8()).isObject()) << line.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(lines.at(1).toUtf8()).object().contains(QStringLiteral("unreadable")));

    // A link at the record's name: neither read nor written through.
    const QString elsewhere = m_folder.filePath(QStringLiteral("elsewhere.jsonl"));
    ASSERT_TRUE(QFile::rename(m_path, elsewhere));
    // QFile::link makes a symbolic link, so the record's name now points at the moved file.
    ASSERT_TRUE(QFile::link(elsewhere, m_path));
    const LoggedRun linked = run({QStringLiteral("log"), QStringLiteral("--json")});
    EXPECT_TRUE(linked.out.isEmpty()) << linked.out.toStdString();
    // Nothing is read through the link, and the error names it as a link.
    EXPECT_TRUE(linked.err.contains(QStringLiteral("връзка"))) << linked.err.toStdString();

    // A hard link: the writer refuses to append through the other name.
    ASSERT_TRUE(QFile::remove(m_path));
    // POSIX link() makes a hard link, which QFile cannot; it returns 0 on success.
    ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(m_path).constData()), 0);
    // Snapshot of the other name's contents, compared after a run that would append.
    const QByteArray before = [&] {
        QFile f(elsewhere);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QString missing =
        QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/missing.fdb");
    // A failed connection is always recorded, as the previous test shows, so this run tries to
    // append. It must refuse, naming a hard link, and leave the bytes under the other name
    // unchanged.
    const LoggedRun failed = run({QStringLiteral("--database"), missing, QStringLiteral("update")});
    EXPECT_TRUE(failed.err.contains(QStringLiteral("твърда връзка"))) << failed.err.toStdString();
    QFile after(elsewhere);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
}
