#include "data/AppError.h"
#include "data/AppendFile.h"
#include "data/CheckedFile.h"
#include "support/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

mode_t modeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class Umask
{
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_previous;
};

}  // namespace

// The target appears only at commit, whole, owner-only whatever the umask; an abandoned writer leaves nothing.
TEST(CheckedFile, TheTargetAppearsWholeAndOwnerOnlyOnlyAtCommit)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("kp.sql"));
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        QFile::remove(target);
        Umask umask(mask);
        {
            CheckedFile file(target, CheckedFile::Existing::Refuse);
            file.write("first ");
            file.write(QByteArray(100000, 'x'));
            EXPECT_FALSE(QFileInfo::exists(target));
            EXPECT_EQ(modeOf(file.temporaryPath()), mode_t{0600});
            file.commit();
            EXPECT_EQ(file.size(), 100006);
        }
        EXPECT_EQ(QFileInfo(target).size(), 100006);
        EXPECT_EQ(modeOf(target), mode_t{0600});
        EXPECT_EQ(namesIn(folder.path()), QStringList{QStringLiteral("kp.sql")});
    }
    {
        CheckedFile abandoned(target, CheckedFile::Existing::Replace);
        abandoned.write("never called written");
    }
    EXPECT_EQ(QFileInfo(target).size(), 100006);
    EXPECT_EQ(namesIn(folder.path()), QStringList{QStringLiteral("kp.sql")});
}

// A link at the target's name is never written through: refused as an existing file (a dangling one too), and
// replaced itself when replacing is asked for. A folder is named as one.
TEST(CheckedFile, ALinkAtTheNameIsNeverFollowed)
{
    QTemporaryDir folder;
    const QString victim = folder.filePath(QStringLiteral("victim.sql"));
    const QString absent = folder.filePath(QStringLiteral("absent.sql"));
    writeFile(victim, "the victim's own bytes");
    const QString toVictim = folder.filePath(QStringLiteral("to-victim.sql"));
    const QString dangling = folder.filePath(QStringLiteral("dangling.sql"));
    ASSERT_TRUE(QFile::link(victim, toVictim));
    ASSERT_TRUE(QFile::link(absent, dangling));

    for (const QString& link : {toVictim, dangling}) {
        SCOPED_TRACE(utf8(link));
        try {
            CheckedFile file(link, CheckedFile::Existing::Refuse);
            ADD_FAILURE() << "a link was taken for a free name";
        } catch (const AppError& e) {
            EXPECT_EQ(utf8(e.text()), utf8(CheckedFile::existingText(link)));
        }
        EXPECT_TRUE(CheckedFile::nameExists(link));
    }
    EXPECT_FALSE(QFileInfo::exists(absent));

    CheckedFile replacing(toVictim, CheckedFile::Existing::Replace);
    replacing.write("new");
    replacing.commit();
    EXPECT_FALSE(QFileInfo(toVictim).isSymLink());
    EXPECT_EQ(contentsOf(toVictim), QByteArray("new"));
    EXPECT_EQ(contentsOf(victim), QByteArray("the victim's own bytes"));

    const QString sub = folder.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkdir(sub));
    EXPECT_THROW(CheckedFile(sub, CheckedFile::Existing::Replace), AppError);
}

// A name that appears while the file is written is not replaced when replacing was not asked for.
TEST(CheckedFile, ANameTakenMeanwhileIsNotReplaced)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("x.fbk"));
    CheckedFile file(target, CheckedFile::Existing::Refuse);
    file.write("backup");
    writeFile(target, "someone else's");
    try {
        file.commit();
        ADD_FAILURE() << "committed over a file that appeared meanwhile";
    } catch (const AppError& e) {
        EXPECT_EQ(utf8(e.text()), utf8(CheckedFile::existingText(target)));
    }
    EXPECT_EQ(contentsOf(target), QByteArray("someone else's"));
    EXPECT_EQ(namesIn(folder.path()), QStringList{QStringLiteral("x.fbk")});
}

