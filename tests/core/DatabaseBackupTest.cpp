#include "data/Connection.h"
#include "data/DatabaseBackup.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "support/LatencyProxy.h"
#include "support/RunningProcesses.h"
#include "support/TestDatabase.h"
#include "support/TextHelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>
#include <ibase.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>

#include <sys/resource.h>

namespace {

using Access = TestDatabase::Access;

// Every table the tool writes; the restored database must hold the same rows in each.
const char* const kTables[] = {"FIRMA",          "OPTIONS", "REPORTS",      "WEBSERVICES",  "TYPECLIENT",
                               "MUNICIPALITIES", "MODELS",  "MODELS2SIDES", "MODELS2TAXES", "MODELS2DETAIL"};

// The office's own rows of the demo data and the full standard models set, with a report blob of every byte value.
void fillEveryTable(TestDatabase& db)
{
    QStringList officeRows;
    const QString demoData = TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql"));
    for (const QString& statement : splitFixtureScript(demoData)) {
        if (!statement.startsWith(QStringLiteral("INSERT INTO MODELS")))
            officeRows << statement;
    }
    db.run(officeRows.join(QStringLiteral(";\n")));
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));

    QByteArray everyByte;
    for (int round = 0; round < 300; ++round)
        for (int value = 0; value < 256; ++value)
            everyByte.append(static_cast<char>(value));
    Connection& connection = db.connection();
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement insert(connection, transaction);
    insert.setSql(QStringLiteral("INSERT INTO REPORTS (ID, NAME, DESCR) VALUES ('BNB27', 'Опис', :DESCR)"));
    insert.setParamBlob(QStringLiteral("DESCR"), everyByte);
    insert.execute();
    transaction.commit();
}

// Each row of the table as one text, blobs as hex, in the order of all its columns.
QStringList tableRows(Connection& connection, const QString& table)
{
    Transaction transaction(connection, Transaction::EndAction::Rollback);
    transaction.start();
    Statement probe(connection, transaction);
    probe.setSql(QStringLiteral("SELECT * FROM ") + table);
    probe.execute();
    QStringList order;
    for (int column = 1; column <= probe.columnCount(); ++column)
        order << QString::number(column);
    probe.close();

    Statement query(connection, transaction);
    query.setSql(QStringLiteral("SELECT * FROM %1 ORDER BY %2").arg(table, order.join(QLatin1Char(','))));
    query.execute();
    QStringList rows;
    for (; !query.eof(); query.next()) {
        QStringList values;
        for (int column = 0; column < query.columnCount(); ++column) {
            const Field field = query.field(column);
            if (field.isNull())
                values << QStringLiteral("<null>");
            else if (field.type() == 520)
                values << QString::fromLatin1(field.asBytes().toHex());
            else
                values << field.asString();
        }
        rows << values.join(QLatin1Char('|'));
    }
    query.close();
    transaction.commit();
    return rows;
}

QString serverHost()
{
    return qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
}

