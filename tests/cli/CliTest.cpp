#include "cli/Cli.h"
#include "support/TestDatabase.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

struct CliRun
{
    int status = -1;
    QString out;
    QString err;
};

CliRun runIn(const QStringList& args, const QString& input = QString(), bool terminal = false)
{
    CliRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    QString inputText = input;
    QTextStream in(&inputText);
    run.status = runCli(args, out, err, terminal ? &in : nullptr);
    out.flush();
    err.flush();
    return run;
}

}  // namespace

TEST(Cli, UsageErrorsExitWithTwoBeforeTouchingTheDatabase)
{
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("frobnicate")},
                                    QStringList{QStringLiteral("--bogus"), QStringLiteral("status")},
                                    QStringList{QStringLiteral("--database")},
                                    QStringList{QStringLiteral("status"), QStringLiteral("extra")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const CliRun run = runIn(args);
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Usage: selvara-update-cli"))) << run.err.toStdString();
    }
}

TEST(Cli, HelpAndVersion)
{
    const CliRun help = runIn({QStringLiteral("--help")});
    EXPECT_EQ(help.status, kExitDone);
    EXPECT_TRUE(help.out.contains(QStringLiteral("status")));
    const CliRun version = runIn({QStringLiteral("--version")});
    EXPECT_EQ(version.status, kExitDone);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("selvara-update-cli 2026.10.")));
}

TEST(Cli, StatusShowsTheOfficeAndTheStamp)
{
    TestDatabase db;
    db.run(QStringLiteral("insert into firma (id) values (1234); insert into options values (1, '2025.10');"
                          "insert into options values (2, null)"));
    CliRun run = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("База данни: ") + db.connectionString())) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Рег.№: 1234")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("Версия на базата: 2025.10, NULL")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("Актуализация \"2026\": не е приложена")));

    db.run(QStringLiteral("update options set db_version = '2026.10'"));
    run = runIn({QStringLiteral("--database=") + db.connectionString(), QStringLiteral("status")});
    EXPECT_TRUE(run.out.contains(QStringLiteral("Актуализация \"2026\": приложена"))) << run.out.toStdString();

    db.run(QStringLiteral("drop table options"));
    run = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_TRUE(run.err.contains(QStringLiteral("OPTIONS"))) << run.err.toStdString();
}

TEST(Cli, ConnectionFailuresExitWithThreeAndNeverShowThePassword)
{
    const QString missing = QStringLiteral("127.0.0.1:") + TestDatabase::databaseFolder() + QStringLiteral("/missing.fdb");
    TestDatabase db;
    const QByteArray password = TestDatabase::credentials().password.toUtf8();
    qputenv("ISC_PASSWORD", "wrongpassword");
    const CliRun wrongPassword = runIn({QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    qputenv("ISC_PASSWORD", password);
    EXPECT_EQ(wrongPassword.status, kExitNoConnection);
    EXPECT_FALSE(wrongPassword.err.contains(QStringLiteral("wrongpassword")));
    EXPECT_TRUE(wrongPassword.err.contains(QStringLiteral("password"))) << wrongPassword.err.toStdString();

    for (const QString& name : {missing, QStringLiteral("127.0.0.1/1:") + missing, QString()}) {
        const CliRun run = runIn({QStringLiteral("--database"), name, QStringLiteral("status")});
        EXPECT_EQ(run.status, kExitNoConnection) << name.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("Няма връзка с базата данни"))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(Cli, RealBinaryRunsStatus)
{
    TestDatabase db;
    db.run(QStringLiteral("insert into firma (id) values (99)"));
    QProcess process;
    process.start(QStringLiteral(SELVARA_CLI_BINARY), {QStringLiteral("--database"), db.connectionString(), QStringLiteral("status")});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput()).contains(QStringLiteral("Рег.№: 99")));
}
