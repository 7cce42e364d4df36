#include "data/RunRecord.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArrayList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = file.readAll().split('\n');
    EXPECT_TRUE(lines.last().isEmpty()) << "the file ends in the middle of a line";
    lines.removeLast();
    return lines;
}

mode_t modeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets an environment variable for one scope; unset when value is null.
class EnvironmentValue
{
public:
    EnvironmentValue(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvironmentValue()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

const QJsonObject kResult{{QStringLiteral("command"), QStringLiteral("update")},
                          {QStringLiteral("outcome"), QStringLiteral("failed")},
                          {QStringLiteral("exit"), 1},
                          {QStringLiteral("seconds"), 0.25}};

}  // namespace

// Who asks for a record, and where it goes: the command line records by default, the window only when asked.
TEST(RunRecord, SelvaraRunLogChoosesThePath)
{
    QTemporaryDir state;
    EnvironmentValue home("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString standard = state.path() + QStringLiteral("/selvara-update/runs.jsonl");
    const struct
    {
        QByteArray setting;
        QString cli;
        QString window;
    } cases[] = {
        {QByteArray(), standard, QString()},
        {QByteArray(""), standard, QString()},
        {"0", QString(), QString()},
        {"1", standard, standard},
        {"/var/log/office/runs.jsonl", QStringLiteral("/var/log/office/runs.jsonl"),
         QStringLiteral("/var/log/office/runs.jsonl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.isNull() ? "unset" : c.setting.constData());
        EnvironmentValue setting("SELVARA_RUN_LOG", c.setting);
        EXPECT_EQ(RunRecord::pathFor(RunRecord::Program::Cli), c.cli);
        EXPECT_EQ(RunRecord::pathFor(RunRecord::Program::Window), c.window);
    }
    EnvironmentValue relative("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(RunRecord::defaultPath(), QDir::homePath() + QStringLiteral("/.local/state/selvara-update/runs.jsonl"));
}

// One line per run with the common fields first; the folders it creates and the file are owner-only.
TEST(RunRecord, AppendsOneLineOwnerOnlyInAnOwnerOnlyFolder)
{
    QTemporaryDir state;
    const QString path = state.filePath(QStringLiteral("a/selvara-update/runs.jsonl"));
    const mode_t previousMask = ::umask(0);
    const RunRecord record(RunRecord::Program::Cli);
    const QString failure = record.writeTo(path, kResult, QStringLiteral("SYSDBA"));
    ::umask(previousMask);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(state.filePath(QStringLiteral("a/selvara-update"))), 0700u);
    EXPECT_EQ(modeOf(state.filePath(QStringLiteral("a"))), 0700u);
    ASSERT_TRUE(record.writeTo(path, kResult, QStringLiteral("SYSDBA")).isEmpty());

    const QByteArrayList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject line = QJsonDocument::fromJson(lines.first()).object();
    for (const char* field : {"schemaVersion", "time", "seconds", "program", "toolVersion", "user", "dbUser", "host",
                              "command", "outcome", "exit", "commandSeconds"})
        EXPECT_TRUE(line.contains(QLatin1String(field))) << field;
    EXPECT_EQ(line.value(QStringLiteral("program")).toString(), QStringLiteral("cli"));
    EXPECT_EQ(line.value(QStringLiteral("dbUser")).toString(), QStringLiteral("SYSDBA"));
    EXPECT_EQ(line.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(line.value(QStringLiteral("commandSeconds")).toDouble(), 0.25);
    // ISO 8601 with the offset (or Z).
    EXPECT_TRUE(QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODate).isValid());
    EXPECT_TRUE(line.value(QStringLiteral("time"))
                    .toString()
                    .contains(QRegularExpression(QStringLiteral("(Z|[+-]\\d\\d:\\d\\d)$"))));
}

// A link at the name, or a folder that cannot be made, is a reason given back; nothing is written through the link.
TEST(RunRecord, ARecordThatCannotBeWrittenGivesTheReason)
{
    QTemporaryDir state;
    const QString target = state.filePath(QStringLiteral("target"));
    const QString link = state.filePath(QStringLiteral("runs.jsonl"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const RunRecord record(RunRecord::Program::Window);
    EXPECT_FALSE(record.writeTo(link, kResult, QString()).isEmpty());
    EXPECT_FALSE(QFile::exists(target));

    QFile blocker(state.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_FALSE(record.writeTo(state.filePath(QStringLiteral("file/runs.jsonl")), kResult, QString()).isEmpty());
}

// At 1 MB the file moves to runs.jsonl.1 (one old file kept) and a new one starts; writers that append at
// the same time lose no line and cut none.
TEST(RunRecord, RotatesAtOneMegabyteWhileOthersAppend)
{
    QTemporaryDir state;
    const QString path = state.filePath(QStringLiteral("runs.jsonl"));
    {
        QFile old(path + QStringLiteral(".1"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("older\n");
    }
    const RunRecord record(RunRecord::Program::Cli);
    QJsonObject big = kResult;
    big.insert(QStringLiteral("failedStatement"), QString(2000, QLatin1Char('x')));
    const qint64 lineBytes = record.line(big, QString()).size();
    ASSERT_GT(lineBytes, 0);

    // Each write opens the file and the folder's lock on its own, as another process does.
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 200;  // 800 lines of about 2.2 KB: about 1.7 MB, one move
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLinesEach; ++i) {
                QJsonObject numbered = big;
                numbered.insert(QStringLiteral("n"), w * kLinesEach + i);
                if (!record.writeTo(path, numbered, QString()).isEmpty())
                    ++failures;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures, 0);

    const QByteArrayList current = linesOf(path);
    const QByteArrayList previous = linesOf(path + QStringLiteral(".1"));
    EXPECT_LE(QFileInfo(path).size(), RunRecord::kRotateBytes);
    EXPECT_LE(QFileInfo(path + QStringLiteral(".1")).size(), RunRecord::kRotateBytes);
    EXPECT_FALSE(previous.contains("older"));
    std::vector<bool> seen(kWriters * kLinesEach, false);
    for (const QByteArray& line : previous + current) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        ASSERT_TRUE(document.isObject()) << line.left(80).toStdString();
        seen[static_cast<size_t>(document.object().value(QStringLiteral("n")).toInt())] = true;
    }
    // Only the lines of the first file are gone with its move; every line since is in one of the two.
    const auto kept = std::count(seen.begin(), seen.end(), true);
    EXPECT_EQ(kept, previous.size() + current.size());
    EXPECT_GT(kept, kWriters * kLinesEach / 2);
    EXPECT_EQ(modeOf(path), 0600u);
}