// Writers that number their name end on distinct names, the first free one each at its commit; nothing is replaced.
TEST(CheckedFile, NumberedWritersTakeTheNextFreeNameAndReplaceNothing)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("north-20260105-101500.fbk"));
    writeFile(target, "an earlier run's");
    CheckedFile first(target, CheckedFile::Existing::Number);
    CheckedFile second(target, CheckedFile::Existing::Number);
    first.write("first");
    second.write("second");
    // The name that was free when both began goes to whoever commits first.
    second.commit();
    first.commit();
    EXPECT_EQ(utf8(second.target()), utf8(folder.filePath(QStringLiteral("north-20260105-101500-2.fbk"))));
    EXPECT_EQ(utf8(first.target()), utf8(folder.filePath(QStringLiteral("north-20260105-101500-3.fbk"))));
    EXPECT_EQ(contentsOf(target), QByteArray("an earlier run's"));
    EXPECT_EQ(contentsOf(second.target()), QByteArray("second"));
    EXPECT_EQ(contentsOf(first.target()), QByteArray("first"));
    EXPECT_EQ(namesIn(folder.path()).size(), 3);

    const struct
    {
        const char* target;
        int n;
        const char* expected;
    } names[] = {
        {"/b/x.fbk", 1, "/b/x.fbk"},          {"/b/x.fbk", 12, "/b/x-12.fbk"},
        {"/b/x", 2, "/b/x-2"},                {"/b/.hidden", 2, "/b/.hidden-2"},
        {"/b.d/x", 2, "/b.d/x-2"},            {"/b/x.tar.gz", 2, "/b/x.tar-2.gz"},
    };
    for (const auto& c : names)
        EXPECT_EQ(utf8(CheckedFile::numberedName(QString::fromUtf8(c.target), c.n)), c.expected) << c.target;
}

// Leftovers are the unlocked temporary files of this user with the writer's name pattern; a live writer's file, other
// names and other targets stay.
TEST(CheckedFile, LeftoversOfAKilledRunAreRemovedAndALiveWritersAreNot)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("sofia-20261213-101500.fbk"));
    const QStringList abandoned{target + QStringLiteral(".1a2b3c4d.partial"),
                                target + QStringLiteral(".00000000.partial")};
    const QStringList kept{target + QStringLiteral(".short.partial"), target + QStringLiteral(".1a2b3c4d.part"),
                           folder.filePath(QStringLiteral("notes.txt")),
                           folder.filePath(QStringLiteral("other.fbk.1a2b3c4d.partial"))};
    for (const QString& path : abandoned + kept)
        writeFile(path, "office data");
    CheckedFile live(target, CheckedFile::Existing::Refuse);

    QStringList removed = CheckedFile::removeLeftovers(target);
    removed.sort();
    QStringList expected = abandoned;
    expected.sort();
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(QFileInfo::exists(live.temporaryPath()));
    for (const QString& path : kept)
        EXPECT_TRUE(QFileInfo::exists(path)) << utf8(path);

    // A folder's sweep takes every target's leftovers, still not the live one.
    EXPECT_EQ(CheckedFile::removeLeftoversIn(folder.path()),
              QStringList{folder.filePath(QStringLiteral("other.fbk.1a2b3c4d.partial"))});
    EXPECT_TRUE(QFileInfo::exists(live.temporaryPath()));
    live.write("still here");
    live.commit();
    EXPECT_EQ(contentsOf(target), QByteArray("still here"));
}

// Lines are appended to what the file holds; a new file is owner-only; a link, a folder, a FIFO are refused without
// being touched.
TEST(AppendFile, AppendsToARegularFileOfItsOwnOnly)
{
    QTemporaryDir folder;
    const QString report = folder.filePath(QStringLiteral("run.jsonl"));
    {
        Umask umask(0);
        AppendFile file(report);
        file.appendLine("{\"a\":1}");
    }
    AppendFile(report).appendLine("{\"b\":2}");
    EXPECT_EQ(contentsOf(report), QByteArray("{\"a\":1}\n{\"b\":2}\n"));
    EXPECT_EQ(modeOf(report), mode_t{0600});

    const QString victim = folder.filePath(QStringLiteral("victim"));
    writeFile(victim, "root's");
    const QString link = folder.filePath(QStringLiteral("link.jsonl"));
    ASSERT_TRUE(QFile::link(victim, link));
    const QString fifo = folder.filePath(QStringLiteral("fifo.jsonl"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString sub = folder.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkdir(sub));
    QStringList refused{link, fifo, sub};
    // Another user's file, where this user may write it all the same (root).
    const QString others = folder.filePath(QStringLiteral("others.jsonl"));
    writeFile(others, "");
    if (::geteuid() == 0 && ::chown(QFile::encodeName(others).constData(), 65534, 65534) == 0)
        refused << others;
    for (const QString& path : refused) {
        SCOPED_TRACE(utf8(path));
        EXPECT_THROW(AppendFile{path}, AppError);
    }
    EXPECT_EQ(contentsOf(victim), QByteArray("root's"));
}