// A name in the test databases' folder, where the server may create files; the file and any leftovers of a backup
// into it are removed at the end.
class BackupFile
{
public:
    BackupFile()
        : m_path(TestDatabase::databaseFolder() + QStringLiteral("/b_") + QUuid::createUuid().toString(QUuid::Id128)
                 + QStringLiteral(".fbk"))
    {}
    ~BackupFile()
    {
        for (const QString& name : leftovers())
            QFile::remove(QDir(TestDatabase::databaseFolder()).filePath(name));
    }
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    const QString& path() const { return m_path; }
    // Every file whose name starts with this one's: the file itself and partial files beside it.
    QStringList leftovers() const
    {
        return QDir(TestDatabase::databaseFolder())
            .entryList({QFileInfo(m_path).fileName() + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    }

private:
    QString m_path;
};

// A database restored by gbak from a backup file, dropped again at the end.
class RestoredDatabase
{
public:
    explicit RestoredDatabase(const QString& backupFile)
        : m_connectionString(serverHost() + QLatin1Char(':') + TestDatabase::databaseFolder() + QStringLiteral("/r_")
                             + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb"))
    {
        const Credentials credentials = TestDatabase::credentials();
        QProcess gbak;
        gbak.start(QStringLiteral("gbak"),
                   {QStringLiteral("-c"), QStringLiteral("-user"), credentials.user, QStringLiteral("-password"),
                    credentials.password, backupFile, m_connectionString});
        const bool finished = gbak.waitForFinished(120000);
        m_restored = finished && gbak.exitStatus() == QProcess::NormalExit && gbak.exitCode() == 0;
        // gbak's own output never repeats its command line, so the password stays out of the log.
        if (!m_restored)
            ADD_FAILURE() << "gbak -c failed: " << gbak.readAllStandardOutput().toStdString()
                          << gbak.readAllStandardError().toStdString();
        m_connection.setDatabaseName(m_connectionString);
        m_connection.setCredentials(credentials);
    }
    ~RestoredDatabase()
    {
        try {
            m_connection.close();
            if (m_restored)
                Connection::dropDatabase(m_connectionString, TestDatabase::credentials());
        } catch (const std::exception&) {
        }
    }
    RestoredDatabase(const RestoredDatabase&) = delete;
    RestoredDatabase& operator=(const RestoredDatabase&) = delete;

    bool restored() const { return m_restored; }
    Connection& connection()
    {
        m_connection.open();
        return m_connection;
    }

private:
    QString m_connectionString;
    bool m_restored = false;
    Connection m_connection;
};

int otherUserAttachments(TestDatabase& db)
{
    return db
        .scalar(QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0"
                               " AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION"))
        .value_or(QString())
        .toInt();
}

std::string accessName(const testing::TestParamInfo<Access>& info)
{
    return info.param == Access::Server ? "Server" : "Embedded";
}

class DatabaseBackupTest : public testing::TestWithParam<Access>
{};

TEST_P(DatabaseBackupTest, RestoresTheSameRowsInEveryTable)
{
    TestDatabase db(GetParam());
    fillEveryTable(db);
    BackupFile file;

    QStringList lines;
    const BackupResult result = backupDatabase(
        db.connectionString(), TestDatabase::credentials(), file.path(), {},
        [&](const QString& line) { lines << line; }, [] { return false; });

    EXPECT_EQ(utf8(result.file), utf8(file.path()));
    EXPECT_EQ(result.bytes, QFileInfo(file.path()).size());
    EXPECT_GT(result.bytes, 0);
    EXPECT_EQ(result.verboseLines, lines.size());
    EXPECT_GT(lines.size(), 10);
    EXPECT_FALSE(lines.filter(QStringLiteral("MODELS2TAXES")).isEmpty()) << utf8(lines.join(QLatin1Char('\n')));
    EXPECT_EQ(file.leftovers(), QStringList{QFileInfo(file.path()).fileName()});

    RestoredDatabase restored(file.path());
    ASSERT_TRUE(restored.restored());
    for (const char* table : kTables) {
        SCOPED_TRACE(table);
        const QStringList original = tableRows(db.connection(), QString::fromLatin1(table));
        EXPECT_FALSE(original.isEmpty());
        EXPECT_EQ(tableRows(restored.connection(), QString::fromLatin1(table)), original);
    }
}

TEST_P(DatabaseBackupTest, RefusesAnExistingFileUnlessForced)
{
    TestDatabase db(GetParam());
    BackupFile file;
    QFile existing(file.path());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("an earlier backup");
    existing.close();

    int progressCalls = 0;
    const auto progress = [&](const QString&) { ++progressCalls; };
    try {
        backupDatabase(db.connectionString(), TestDatabase::credentials(), file.path(), {}, progress, {});
        ADD_FAILURE() << "an existing file was overwritten without force";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.text().contains(QDir::toNativeSeparators(file.path()))) << error.what();
    }
    EXPECT_EQ(progressCalls, 0);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("an earlier backup"));
    existing.close();

    BackupOptions force;
    force.force = true;
    const BackupResult result =
        backupDatabase(db.connectionString(), TestDatabase::credentials(), file.path(), force, progress, {});
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(result.bytes, QFileInfo(file.path()).size());
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_FALSE(existing.readAll().startsWith("an earlier backup"));
    EXPECT_EQ(file.leftovers().size(), 1);
}

// Cancelled after the first line: the backup is stopped, not left running on the server, and nothing new stays on
// disk; a file that force was about to replace keeps its content.
TEST_P(DatabaseBackupTest, CancelStopsTheBackupAndLeavesNoPartialFile)
{
    TestDatabase db(GetParam());
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));

    for (const bool existingFile : {false, true}) {
        SCOPED_TRACE(existingFile ? "forced over an existing file" : "new file");
        BackupFile file;
        if (existingFile) {
            QFile existing(file.path());
            ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
            existing.write("an earlier backup");
        }
        BackupOptions options;
        options.force = existingFile;
        int lines = 0;
        EXPECT_THROW(backupDatabase(
                         db.connectionString(), TestDatabase::credentials(), file.path(), options,
                         [&](const QString&) { ++lines; }, [&] { return lines >= 1; }),
                     BackupCancelled);
        EXPECT_EQ(lines, 1);
        // A server may still finish the backup it was given, into a file that is gone already.
        QElapsedTimer waited;
        waited.start();
        while (otherUserAttachments(db) != 0 && waited.elapsed() < 30000)
            QThread::msleep(50);
        EXPECT_EQ(otherUserAttachments(db), 0);
        if (existingFile) {
            EXPECT_EQ(file.leftovers(), QStringList{QFileInfo(file.path()).fileName()});
            QFile existing(file.path());
            ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
            EXPECT_EQ(existing.readAll(), QByteArray("an earlier backup"));
        } else {
            EXPECT_TRUE(file.leftovers().isEmpty()) << utf8(file.leftovers().join(QLatin1Char(' ')));
        }
    }
}

