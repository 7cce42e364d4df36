#include "support/LatencyProxy.h"
#include "support/OfficeFixtures.h"
#include "support/RunningProcesses.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>


#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

// What the command line writes on this machine: whole or not at all, owner-only, never through a planted link, and
// no leftovers of an interrupted run kept.

namespace {

struct BinaryRun
{
    int status = -1;
    QString out;
    QString err;
};

// Runs the real binary, or the script around it, with the umask an office machine has.
BinaryRun runProgram(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setChildProcessModifier([] { ::umask(022); });
    process.start(program, args);
    BinaryRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the run did not end";
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

BinaryRun runCliBinary(const QStringList& args)
{
    return runProgram(QStringLiteral(SELVARA_CLI_BINARY), args);
}

// A run on a tmpfs of its own in `folder` that has `freeKb` left when the tool starts (needs root for the mount
// namespace; status 99 when there is none).
BinaryRun runWithFreeSpace(const QString& folder, int freeKb, const QStringList& args)
{
    const QString script = QStringLiteral(
        "folder=$1; free=$2; shift 2\n"
        "mount -t tmpfs -o size=1m tmpfs \"$folder\" 2>/dev/null || exit 99\n"
        "avail=$(df -k --output=avail \"$folder\" | tail -n 1)\n"
        "head -c $(( (avail - free) * 1024 )) /dev/zero > \"$folder/.filler\" || exit 98\n"
        "\"$@\"; status=$?\n"
        "echo \"size: $(stat -c %s \"$folder/kp.sql\" 2>/dev/null)\"\n"
        "echo \"left: $(ls -A \"$folder\" | grep -v '^.filler$' | tr '\\n' ' ')\"\n"
        "if [ -f \"$folder/run.jsonl\" ]; then echo \"report:\"; cat \"$folder/run.jsonl\"; fi\n"
        "exit $status\n");
    // A plain chroot's root is no mount point, and the namespace cannot be made there.
    return runProgram(QStringLiteral("unshare"),
                      QStringList{QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                  QStringLiteral("sh"), folder, QString::number(freeKb),
                                  QStringLiteral(SELVARA_CLI_BINARY)}
                          + args);
}

mode_t modeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QJsonObject firstJsonLine(const QString& text)
{
    return QJsonDocument::fromJson(text.section(QLatin1Char('\n'), 0, 0).toUtf8()).object();
}

const QString kNoSpace = QStringLiteral("No space left on device");

int countOf(const QList<QByteArray>& texts)
{
    return static_cast<int>(processesNaming(texts).size());
}

}  // namespace

// With the disk all but full, the keep-previous file and the fleet's report are either whole or not claimed: the
// keep-previous file that cannot be written whole is removed and the import does not start; a report line that
// does not fit is cut back, said, and the fleet fails.
TEST(CliFiles, AFileIsWholeOrNotClaimedOnAFullDisk)
{
    auto db = officeDatabase();
    const QString models = QStringLiteral("select count(*) from models");
    QTemporaryDir folder;
    const QString keepPrevious = folder.filePath(QStringLiteral("kp.sql"));
    const QString report = folder.filePath(QStringLiteral("run.jsonl"));
    OfficeFolder office;
    const QString list = office.path(QStringLiteral("offices.txt"));
    writeFile(list, QStringLiteral("office %1\n").arg(db->connectionString()).toUtf8());

    for (const int freeKb : {0, 4, 8, 40}) {
        SCOPED_TRACE(freeKb);
        const BinaryRun import = runWithFreeSpace(
            folder.path(), freeKb,
            {QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models"),
             QStringLiteral("--yes"), QStringLiteral("--keep-previous"), keepPrevious, QStringLiteral("--json")});
        if (import.status == 99)
            GTEST_SKIP() << "no mount namespace with a tmpfs here (needs root)";
        const QJsonObject json = firstJsonLine(import.out);
        const QString size = import.out.section(QStringLiteral("size: "), 1).section(QLatin1Char('\n'), 0, 0);
        if (import.status == 0) {
            EXPECT_EQ(json.value(QStringLiteral("keepPrevious")).toObject().value(QStringLiteral("bytes")).toInteger(),
                      size.toLongLong());
            EXPECT_EQ(db->scalar(models), QStringLiteral("108"));
            db->run(QStringLiteral("delete from models where id > 5"));
        } else {
            EXPECT_EQ(import.status, 1) << utf8(import.out + import.err);
            EXPECT_TRUE(import.err.contains(
                QStringLiteral("Файлът %1 не може да се запише: %2").arg(QDir::toNativeSeparators(keepPrevious), kNoSpace)))
                << utf8(import.err);
            EXPECT_TRUE(import.out.contains(QStringLiteral("size: \nleft: \n"))) << utf8(import.out);
            EXPECT_EQ(db->scalar(models), QStringLiteral("5"));
        }
        // Nothing fits at all without a free page; the demo office's file does with 40 KB.
        if (freeKb == 0) {
            EXPECT_NE(import.status, 0);
        }
        if (freeKb == 40) {
            EXPECT_EQ(import.status, 0) << utf8(import.err);
        }

        const BinaryRun fleet = runWithFreeSpace(
            folder.path(), freeKb, {QStringLiteral("fleet"), list, QStringLiteral("status"), QStringLiteral("--report"), report});
        const QString written = fleet.out.section(QStringLiteral("report:\n"), 1);
        for (const QString& line : written.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            EXPECT_FALSE(QJsonDocument::fromJson(line.toUtf8()).isNull()) << "a cut line: " << utf8(line);
        if (fleet.status == 0) {
            EXPECT_EQ(written.count(QLatin1Char('\n')), 2) << utf8(fleet.out);
        } else {
            EXPECT_EQ(fleet.status, 1) << utf8(fleet.out + fleet.err);
            EXPECT_TRUE(fleet.err.contains(
                QStringLiteral("Файлът %1 не може да се запише: %2").arg(QDir::toNativeSeparators(report), kNoSpace)))
                << utf8(fleet.err);
        }
        if (freeKb == 0) {
            EXPECT_NE(fleet.status, 0);
        }
    }
}

// A link that someone else put at the name is not written through: the keep-previous file refuses it as an existing
// file and, with --force, replaces the link itself; the report refuses it before any office runs; a form file's link
// of another user is refused.
TEST(CliFiles, APlantedLinkIsNeverFollowed)
{
    auto db = officeDatabase();
    QTemporaryDir folder;
    const QString victim = folder.filePath(QStringLiteral("victim.sql"));
    writeFile(victim, "the victim's own bytes");
    const QString absent = folder.filePath(QStringLiteral("absent.sql"));
    const QString toVictim = folder.filePath(QStringLiteral("kp.sql"));
    const QString dangling = folder.filePath(QStringLiteral("dangling.sql"));
    ASSERT_TRUE(QFile::link(victim, toVictim));
    ASSERT_TRUE(QFile::link(absent, dangling));
    const QStringList import{QStringLiteral("--database"), db->connectionString(), QStringLiteral("import-models"),
                             QStringLiteral("--yes"), QStringLiteral("--keep-previous")};

    for (const QString& link : {toVictim, dangling}) {
        SCOPED_TRACE(utf8(link));
        const BinaryRun run = runCliBinary(import + QStringList{link});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Файлът %1 вече съществува").arg(QDir::toNativeSeparators(link))))
            << utf8(run.err);
        EXPECT_TRUE(QFileInfo(link).isSymLink());
    }
    EXPECT_FALSE(QFileInfo::exists(absent));
    EXPECT_EQ(db->scalar(QStringLiteral("select count(*) from models")), QStringLiteral("5"));

    BinaryRun run = runCliBinary(import + QStringList{toVictim, QStringLiteral("--force")});
    EXPECT_EQ(run.status, 0) << utf8(run.err);
    EXPECT_FALSE(QFileInfo(toVictim).isSymLink());
    EXPECT_EQ(modeOf(toVictim), mode_t{0600});
    EXPECT_EQ(contentsOf(victim), QByteArray("the victim's own bytes"));

    OfficeFolder office;
    const QString list = office.path(QStringLiteral("offices.txt"));
    writeFile(list, QStringLiteral("office %1\n").arg(db->connectionString()).toUtf8());
    const QString reportLink = folder.filePath(QStringLiteral("run.jsonl"));
    ASSERT_TRUE(QFile::link(victim, reportLink));
    run = runCliBinary({QStringLiteral("fleet"), list, QStringLiteral("status"), QStringLiteral("--report"), reportLink});
    EXPECT_EQ(run.status, 2) << utf8(run.err);
    EXPECT_TRUE(run.err.contains(QDir::toNativeSeparators(reportLink))) << utf8(run.err);
    EXPECT_EQ(contentsOf(victim), QByteArray("the victim's own bytes"));

    if (::geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to make";
    const QString form = folder.filePath(QStringLiteral("Main.form"));
    ASSERT_TRUE(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/resources/Main.form"), victim + ".form"));
    ASSERT_TRUE(QFile::link(victim + ".form", form));
    ASSERT_EQ(::lchown(QFile::encodeName(form).constData(), 65534, 65534), 0);
    const QByteArray before = contentsOf(victim + ".form");
    run = runCliBinary({QStringLiteral("--database"), db->connectionString(), QStringLiteral("export-models"),
                        QStringLiteral("--form"), form});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("е връзка на друг потребител"))) << utf8(run.err);
    EXPECT_EQ(contentsOf(victim + ".form"), before);
}

// Backups, their temporary files, keep-previous files and reports hold an office's data: owner-only under an umask
// of 022. What a killed run left of them (unlocked temporary files of this user) goes with the next run, which says so.
TEST(CliFiles, OfficeDataIsOwnerOnlyAndLeftoversGo)
{
    auto db = officeDatabase();
    QTemporaryDir folder;
    const QString backup = folder.filePath(QStringLiteral("office.fbk"));
    const QString keepPrevious = folder.filePath(QStringLiteral("kp.sql"));
    const QString report = folder.filePath(QStringLiteral("run.jsonl"));
    const QString backups = folder.filePath(QStringLiteral("backups"));
    ASSERT_TRUE(QDir().mkdir(backups));
    const QStringList leftovers{backup + QStringLiteral(".a1b2c3d4.partial"),
                                keepPrevious + QStringLiteral(".a1b2c3d4.partial"),
                                backups + QStringLiteral("/office-20261212-101010.fbk.a1b2c3d4.partial")};
    for (const QString& path : leftovers)
        writeFile(path, "an office's data");

    const QStringList base{QStringLiteral("--database"), db->connectionString()};
    BinaryRun run = runCliBinary(base + QStringList{QStringLiteral("backup"), backup});
    EXPECT_EQ(run.status, 0) << utf8(run.err);
    EXPECT_TRUE(run.err.contains(QDir::toNativeSeparators(leftovers[0]))) << utf8(run.err);
    run = runCliBinary(base
                       + QStringList{QStringLiteral("import-models"), QStringLiteral("--yes"),
                                     QStringLiteral("--keep-previous"), keepPrevious});
    EXPECT_EQ(run.status, 0) << utf8(run.err);
    EXPECT_TRUE(run.err.contains(QDir::toNativeSeparators(leftovers[1]))) << utf8(run.err);
    OfficeFolder office;
    const QString list = office.path(QStringLiteral("offices.txt"));
    writeFile(list, QStringLiteral("office %1\n").arg(db->connectionString()).toUtf8());
    run = runCliBinary({QStringLiteral("fleet"), list, QStringLiteral("backup"), QStringLiteral("--backup-dir"), backups,
                        QStringLiteral("--report"), report});
    EXPECT_EQ(run.status, 0) << utf8(run.err);
    EXPECT_TRUE(run.err.contains(QDir::toNativeSeparators(leftovers[2]))) << utf8(run.err);
    for (const QString& path : leftovers)
        EXPECT_FALSE(QFileInfo::exists(path)) << utf8(path);

    const QStringList written = QDir(backups).entryList(QDir::Files);
    ASSERT_EQ(written.size(), 1) << utf8(written.join(QLatin1Char(' ')));
    for (const QString& path : {backup, keepPrevious, report, backups + QLatin1Char('/') + written.first()})
        EXPECT_EQ(modeOf(path), mode_t{0600}) << utf8(path);

    // The report is a history: a second run appends to it.
    run = runCliBinary({QStringLiteral("fleet"), list, QStringLiteral("status"), QStringLiteral("--report"), report});
    EXPECT_EQ(run.status, 0) << utf8(run.err);
    EXPECT_EQ(contentsOf(report).count('\n'), 4);
}

// The backup utility that a backup runs as a child ends with the tool, also when the tool is killed outright.
TEST(CliFiles, TheBackupUtilityEndsWithTheTool)
{
    auto db = officeDatabase();
    QTemporaryDir folder;
    LatencyProxy relay(3050, std::chrono::milliseconds(50));
    const QString throughRelay = QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(db->filePath());
    QProcess tool;
    tool.start(QStringLiteral(SELVARA_CLI_BINARY), {QStringLiteral("--database"), throughRelay, QStringLiteral("backup"),
                                                    folder.filePath(QStringLiteral("office.fbk"))});
    ASSERT_TRUE(tool.waitForStarted());
    const QList<QByteArray> utility{db->filePath().toUtf8(), QByteArray("stdout")};
    QElapsedTimer clock;
    clock.start();
    while (countOf(utility) == 0 && tool.state() == QProcess::Running && clock.elapsed() < 20000)
        QThread::msleep(20);
    ASSERT_EQ(countOf(utility), 1) << tool.readAllStandardError().toStdString();

    ::kill(static_cast<pid_t>(tool.processId()), SIGKILL);
    tool.waitForFinished();
    clock.restart();
    while (countOf(utility) > 0 && clock.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_EQ(countOf(utility), 0);
}
