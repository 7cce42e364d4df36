#include "cli/Cli.h"
#include "data/Connection.h"
#include "support/LatencyProxy.h"
#include "support/Loopback.h"
#include "support/OfficeFixtures.h"
#include "support/SilentLink.h"
#include "support/TestDatabase.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

struct Ended
{
    bool ended = false;
    int status = -1;
    qint64 afterMs = 0;  // from the moment (the signal, the silence) to the end
    QString out;
    QString err;
    QJsonObject json;
};

enum class Command
{
    Update,
    Import,
    Status,
    Backup,
    Fleet
};

const char* nameOf(Command command)
{
    switch (command) {
    case Command::Update:
        return "update";
    case Command::Import:
        return "import-models";
    case Command::Status:
        return "status";
    case Command::Backup:
        return "backup";
    case Command::Fleet:
        return "fleet";
    }
    return "";
}

// The command line for `command` on `database`; fleet runs update on a list of that one office.
QStringList commandLine(Command command, const QString& database, const QTemporaryDir& files)
{
    switch (command) {
    case Command::Update:
        return {QStringLiteral("--database"), database, QStringLiteral("update"), QStringLiteral("--json")};
    case Command::Import:
        return {QStringLiteral("--database"), database, QStringLiteral("import-models"), QStringLiteral("--yes"),
                QStringLiteral("--json")};
    case Command::Status:
        return {QStringLiteral("--database"), database, QStringLiteral("status"), QStringLiteral("--json")};
    case Command::Backup:
        return {QStringLiteral("--database"), database, QStringLiteral("backup"), files.filePath(QStringLiteral("b.fbk")),
                QStringLiteral("--json")};
    case Command::Fleet: {
        QFile list(files.filePath(QStringLiteral("offices.txt")));
        if (list.open(QIODevice::WriteOnly | QIODevice::Truncate))
            list.write(QStringLiteral("office %1\n").arg(database).toUtf8());
        return {QStringLiteral("fleet"), list.fileName(), QStringLiteral("update"), QStringLiteral("--yes"),
                QStringLiteral("--json")};
    }
    }
    return {};
}

// Runs the binary; `moment` is called once it has started and says when the moment came (ms since the start).
Ended runUntilEnd(const QStringList& arguments, const std::function<qint64(QProcess&, QElapsedTimer&)>& moment,
                  const QStringList& environment = {}, int waitMs = 60000)
{
    Ended run;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : environment)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(SELVARA_CLI_BINARY), arguments);
    if (!process.waitForStarted())
        return run;
    const qint64 at = moment(process, clock);
    run.ended = process.waitForFinished(waitMs);
    run.afterMs = clock.elapsed() - at;
    if (!run.ended) {
        process.kill();
        process.waitForFinished();
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    const QList<QString> lines = run.out.trimmed().split(QLatin1Char('\n'));
    run.json = QJsonDocument::fromJson(lines.value(0).toUtf8()).object();
    return run;
}

// Bytes that the login to `database` through a relay takes.
long loginBytes(int serverPort, const QString& file)
{
    SilentLink counting(serverPort);
    Connection connection;
    connection.setDatabaseName(QStringLiteral("127.0.0.1/%1:%2").arg(counting.port()).arg(file));
    connection.open();
    const long bytes = counting.bytesPassed();
    connection.close();
    return bytes;
}

// Waits until the server has let go of every other connection to the database (the work it was doing has ended).
bool waitForNoOtherAttachments(TestDatabase& db)
{
    QElapsedTimer clock;
    clock.start();
    while (otherAttachments(db) != 0 && clock.elapsed() < 90000)
        QThread::msleep(100);
    return otherAttachments(db) == 0;
}

}  // namespace

// A link that goes silent, inside the login or in the middle of the work, is named after --io-timeout seconds, and
// the run ends: no connection (exit 3) in the login, a failure (exit 1) after it; nothing waits for ever.
TEST(LinkStop, ASilentLinkIsNamedAndEndsTheRun)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    OfficeFolder folder;
    constexpr int kIoTimeout = 2;
    const Command commands[] = {Command::Update, Command::Import, Command::Status, Command::Backup, Command::Fleet};
    for (const Command command : commands) {
        for (const bool inLogin : {true, false}) {
            SCOPED_TRACE(std::string(nameOf(command)) + (inLogin ? ", silent in the login" : ", silent in the work"));
            auto db = officeDatabase();
            const long login = loginBytes(*port, db->filePath());
            SilentLink link(*port, inLogin ? login / 2 : login + 1200);
            QTemporaryDir files;
            const QString through = QStringLiteral("127.0.0.1/%1:%2").arg(link.port()).arg(db->filePath());
            QStringList arguments = commandLine(command, through, files);
            arguments << QStringLiteral("--io-timeout") << QString::number(kIoTimeout);
            // The backup utility's own login (a process of its own) is bounded by the connect timeout.
            if (command == Command::Backup)
                arguments << QStringLiteral("--connect-timeout") << QString::number(kIoTimeout);
            const Ended run = runUntilEnd(arguments, [&](QProcess&, QElapsedTimer& clock) {
                while (!link.silent() && clock.elapsed() < 20000)
                    QThread::msleep(20);
                return clock.elapsed();
            });
            ASSERT_TRUE(run.ended) << "still waiting a minute after the link went silent:\n" << run.err.toStdString();
            std::printf("%s, silent %s: ended %lld ms after the silence, exit %d\n", nameOf(command),
                        inLogin ? "in the login" : "in the work", static_cast<long long>(run.afterMs), run.status);
            EXPECT_LT(run.afterMs, (kIoTimeout + 4) * 1000);
            const QString named = QStringLiteral("Сървърът 127.0.0.1:%1 не отговаря от 2 секунди").arg(link.port());
            const QString utilityNamed = QStringLiteral("Сървърът 127.0.0.1 не отговори за 2 секунди");
            EXPECT_TRUE(run.err.contains(named) || run.out.contains(named)
                        || (command == Command::Backup && run.err.contains(utilityNamed)))
                << run.err.toStdString() << run.out.toStdString();
            // status names what it could not read and still exits 0 (unless --exit-code).
            if (command == Command::Status && !inLogin)
                EXPECT_EQ(run.status, 0) << run.err.toStdString();
            else if (command != Command::Fleet)
                EXPECT_EQ(run.status, inLogin ? 3 : 1) << run.err.toStdString();
            else
                EXPECT_EQ(run.status, 1) << run.out.toStdString();
        }
    }
}