// The service's own text, naming the user's file and not the temporary one it was given.
TEST_P(DatabaseBackupTest, FailuresCarryTheServicesTextAndLeaveNoFile)
{
    TestDatabase db(GetParam());
    const QString folder = TestDatabase::databaseFolder();
    const QString missingDatabase =
        folder + QStringLiteral("/missing_") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    const QString hostPrefix = GetParam() == Access::Server ? serverHost() + QLatin1Char(':') : QString();
    BackupFile file;
    const QString inMissingFolder = folder + QStringLiteral("/no_such_folder/") + QFileInfo(file.path()).fileName();

    const struct
    {
        const char* name;
        QString connectionString;
        QString file;
        QString named;
        // 0: the tool's own file, which this process creates before the engine writes into it.
        std::intptr_t code;
    } cases[] = {
        {"missing database", hostPrefix + missingDatabase, file.path(), missingDatabase, isc_io_error},
        {"missing folder", db.connectionString(), inMissingFolder, inMissingFolder,
         GetParam() == Access::Server ? isc_gbak_open_bkup_error : 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            backupDatabase(c.connectionString, TestDatabase::credentials(), c.file, {}, {}, {});
            ADD_FAILURE() << "the backup succeeded";
        } catch (const DbError& error) {
            EXPECT_TRUE(error.text().contains(c.named)) << error.what();
            EXPECT_FALSE(error.text().contains(QStringLiteral(".partial"))) << error.what();
            EXPECT_TRUE(error.hasCode(c.code)) << error.what();
        } catch (const AppError& error) {
            EXPECT_EQ(c.code, 0) << error.what();
            EXPECT_EQ(utf8(error.text()),
                      utf8(QStringLiteral("Файлът %1 не може да се запише: No such file or directory").arg(c.named)));
        }
        EXPECT_TRUE(file.leftovers().isEmpty()) << utf8(file.leftovers().join(QLatin1Char(' ')));
    }
    EXPECT_FALSE(QFileInfo::exists(missingDatabase));
}

INSTANTIATE_TEST_SUITE_P(DatabaseBackup, DatabaseBackupTest, testing::Values(Access::Server, Access::Embedded),
                         accessName);

TEST(DatabaseBackupLocation, FollowsTheClientLibrarysRouting)
{
    const struct
    {
        const char* connectionString;
        const char* host;
        const char* path;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:/srv/db/SELVARA.FDB", "127.0.0.1", "/srv/db/SELVARA.FDB", true},
        {"localhost/3051:/srv/db/SELVARA.FDB", "localhost/3051", "/srv/db/SELVARA.FDB", true},
        {"LocalHost:selvara", "LocalHost", "selvara", true},
        {"127.0.5.1:/x.fdb", "127.0.5.1", "/x.fdb", true},
        {"[::1]/3050:/x.fdb", "[::1]/3050", "/x.fdb", true},
        {"office-server:C:\\Selvara\\SELVARA.FDB", "office-server", "C:\\Selvara\\SELVARA.FDB", false},
        {"10.0.0.5/3050:/srv/x.fdb", "10.0.0.5/3050", "/srv/x.fdb", false},
        {"[fe80::1]:/x.fdb", "[fe80::1]", "/x.fdb", false},
        {"127.0.0.1.example.org:/x.fdb", "127.0.0.1.example.org", "/x.fdb", false},
        // Embedded: a path, an alias, and the strings the client library itself opens locally.
        {"/srv/db/SELVARA.FDB", "", "/srv/db/SELVARA.FDB", false},
        {"selvara", "", "selvara", false},
        {":/x.fdb", "", ":/x.fdb", false},
        {"office-server:", "", "office-server:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectionString);
        const DatabaseLocation location = DatabaseLocation::parse(QString::fromUtf8(c.connectionString));
        EXPECT_EQ(utf8(location.host), c.host);
        EXPECT_EQ(utf8(location.path), c.path);
        EXPECT_EQ(location.isServer(), *c.host != '\0');
        EXPECT_EQ(location.isLoopback(), c.loopback);
    }
    EXPECT_THROW(DatabaseLocation::parse(QStringLiteral("inet://server/x.fdb")), AppError);
}

TEST(DatabaseBackupServerFile, AsksTheServerWhetherTheFileExists)
{
    TestDatabase db;
    BackupFile plainFile;
    QFile plain(plainFile.path());
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("not a database");
    plain.close();
    const QString folder = TestDatabase::databaseFolder();

    const struct
    {
        QString file;
        bool exists;
    } cases[] = {
        {db.filePath(), true},
        {plainFile.path(), true},
        {folder + QStringLiteral("/no_such_file.fbk"), false},
        {folder + QStringLiteral("/no_such_folder/b.fbk"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.file));
        EXPECT_EQ(fileExistsOnServer(serverHost(), TestDatabase::credentials(), c.file), c.exists);
    }
    EXPECT_THROW(fileExistsOnServer(serverHost(), Credentials{QStringLiteral("nobody"), QStringLiteral("wrong")},
                                    plainFile.path()),
                 DbError);
}

// A backup that the server writes, cut off from the tool as soon as it has begun: the server goes on, so the file
// it writes must be gone once the tool reports, or be named in the failure as what may remain.
TEST(DatabaseBackupServerFile, ACutConnectionLeavesNoFileOrNamesIt)
{
    TestDatabase db;
    fillEveryTable(db);
    BackupFile file;
    auto relay = std::make_unique<LatencyProxy>(3050, std::chrono::microseconds(0));
    const QString connectionString = QStringLiteral("%1/%2:%3").arg(serverHost()).arg(relay->port()).arg(db.filePath());
    try {
        backupDatabase(
            connectionString, TestDatabase::credentials(), file.path(), {},
            [&relay](const QString&) { relay.reset(); }, {});
        ADD_FAILURE() << "the backup succeeded through a cut connection";
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        // The server finishes its backup within a few seconds of the cut.
        QThread::sleep(3);
        const QStringList left = file.leftovers();
        if (!left.isEmpty()) {
            ASSERT_EQ(left.size(), 1);
            EXPECT_TRUE(text.contains(left.first())) << utf8(text);
        }
    }
}

}  // namespace

namespace {

class StreamedBackupTest : public testing::TestWithParam<Access>
{};

// The server (or this process's engine) sends the backup; the file on this machine restores to the same rows.
TEST_P(StreamedBackupTest, WritesTheBackupHereAndItRestoresTheSameRows)
{
    TestDatabase db(GetParam());
    fillEveryTable(db);
    QTemporaryDir here;
    const QString file = here.filePath(QStringLiteral("office.fbk"));

    std::vector<qint64> totals;
    const BackupResult result = streamBackup(
        db.connectionString(), TestDatabase::credentials(), file, {}, [&](qint64 bytes) { totals.push_back(bytes); },
        [] { return false; });

    EXPECT_EQ(utf8(result.file), utf8(file));
    EXPECT_EQ(result.bytes, QFileInfo(file).size());
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.back(), result.bytes);
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    EXPECT_EQ(QDir(here.path()).entryList(QDir::Files), QStringList{QStringLiteral("office.fbk")});

    RestoredDatabase restored(file);
    ASSERT_TRUE(restored.restored());
    for (const char* table : kTables) {
        SCOPED_TRACE(table);
        const QString name = QString::fromLatin1(table);
        EXPECT_EQ(tableRows(restored.connection(), name), tableRows(db.connection(), name));
    }

    // An existing file stays unless forced.
    EXPECT_THROW(streamBackup(db.connectionString(), TestDatabase::credentials(), file, {}, {}, {}), AppError);
    EXPECT_EQ(QFileInfo(file).size(), result.bytes);
    BackupOptions force;
    force.force = true;
    EXPECT_EQ(streamBackup(db.connectionString(), TestDatabase::credentials(), file, force, {}, {}).bytes,
              result.bytes);
}

TEST_P(StreamedBackupTest, CancelLeavesNoPartialFileAndNoBackupRunning)
{
    TestDatabase db(GetParam());
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
    QTemporaryDir here;
    const QString file = here.filePath(QStringLiteral("office.fbk"));
    qint64 received = 0;
    EXPECT_THROW(streamBackup(
                     db.connectionString(), TestDatabase::credentials(), file, {},
                     [&](qint64 bytes) { received = bytes; }, [&] { return received > 0; }),
                 BackupCancelled);
    EXPECT_GT(received, 0);
    EXPECT_TRUE(QDir(here.path()).entryList(QDir::Files).isEmpty());
    QElapsedTimer waited;
    waited.start();
    while (otherUserAttachments(db) != 0 && waited.elapsed() < 30000)
        QThread::msleep(50);
    EXPECT_EQ(otherUserAttachments(db), 0);
}