// Ctrl-C or SIGTERM over a slow link, while connecting or while the work runs: the run ends within two seconds as
// interrupted, never as done, and says what stayed committed; a second Ctrl-C ends the process at once.
TEST(LinkStop, AStopOverASlowLinkEndsTheRunAsInterrupted)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    OfficeFolder folder;
    const struct
    {
        Command command;
        int signal;
        int afterMs;  // from the start: the login over this link takes about 1.5 s
        bool twice;
    } cases[] = {
        {Command::Update, SIGINT, 300, false},   {Command::Update, SIGTERM, 2500, false},
        {Command::Update, SIGINT, 2500, true},   {Command::Import, SIGTERM, 300, false},
        {Command::Import, SIGINT, 2500, false},  {Command::Fleet, SIGTERM, 2500, false},
        {Command::Backup, SIGINT, 2500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.command)) + " at " + std::to_string(c.afterMs) + " ms, signal "
                     + std::to_string(c.signal) + (c.twice ? " twice" : ""));
        auto db = officeDatabase();
        LatencyProxy slow(*port, std::chrono::milliseconds(200));
        QTemporaryDir files;
        const QString through = QStringLiteral("127.0.0.1/%1:%2").arg(slow.port()).arg(db->filePath());
        const Ended run = runUntilEnd(commandLine(c.command, through, files), [&](QProcess& p, QElapsedTimer& clock) {
            QThread::msleep(static_cast<unsigned long>(c.afterMs));
            ::kill(static_cast<pid_t>(p.processId()), c.signal);
            if (c.twice) {
                QThread::msleep(100);
                ::kill(static_cast<pid_t>(p.processId()), c.signal);
            }
            return clock.elapsed();
        });
        ASSERT_TRUE(run.ended);
        std::printf("%s, signal %d%s at %d ms: ended %lld ms after it, exit %d\n", nameOf(c.command), c.signal,
                    c.twice ? " twice" : "", c.afterMs, static_cast<long long>(run.afterMs), run.status);
        // A backup lets the server's backup service end for up to three seconds before it lets go (a service
        // attachment ended from outside has brought a server down).
        EXPECT_LT(run.afterMs, c.twice ? 500 : c.command == Command::Backup ? 5000 : 2500) << run.err.toStdString();
        if (c.twice) {
            EXPECT_EQ(run.status, 128 + c.signal);
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.err.toStdString() << run.out.toStdString();
        QString outcome = run.json.value(QStringLiteral("outcome")).toString();
        if (c.command == Command::Fleet)
            outcome = QJsonDocument::fromJson(run.out.section(QLatin1Char('\n'), 0, 0).toUtf8())
                          .object()
                          .value(QStringLiteral("outcome"))
                          .toString();
        if (c.command == Command::Backup)
            outcome = run.json.value(QStringLiteral("interrupted")).toBool() ? QStringLiteral("interrupted") : outcome;
        EXPECT_NE(outcome, QStringLiteral("done")) << run.out.toStdString();
        if (c.command == Command::Update && c.afterMs > 1000) {
            // What the report says stayed committed is what the database holds: the stamp comes with the last part.
            const int committed = run.json.value(QStringLiteral("committedSections")).toInt(-1);
            EXPECT_GE(committed, 0) << run.out.toStdString();
        }
        EXPECT_TRUE(waitForNoOtherAttachments(*db));
    }
}

// --office-timeout over a slow link stops the office in the middle of its update: timed-out, never done, within two
// seconds of the limit.
TEST(LinkStop, AnOfficeTimeLimitStopsTheUpdateUnderWay)
{
    const std::optional<int> port = loopbackServerPort();
    if (!port)
        GTEST_SKIP() << "the relay reaches a server on this machine only";
    OfficeFolder folder;
    auto db = officeDatabase();
    LatencyProxy slow(*port, std::chrono::milliseconds(200));
    QTemporaryDir files;
    const QString through = QStringLiteral("127.0.0.1/%1:%2").arg(slow.port()).arg(db->filePath());
    QStringList arguments = commandLine(Command::Fleet, through, files);
    arguments << QStringLiteral("--office-timeout") << QStringLiteral("3");
    const Ended run = runUntilEnd(arguments, [](QProcess&, QElapsedTimer&) { return qint64(3000); });
    ASSERT_TRUE(run.ended);
    std::printf("fleet --office-timeout 3: ended %lld ms after the limit\n", static_cast<long long>(run.afterMs));
    EXPECT_LT(run.afterMs, 2500) << run.err.toStdString();
    EXPECT_EQ(run.status, 1);
    const QJsonObject office = QJsonDocument::fromJson(run.out.section(QLatin1Char('\n'), 0, 0).toUtf8()).object();
    EXPECT_EQ(office.value(QStringLiteral("outcome")).toString(), QStringLiteral("timed-out")) << run.out.toStdString();
    EXPECT_TRUE(waitForNoOtherAttachments(*db));
}