TEST_P(StreamedBackupTest, FailuresNameTheFileAndLeaveNothing)
{
    TestDatabase db(GetParam());
    QTemporaryDir here;
    const QString hostPrefix = GetParam() == Access::Server ? serverHost() + QLatin1Char(':') : QString();
    const QString missingDatabase = TestDatabase::databaseFolder() + QStringLiteral("/missing_")
                                    + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    const QString inMissingFolder = here.filePath(QStringLiteral("no_such_folder/office.fbk"));
    try {
        streamBackup(hostPrefix + missingDatabase, TestDatabase::credentials(), here.filePath(QStringLiteral("a.fbk")),
                     {}, {}, {});
        ADD_FAILURE() << "a missing database was backed up";
    } catch (const DbError& error) {
        EXPECT_TRUE(error.hasCode(isc_io_error)) << error.what();
    }
    try {
        streamBackup(db.connectionString(), TestDatabase::credentials(), inMissingFolder, {}, {}, {});
        ADD_FAILURE() << "a file in a missing folder was written";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.text().contains(QDir::toNativeSeparators(inMissingFolder))) << error.what();
    }
    EXPECT_TRUE(QDir(here.path()).entryList(QDir::Files).isEmpty());
}

// Over a server the backup comes from gbak's client-side mode, in a child that gets the login in its environment,
// never on its command line, where every user of the machine could read it.
TEST(StreamedBackupUtility, GetsTheLoginInItsEnvironmentOnly)
{
    TestDatabase db;
    fillEveryTable(db);
    QTemporaryDir here;
    const Credentials credentials = TestDatabase::credentials();
    std::vector<RunningProcess> seen;
    BackupOptions options;
    options.way = BackupWay::ClientUtility;
    // A slower link keeps the child running after its first block has come.
    LatencyProxy relay(3050, std::chrono::milliseconds(5));
    streamBackup(
        QStringLiteral("%1/%2:%3").arg(serverHost()).arg(relay.port()).arg(db.filePath()), credentials, here.filePath(QStringLiteral("office.fbk")), options,
        [&](qint64) {
            if (seen.empty())
                seen = processesNaming({db.filePath().toUtf8()});
        },
        {});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.front().commandLine.contains("stdout")) << seen.front().commandLine.toStdString();
    EXPECT_FALSE(seen.front().commandLine.contains(credentials.password.toUtf8()));
    EXPECT_TRUE(seen.front().environment.contains("ISC_PASSWORD=" + credentials.password.toUtf8()));
    RestoredDatabase restored(here.filePath(QStringLiteral("office.fbk")));
    EXPECT_TRUE(restored.restored());
}

// What a backup costs on the link besides the backup itself: through the caller's connection it logs in no more (gbak's
// own login is the only new one), and the server's verbose lines come many to a round trip, not one each.
TEST(StreamedBackupLink, SparesLoginsAndRoundTrips)
{
    TestDatabase db;
    fillEveryTable(db);
    QTemporaryDir here;
    LatencyProxy relay(3050, std::chrono::milliseconds(1));
    const QString throughRelay = QStringLiteral("%1/%2:%3").arg(serverHost()).arg(relay.port()).arg(db.filePath());

    Connection command;
    command.setDatabaseName(throughRelay);
    command.setCredentials(TestDatabase::credentials());
    command.open();
    const long connectionsBefore = relay.connections();
    EXPECT_GT(command.attachedBytes(), 0);
    BackupOptions options;
    options.attached = &command;
    const BackupResult streamed = streamBackup(throughRelay, TestDatabase::credentials(),
                                               here.filePath(QStringLiteral("office.fbk")), options, {}, {});
    EXPECT_EQ(streamed.way, BackupWay::ClientUtility);
    EXPECT_EQ(streamed.wayReason, BackupWayReason::Faster);
    EXPECT_EQ(relay.connections() - connectionsBefore, 1);
    EXPECT_TRUE(command.connected());
    command.close();

    const long tripsBefore = relay.roundTrips();
    const BackupResult onServer =
        backupDatabase(throughRelay, TestDatabase::credentials(), here.filePath(QStringLiteral("server.fbk")), {}, {},
                       [] { return false; });
    EXPECT_GT(onServer.verboseLines, 100);
    EXPECT_LT(relay.roundTrips() - tripsBefore, onServer.verboseLines / 10);
    for (const char* name : {"office.fbk", "server.fbk"}) {
        SCOPED_TRACE(name);
        RestoredDatabase restored(here.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(restored.restored());
    }
}

// The automatic way weighs the database and the link: rows in bulk come fastest through gbak's client-side mode,
// many blobs over a slow link from the service's output (gbak spends round trips on each blob).
TEST(StreamedBackupUtility, TheWayFollowsTheDatabaseAndTheLink)
{
    TestDatabase rows;
    const QString numbers = QStringLiteral("with recursive n (i) as (select 1 from rdb$database union all "
                                           "select i + 1 from n where i < %1) ");
    rows.run(QStringLiteral("create table bulk (id integer not null primary key, payload varchar(8000));\n"
                            "insert into bulk ") +
             numbers.arg(400) + QStringLiteral("select i, lpad('', 8000, uuid_to_char(gen_uuid())) from n"));
    TestDatabase blobs;
    blobs.run(QStringLiteral("create table notes (id integer not null primary key, body blob sub_type 1);\n"
                             "insert into notes ") +
              numbers.arg(200) + QStringLiteral("select i, cast(lpad('', 3000, 'x') as blob sub_type 1) from n"));
    LatencyProxy slowLink(3050, std::chrono::milliseconds(20));
    const struct
    {
        const char* name;
        QString connectionString;
        BackupWay expected;
    } cases[] = {
        {"rows over loopback", rows.connectionString(), BackupWay::ClientUtility},
        {"blobs over 20 ms", QStringLiteral("%1/%2:%3").arg(serverHost()).arg(slowLink.port()).arg(blobs.filePath()),
         BackupWay::ServiceStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir here;
        const QString file = here.filePath(QStringLiteral("office.fbk"));
        const BackupResult result = streamBackup(c.connectionString, TestDatabase::credentials(), file, {}, {}, {});
        EXPECT_EQ(result.way, c.expected);
        EXPECT_EQ(result.bytes, QFileInfo(file).size());
        RestoredDatabase restored(file);
        EXPECT_TRUE(restored.restored());
    }
}

// A stand-in for the utility on PATH, for this test's time: gbak the way a machine may hold it. It says its version
// as the script says, and its backups fail or succeed as the script does. Tests run one at a time in this process.
class UtilityOnPath
{
public:
    explicit UtilityOnPath(const QString& script) : m_previousPath(qgetenv("PATH"))
    {
        const QString program = m_folder.filePath(QStringLiteral("gbak"));
        QFile file(program);
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
            ADD_FAILURE() << "cannot write " << program.toStdString();
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", m_folder.path().toUtf8() + ':' + m_previousPath);
    }
    ~UtilityOnPath() { qputenv("PATH", m_previousPath); }
    UtilityOnPath(const UtilityOnPath&) = delete;
    UtilityOnPath& operator=(const UtilityOnPath&) = delete;

private:
    QTemporaryDir m_folder;
    QByteArray m_previousPath;
};

// The utility takes the database only when its version is the server engine's (a wrapper over several versions is
// asked with FIREBIRD_VERSION set to the server's); otherwise, and once after a failure of its own, the server's
// own output makes the backup, into a fresh file: nothing of what the utility wrote stays in it.
TEST(StreamedBackupUtility, RunsOnlyWhenItsVersionIsTheServersAndFallsBackOnceWhenItFails)
{
    TestDatabase db;
    fillEveryTable(db);
    const QString junkOnBackup =
        QStringLiteral("[ \"$1\" = -b ] && { printf 'not a backup'; echo 'gbak: ERROR:something "
                       "it cannot read' >&2; exit 1; }\n");
    const struct
    {
        const char* name;
        QString script;
        BackupWay way;
        BackupWayReason reason;
    } cases[] = {
        {"an older utility",
         QStringLiteral("#!/bin/sh\necho 'gbak:gbak version LI-V2.5.9.27139 Firebird 2.5'\n") + junkOnBackup,
         BackupWay::ServiceStream, BackupWayReason::Version},
        {"a utility that does not say its version", QStringLiteral("#!/bin/sh\n") + junkOnBackup,
         BackupWay::ServiceStream, BackupWayReason::Version},
        {"a wrapper whose chosen version fails",
         QStringLiteral("#!/bin/sh\necho \"gbak:gbak version LI-V${FIREBIRD_VERSION%%.*}.0.1.1 Firebird\"\n")
             + junkOnBackup,
         BackupWay::ServiceStream, BackupWayReason::Fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<UtilityOnPath> utility(std::in_place, c.script);
        QTemporaryDir here;
        const QString file = here.filePath(QStringLiteral("office.fbk"));
        // The failing utility is asked for by name where it may run: left to the estimate, a fast link could take
        // the service's output at once and never run it. Asked for, it falls back all the same.
        BackupOptions options;
        if (c.reason == BackupWayReason::Fallback)
            options.way = BackupWay::ClientUtility;
        const BackupResult result =
            streamBackup(db.connectionString(), TestDatabase::credentials(), file, options, {}, {});
        EXPECT_EQ(result.way, c.way);
        EXPECT_EQ(result.wayReason, c.reason);
        EXPECT_EQ(result.serverVersion, db.connection().serverMajorVersion());
        if (c.reason == BackupWayReason::Fallback) {
            EXPECT_EQ(utf8(result.utilityFailure), "something it cannot read");
        }
        EXPECT_EQ(QDir(here.path()).entryList(QDir::Files), QStringList{QStringLiteral("office.fbk")});

        // Asked for by name, a utility of another version is refused before it runs.
        BackupOptions utilityOnly;
        utilityOnly.way = BackupWay::ClientUtility;
        const QString other = here.filePath(QStringLiteral("other.fbk"));
        if (c.reason == BackupWayReason::Version) {
            EXPECT_THROW(streamBackup(db.connectionString(), TestDatabase::credentials(), other, utilityOnly, {}, {}),
                         AppError);
            EXPECT_FALSE(QFileInfo::exists(other));
        }

        // The real utility restores what was written.
        utility.reset();
        RestoredDatabase restored(file);
        ASSERT_TRUE(restored.restored());
        EXPECT_EQ(tableRows(restored.connection(), QStringLiteral("REPORTS")),
                  tableRows(db.connection(), QStringLiteral("REPORTS")));
    }
}

// Restores `backupFile` (which that server can read) into a new database `target` through the backup service of the
// server `host`, as that server's own gbak would; false with the service's words in `said` when it fails.
bool restoreThroughServer(const QString& host, const QString& backupFile, const QString& target, std::string& said)
{
    const Credentials credentials = TestDatabase::credentials();
    const auto add = [](std::string& buffer, char tag, const std::string& text) {
        buffer += tag;
        buffer += static_cast<char>(text.size() & 0xff);
        buffer += static_cast<char>(text.size() >> 8);
        buffer += text;
    };
    std::string attach{static_cast<char>(isc_spb_version), static_cast<char>(isc_spb_current_version)};
    attach += static_cast<char>(isc_spb_user_name);
    attach += static_cast<char>(credentials.user.size());
    attach += credentials.user.toStdString();
    attach += static_cast<char>(isc_spb_password);
    attach += static_cast<char>(credentials.password.size());
    attach += credentials.password.toStdString();
    ISC_STATUS_ARRAY status = {};
    isc_svc_handle service = 0;
    const std::string name = (host + QStringLiteral(":service_mgr")).toStdString();
    if (isc_service_attach(status, 0, name.c_str(), &service, static_cast<unsigned short>(attach.size()),
                           attach.data())) {
        said = "cannot attach the service manager";
        return false;
    }
    std::string start{static_cast<char>(isc_action_svc_restore)};
    add(start, isc_spb_bkp_file, backupFile.toStdString());
    add(start, isc_spb_dbname, target.toStdString());
    start += static_cast<char>(isc_spb_options);
    const unsigned options = isc_spb_res_create;
    start.append(reinterpret_cast<const char*>(&options), 4);
    start += static_cast<char>(isc_spb_verbose);
    bool ok = !isc_service_start(status, &service, nullptr, static_cast<unsigned short>(start.size()), start.data());
    const char ask[] = {isc_info_svc_line};
    for (bool more = ok; more;) {
        char answer[4096] = {};
        if (isc_service_query(status, &service, nullptr, 0, nullptr, sizeof ask, ask, sizeof answer, answer)) {
            ok = false;
            break;
        }
        const int length = static_cast<unsigned char>(answer[1]) | (static_cast<unsigned char>(answer[2]) << 8);
        more = answer[0] == isc_info_svc_line && length > 0;
    }
    if (!ok) {
        char text[512];
        const ISC_STATUS* vector = status;
        while (fb_interpret(text, sizeof text, &vector))
            said += std::string(text) + "\n";
    }
    isc_service_detach(status, &service);
    return ok;
}

// A database of a version 4 server that holds what only version 4 has: columns of its new types and metadata that
// version 3's utility does not know. Its backup holds all of it (here restored by that server's own service); with a
// version 3 utility on this machine the backup comes through the server's own output and says why.
TEST(StreamedBackupVersion4, HoldsWhatOnlyVersion4HasAndSaysItsWay)
{
    const QString server4 = qEnvironmentVariable("SELVARA_TEST_SERVER4");
    if (server4.isEmpty())
        GTEST_SKIP() << "SELVARA_TEST_SERVER4 is not set";
    TestDatabase db(server4, TestDatabase::databaseFolder());
    db.run(QStringLiteral(
        "create table MEASURES (ID integer not null primary key, AMOUNT decfloat(34), BIG int128, "
        "STAMPED timestamp with time zone);\n"
        "insert into MEASURES values (1, 1234567890.123456789012345678901234, 170141183460469231731687303715884105727, "
        "timestamp '2026-03-07 10:11:12.1234 Europe/Sofia');\n"
        "create role AUDITOR set system privileges to MONITOR_ANY_ATTACHMENT"));
    {
        // A body with its own semicolons goes in one piece.
        Transaction transaction(db.connection(), Transaction::EndAction::Rollback);
        transaction.start();
        db.connection().executeImmediate(transaction,
                                         QStringLiteral("create function TWICE (N integer) returns integer "
                                                        "sql security definer as begin return 2 * N; end"));
        transaction.commit();
    }
    db.disconnect();
    const QString measures = QStringLiteral(
        "select cast(AMOUNT as varchar(60)) || '|' || cast(BIG as varchar(60)) || '|' || cast(STAMPED as varchar(60)) "
        "from MEASURES");
    const QString privileges = QStringLiteral(
        "select (select count(*) from rdb$roles where rdb$role_name = 'AUDITOR' and rdb$system_privileges is not null)"
        " || '|' || (select rdb$sql_security from rdb$functions where rdb$function_name = 'TWICE') from rdb$database");

    BackupFile file;
    const BackupResult result =
        streamBackup(db.connectionString(), TestDatabase::credentials(), file.path(), {}, {}, {});
    EXPECT_EQ(result.serverVersion, 4);
    if (result.utilityVersion != 4) {
        EXPECT_EQ(result.way, BackupWay::ServiceStream);
        EXPECT_EQ(result.wayReason, BackupWayReason::Version);
        // "gbak на този компютър е версия 3, а сървърът е версия 4", or where no gbak of version 4 is installed
        // beside a wrapper (Debian 13) "няма gbak с версията на сървъра (4)".
        const std::string text = utf8(backupWayText(result));
        EXPECT_TRUE(text.find("версия 4") != std::string::npos || text.find("сървъра (4)") != std::string::npos)
            << text;
    }
    // The server's account reads the file.
    QFile::setPermissions(file.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    const QString restoredPath = TestDatabase::databaseFolder() + QStringLiteral("/r_")
                                 + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".fdb");
    std::string said;
    ASSERT_TRUE(restoreThroughServer(server4.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/')
                                         + server4.section(QLatin1Char('/'), 1),
                                     file.path(), restoredPath, said))
        << said;
    const QString restored = server4 + QLatin1Char(':') + restoredPath;
    {
        Connection connection;
        connection.setDatabaseName(restored);
        connection.setCredentials(TestDatabase::credentials());
        connection.open();
        const auto scalar = [&connection](const QString& sql) {
            Transaction transaction(connection, Transaction::EndAction::Rollback);
            transaction.start();
            Statement statement(connection, transaction);
            statement.setSql(sql);
            statement.execute();
            return statement.eof() ? QString() : statement.field(0).asString();
        };
        const QString original = db.scalar(measures).value_or(QString());
        EXPECT_TRUE(original.contains(QStringLiteral("Europe/Sofia"))) << utf8(original);
        EXPECT_EQ(utf8(scalar(measures)), utf8(original));
        EXPECT_EQ(utf8(scalar(privileges)), "1|TRUE");
        connection.close();
    }
    Connection::dropDatabase(restored, TestDatabase::credentials());
}

// A disk that fills up while the backup is written: the limit on file size stands in for it, in this process only
// (over the server this process writes nothing but the backup).
TEST(StreamedBackupFullDisk, FailsWithTheSystemsTextAndLeavesNoPartialFile)
{
    TestDatabase db;
    db.run(TestDatabase::readSourceFile(QStringLiteral("db/models_reference.sql")));
    QTemporaryDir here;
    const QString file = here.filePath(QStringLiteral("office.fbk"));

    struct rlimit previous = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString text;
    try {
        streamBackup(db.connectionString(), TestDatabase::credentials(), file, {}, {}, {});
    } catch (const AppError& error) {
        text = error.text();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(text.contains(QDir::toNativeSeparators(file))) << utf8(text);
    EXPECT_TRUE(QDir(here.path()).entryList(QDir::Files).isEmpty());
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(StreamedBackup, StreamedBackupTest, testing::Values(Access::Server, Access::Embedded),
                         accessName);
