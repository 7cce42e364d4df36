// The commands that talk to a server, run against each server version an office may have: one table of
// server × case. The Firebird 4 server keeps its package's defaults (Srp256, wire encryption required).
#include "cli/Cli.h"
#include "data/Connection.h"
#include "data/Transaction.h"
#include "support/OfficeFixtures.h"
#include "support/TestServers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// Result of one in-process run of the command line tool: the exit status, plus all text it wrote
// to standard output and standard error.
struct CliRun
{
    // Stays -1 only if runCli never returns; every call through cli() overwrites it.
    int status = -1;
    QString out;
    QString err;
};

// Runs the tool in this process with two text streams that write into the run's own strings, so
// tests can read the output without starting a process.
CliRun cli(const QStringList& args)
{
    CliRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runCli(args, out, err, nullptr, QStringLiteral(SELVARA_CLI_BINARY));
    // The streams buffer, so both are flushed before the run is returned; otherwise out and err
    // could be missing the last text written.
    out.flush();
    err.flush();
    return run;
}

// Prepends the database option, so {"status"} becomes {"--database", <db's connection string>,
// "status"} and each command talks to that test database.
CliRun onDatabase(TestDatabase& db, const QStringList& command)
{
    return cli(QStringList{QStringLiteral("--database"), db.connectionString()} + command);
}

// Builds the failure message attached to assertions, e.g. "exit 1\nstdout:\n…stderr:\n…"; stdout
// is appended as is, so its own trailing newline is what puts "stderr:" on a new line.
std::string text(const CliRun& run)
{
    return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out.toStdString() + "stderr:\n"
           + run.err.toStdString();
}

// A file in the test folder, which both servers see at the same path; removed at the end.
class TestFile
{
public:
    // The name is the test folder, "/f_", a fresh UUID as 32 hex digits without braces or dashes,
    // then the suffix, so no two TestFile objects share a path.
    explicit TestFile(const QString& suffix)
        : m_path(TestDatabase::databaseFolder() + QStringLiteral("/f_") + QUuid::createUuid().toString(QUuid::Id128)
                 + suffix)
    {
    }
    // The result of the remove is not checked; a file that was never created is simply not there.
    // Copying is deleted so that only one object removes the path.
    ~TestFile() { QFile::remove(m_path); }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// What a restore must give back of the demo office: the rows the update and the import touch, by table.
const char* const kOfficeRows[] = {
    "select list(id || ':' || coalesce(residence_, '-'), ';') from (select * from typeclient order by id)",
    "select list(db_version, ';') from options",
    "select list(id, ';') from (select id from firma order by id)",
    "select count(*) || ':' || sum(octet_length(sadarzanie)) from models",
};

// Tests that run once per server version; each case gets the server as its parameter.
class ServerVersions : public testing::TestWithParam<TestServer>
{
protected:
    void SetUp() override
    {
        // A non-empty text is the reason the server cannot be used here, and the case is skipped
        // with it rather than failed.
        const QString missing = testServerMissing(GetParam());
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
    }
};

// Gives each instantiated case its suffix, so the output shows which server a result belongs to.
std::string serverName(const testing::TestParamInfo<TestServer>& info)
{
    return testServerName(info.param);
}

TEST_P(ServerVersions, ConnectsAndShowsTheStatus)
{
    auto db = databaseOn(GetParam());
    // Kept alive for the whole run of the command.
    OfficeFolder folder;
    const CliRun run = onDatabase(*db, {QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    // Besides a done exit, the status output must list the update named "2026" and must never
    // contain the word checked on the next line.
    EXPECT_TRUE(run.out.contains(QStringLiteral("Актуализация \"2026\": "))) << text(run);
    EXPECT_FALSE(run.out.contains(QStringLiteral("неизвестно"))) << text(run);
}

TEST_P(ServerVersions, UpdatesAndTheStatusSaysSo)
{
    auto db = databaseOn(GetParam());
    OfficeFolder folder;
    // The dry run must leave db_version at 2025.10; only the real update moves it to 2026.10.
    CliRun run = onDatabase(*db, {QStringLiteral("update"), QStringLiteral("--dry-run")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2025.10"));
    run = onDatabase(*db, {QStringLiteral("update")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    EXPECT_EQ(run.out, QStringLiteral("Актуализацията премина УСПЕШНО\n"));
    EXPECT_EQ(db->scalar(QStringLiteral("select db_version from options")), QStringLiteral("2026.10"));
    // With --exit-code, a done exit after the update means status found nothing left to report as
    // needing action.
    run = onDatabase(*db, {QStringLiteral("status"), QStringLiteral("--exit-code")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
}

// What the preview says per table (rows to insert, rows to overwrite) is what the import then does.
TEST_P(ServerVersions, ImportPreviewAgreesWithTheImport)
{
    auto db = databaseOn(GetParam());
    const QStringList tables{QStringLiteral("MODELS"), QStringLiteral("MODELS2SIDES"), QStringLiteral("MODELS2TAXES"),
                             QStringLiteral("MODELS2DETAIL")};
    // Rows per table now; an empty result from scalar becomes an empty string and so counts as 0.
    const auto counts = [&] {
        std::map<QString, int> rows;
        for (const QString& table : tables)
            rows[table] = db->scalar(QStringLiteral("select count(*) from ") + table).value_or(QString()).toInt();
        return rows;
    };
    // Runs the JSON preview and maps each listed table's "table" name to the number under key; a
    // key that is absent or not a number reads as -1, which no row difference can equal.
    const auto previewed = [&](const QString& key) {
        const CliRun preview =
            onDatabase(*db, {QStringLiteral("--json"), QStringLiteral("import-models"), QStringLiteral("--dry-run")});
        EXPECT_EQ(preview.status, kExitDone) << text(preview);
        std::map<QString, int> rows;
        const QJsonObject result = QJsonDocument::fromJson(preview.out.trimmed().toUtf8()).object();
        for (const QJsonValue& table : result.value(QStringLiteral("tables")).toArray())
            rows[table.toObject().value(QStringLiteral("table")).toString()] = table.toObject().value(key).toInt(-1);
        return rows;
    };
    const std::map<QString, int> before = counts();
    const std::map<QString, int> inserts = previewed(QStringLiteral("insert"));
    // The dry run must write nothing: every table's count matches the one taken before it.
    EXPECT_EQ(counts(), before);
    const CliRun import = onDatabase(*db, {QStringLiteral("import-models"), QStringLiteral("--yes")});
    ASSERT_EQ(import.status, kExitDone) << text(import);
    const std::map<QString, int> after = counts();
    for (const QString& table : tables) {
        SCOPED_TRACE(table.toStdString());
        // Asserted, not expected, so at() below never meets a table the preview left out.
        ASSERT_EQ(inserts.count(table), 1u);
        // The preview's insert count is the rise in rows, e.g. 100 rows before and 8 previewed
        // inserts must give 108 after.
        EXPECT_EQ(after.at(table) - before.at(table), inserts.at(table));
    }
    // The import leaves exactly 108 models, whatever was there before.
    EXPECT_EQ(after.at(QStringLiteral("MODELS")), 108);
    // Once imported, a preview finds nothing left to insert or overwrite.
    for (const QString& key : {QStringLiteral("insert"), QStringLiteral("overwrite")}) {
        // A fresh preview runs for each key, so both insert and overwrite counts are checked for
        // every table the preview lists.
        for (const auto& [table, rows] : previewed(key))
            EXPECT_EQ(rows, 0) << table.toStdString() << " " << key.toStdString();
    }
}

// The same models give the same form file, byte for byte, from either server.
TEST_P(ServerVersions, ExportsTheSameFormFileAsTheFirebird3Server)
{
    // Index 0 is always the Firebird 3 server and index 1 the server under test; for the Firebird
    // 3 case two separate Firebird 3 databases are compared.
    QTemporaryDir folder;
    QByteArray forms[2];
    const TestServer servers[2] = {TestServer::Firebird3, GetParam()};
    for (int i = 0; i < 2; ++i) {
        // The database lives only for its iteration, so the first one is released before the
        // second is made.
        auto db = databaseOn(servers[i]);
        ASSERT_EQ(onDatabase(*db, {QStringLiteral("import-models"), QStringLiteral("--yes")}).status, kExitDone);
        const QString form = folder.filePath(QStringLiteral("Main%1.form").arg(i));
        // QFile::copy does not overwrite, so each iteration copies the template to its own name,
        // Main0.form or Main1.form.
        ASSERT_TRUE(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/resources/Main.form"), form));
        const CliRun run = onDatabase(*db, {QStringLiteral("export-models"), QStringLiteral("--form"), form});
        ASSERT_EQ(run.status, kExitDone) << text(run);
        QFile file(form);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        forms[i] = file.readAll();
    }
    // Without this, two empty files would pass the comparison below.
    EXPECT_FALSE(forms[1].isEmpty());
    EXPECT_TRUE(forms[0] == forms[1]);
}

// The backup the tool writes here restores with the server's own gbak, whatever way the tool chose.
TEST_P(ServerVersions, BackupRestoresWithTheServersOwnGbak)
{
    // Models are imported first, so the backup holds the demo office plus the imported rows.
    auto db = databaseOn(GetParam());
    ASSERT_EQ(onDatabase(*db, {QStringLiteral("import-models"), QStringLiteral("--yes")}).status, kExitDone);
    TestFile backup(QStringLiteral(".fbk"));
    const CliRun run = onDatabase(*db, {QStringLiteral("--json"), QStringLiteral("backup"), backup.path()});
    ASSERT_EQ(run.status, kExitDone) << text(run);
    QString why;
    // On failure the result tests false and why holds the reason, which is printed.
    auto restored = restoreWithServerGbak(GetParam(), backup.path(), why);
    ASSERT_TRUE(restored) << why.toStdString();
    // Each office query must read the same from the restored copy as from the source database.
    for (const char* sql : kOfficeRows) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(restored->scalar(QString::fromUtf8(sql)), db->scalar(QString::fromUtf8(sql)));
    }
}

// Instantiates every ServerVersions case for Firebird 3 and Firebird 4.
INSTANTIATE_TEST_SUITE_P(Servers, ServerVersions, testing::Values(TestServer::Firebird3, TestServer::Firebird4),
                         serverName);

// What only a version 4 database holds.
enum class Version4Things
{
    Types,     // DECFLOAT, INT128 and TIMESTAMP WITH TIME ZONE columns
    Metadata,  // a role with system privileges, SQL SECURITY DEFINER, a replication publication
};

// Adds to the database the objects of one kind that only a version 4 server has.
void addVersion4Things(TestDatabase& db, Version4Things things)
{
    QStringList statements;
    // The two big integers are the INT128 maximum and minimum, so the backup must keep both
    // extremes.
    if (things == Version4Things::Types) {
        statements = {
            QStringLiteral("create table v4_values (id integer not null primary key, amount decfloat(34), "
                           "big int128, stamped timestamp with time zone, noon time with time zone)"),
            QStringLiteral("insert into v4_values values (1, 12345678901234567890.123456789012345678, "
                           "170141183460469231731687303715884105727, "
                           "timestamp '2026-03-01 10:00:00.1234 Europe/Sofia', time '12:00:00 +02:00')"),
            QStringLiteral("insert into v4_values values (2, -1E-6143, -170141183460469231731687303715884105728, "
                           "timestamp '2026-12-31 23:59:59.9999 UTC', null)"),
        };
    } else {
        // The table is created before the function that reads it and before it is added to the
        // publication, since both refer to it.
        statements = {
            QStringLiteral("create role v4_auditor set system privileges to monitor_any_attachment, trace_any_attachment"),
            QStringLiteral("create table v4_guarded (id integer not null primary key, note varchar(20)) "
                           "sql security definer"),
            QStringLiteral("create function v4_count returns integer sql security definer as "
                           "begin return (select count(*) from v4_guarded); end"),
            QStringLiteral("insert into v4_guarded values (1, 'one')"),
            QStringLiteral("alter database include table v4_guarded to publication"),
            QStringLiteral("alter database enable publication"),
        };
    }
    Connection& connection = db.connection();
    // Each statement runs in its own transaction and is committed before the next starts, so every
    // object exists, committed, before a later statement uses it.
    for (const QString& sql : statements) {
        Transaction transaction(connection);
        transaction.start();
        connection.executeImmediate(transaction, sql);
        transaction.commit();
    }
}

// What must come back of them, read as text so that any client reads it.
QStringList version4Facts(TestDatabase& db, Version4Things things)
{
    // Every value is cast to text in SQL, so the comparison does not depend on how the client
    // reads version 4 types.
    QStringList queries;
    if (things == Version4Things::Types) {
        // The second query lists each V4_VALUES column with its rdb$field_type in position order,
        // so a restore must keep the column types, not only the values.
        queries = {QStringLiteral("select list(id || '|' || cast(amount as varchar(64)) || '|' || cast(big as varchar(48)) "
                                  "|| '|' || cast(stamped as varchar(64)) || '|' || coalesce(cast(noon as varchar(40)), "
                                  "'-'), ';') from (select * from v4_values order by id)"),
                   QStringLiteral("select list(trim(rdb$field_name) || ':' || f.rdb$field_type, ';') from "
                                  "(select rf.rdb$field_name, f.rdb$field_type from rdb$relation_fields rf "
                                  "join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
                                  "where rf.rdb$relation_name = 'V4_VALUES' order by rf.rdb$field_position) f")};
    } else {
        // coalesce turns a missing role, table, function or publication table into '-', so a lost
        // object reads differently from an empty result; the role's system privileges are compared
        // as raw bytes.
        queries = {
            QStringLiteral("select coalesce(list(trim(rdb$role_name) || ':' || "
                           "cast(rdb$system_privileges as varchar(8) character set octets), ';'), '-') from rdb$roles "
                           "where rdb$role_name = 'V4_AUDITOR'"),
            QStringLiteral("select coalesce(list(cast(rdb$sql_security as varchar(5))), '-') from rdb$relations "
                           "where rdb$relation_name = 'V4_GUARDED'"),
            QStringLiteral("select coalesce(list(cast(rdb$sql_security as varchar(5))), '-') from rdb$functions "
                           "where rdb$function_name = 'V4_COUNT'"),
            QStringLiteral("select coalesce(list(trim(rdb$table_name), ';'), '-') from rdb$publication_tables"),
            QStringLiteral("select list(rdb$active_flag, ';') from rdb$publications"),
            QStringLiteral("select v4_count() from rdb$database"),
        };
    }
    QStringList facts;
    // Each fact starts with the first 40 characters of its query, so a mismatch shows which query
    // differs; an empty result reads "(null)".
    for (const QString& sql : queries)
        facts << sql.left(40) + QStringLiteral(" → ") + db.scalar(sql).value_or(QStringLiteral("(null)"));
    return facts;
}

// Names the instantiated cases Types and Metadata.
std::string thingsName(const testing::TestParamInfo<Version4Things>& info)
{
    return info.param == Version4Things::Types ? "Types" : "Metadata";
}

class Version4Backup : public testing::TestWithParam<Version4Things>
{
protected:
    // Every case needs the Firebird 4 server, whatever its parameter.
    void SetUp() override
    {
        const QString missing = testServerMissing(TestServer::Firebird4);
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
    }
};

// Neither a column of a version 4 type nor version 4 metadata may be lost or fail the backup. The way must be one
// whose file the server's engine writes, since this machine's gbak is an older version than the server.
TEST_P(Version4Backup, BacksUpWholeAndRestoresWithTheServersGbak)
{
    auto db = databaseOn(TestServer::Firebird4);
    addVersion4Things(*db, GetParam());
    // The facts are read before the backup, from the database the backup is taken of.
    const std::string before = version4Facts(*db, GetParam()).join(QLatin1Char('\n')).toStdString();
    TestFile backup(QStringLiteral(".fbk"));
    const CliRun run = onDatabase(*db, {QStringLiteral("--json"), QStringLiteral("backup"), backup.path()});
    ASSERT_EQ(run.status, kExitDone) << text(run);
    const QJsonObject result = QJsonDocument::fromJson(run.out.trimmed().toUtf8()).object();
    // The tool's JSON must report the way "stream" chosen for the reason "version".
    EXPECT_EQ(result.value(QStringLiteral("way")).toString(), QStringLiteral("stream")) << text(run);
    EXPECT_EQ(result.value(QStringLiteral("wayReason")).toString(), QStringLiteral("version")) << text(run);

    QString why;
    auto restored = restoreWithServerGbak(TestServer::Firebird4, backup.path(), why);
    ASSERT_TRUE(restored) << why.toStdString();
    // The restored database must give back every version 4 fact unchanged.
    EXPECT_EQ(version4Facts(*restored, GetParam()).join(QLatin1Char('\n')).toStdString(), before);
    for (const char* sql : kOfficeRows) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(restored->scalar(QString::fromUtf8(sql)), db->scalar(QString::fromUtf8(sql)));
    }
}

INSTANTIATE_TEST_SUITE_P(Firebird4, Version4Backup, testing::Values(Version4Things::Types, Version4Things::Metadata),
                         thingsName);

// Cases on a Firebird 4 office whose MODELS table gets extra columns of version 4 types.
class Version4Models : public testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = testServerMissing(TestServer::Firebird4);
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        // Not reached when the case is skipped, and the test body then does not run.
        m_db = databaseOn(TestServer::Firebird4);
    }
    // Adds one column to MODELS in its own committed transaction, then rewrites every MODELS row
    // in place by setting each name to itself.
    void addColumn(const QString& definition)
    {
        Connection& connection = m_db->connection();
        Transaction transaction(connection);
        transaction.start();
        connection.executeImmediate(transaction, QStringLiteral("alter table models add ") + definition);
        transaction.commit();
        m_db->run(QStringLiteral("update models set name = name"));
    }
    std::unique_ptr<TestDatabase> m_db;
};

// A column of the office's own with a version 4 type on MODELS: status, the preview and the import read it as any.
TEST_F(Version4Models, StatusPreviewAndImportReadATimeZoneColumn)
{
    // The default fills the new column with the current time.
    addColumn(QStringLiteral("checked_at timestamp with time zone default current_timestamp"));
    OfficeFolder folder;
    CliRun run = onDatabase(*m_db, {QStringLiteral("status")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    EXPECT_FALSE(run.out.contains(QStringLiteral("неизвестно"))) << text(run);
    const CliRun preview = onDatabase(*m_db, {QStringLiteral("import-models"), QStringLiteral("--dry-run")});
    EXPECT_EQ(preview.status, kExitDone) << text(preview);
    run = onDatabase(*m_db, {QStringLiteral("import-models"), QStringLiteral("--yes")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    // The import must still end with 108 models.
    EXPECT_EQ(m_db->scalar(QStringLiteral("select count(*) from models")), QStringLiteral("108"));
}

// The export cannot carry a version 4 value exactly in the form file: it refuses and names the column.
TEST_F(Version4Models, ExportRefusesAColumnOfAVersion4Type)
{
    // Imported first, so MODELS has rows to export.
    ASSERT_EQ(onDatabase(*m_db, {QStringLiteral("import-models"), QStringLiteral("--yes")}).status, kExitDone);
    for (const char* column : {"weight decfloat(16)", "serial int128", "checked_at timestamp with time zone"}) {
        SCOPED_TRACE(column);
        const QString definition = QString::fromUtf8(column);
        // The column's name is the first word of its definition, upper-cased: "serial int128"
        // gives "SERIAL", the name the error must carry.
        const QString name = definition.section(QLatin1Char(' '), 0, 0).toUpper();
        addColumn(definition);
        // A fresh folder and template copy each iteration, so each export starts from the
        // unchanged form file.
        QTemporaryDir folder;
        const QString form = folder.filePath(QStringLiteral("Main.form"));
        ASSERT_TRUE(QFile::copy(TestDatabase::sourceDir() + QStringLiteral("/resources/Main.form"), form));
        const QByteArray before = [&] {
            QFile file(form);
            // An unreadable copy gives empty bytes, which the unchanged-file check then compares
            // against.
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        const CliRun run = onDatabase(*m_db, {QStringLiteral("export-models"), QStringLiteral("--form"), form});
        EXPECT_EQ(run.status, kExitFailed) << text(run);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Unsupported type: ") + name)) << text(run);
        QFile after(form);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        // A refused export must leave the form file byte for byte as it was.
        EXPECT_TRUE(after.readAll() == before);
        // Dropping the column leaves MODELS with one version 4 column at a time, so each refusal
        // names only its own column.
        m_db->run(QStringLiteral("alter table models drop ") + name);
    }
}

// Two servers of one machine are two servers: the same path on each names two databases, and the fleet runs both.
TEST(ServerVersionsFleet, TheSamePathOnBothServersIsTwoOffices)
{
    // Both servers are needed; if either is missing the whole case is skipped.
    for (TestServer server : {TestServer::Firebird3, TestServer::Firebird4}) {
        const QString missing = testServerMissing(server);
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
    }
    // A folder outside the test folder, so that each server has a file of its own there under the same name.
    const QString folder = QStringLiteral("/var/tmp/selvara-fleet-") + QString::number(QCoreApplication::applicationPid());
    const QString path = folder + QStringLiteral("/OFFICE.FDB");
    QDir().mkpath(folder);
    // These flags give read, write and execute to owner, user, group and others.
    QFile::setPermissions(folder, QFile::Permissions(0x7777));
    {
        // The Firebird 4 server's own folder at that path, in its root.
        QProcess mkdir;
        mkdir.setProcessChannelMode(QProcess::MergedChannels);
        // The script path can be overridden by an environment variable; the script gets the folder
        // and mode 0777.
        mkdir.start(QStringLiteral("bash"),
                    {qEnvironmentVariable("SELVARA_TEST_SERVER4_SCRIPT",
                                          TestDatabase::sourceDir() + QStringLiteral("/scripts/firebird4-server.sh")),
                     QStringLiteral("tool"), QStringLiteral("install"), QStringLiteral("-d"), QStringLiteral("-m"),
                     QStringLiteral("0777"), folder});
        // Waits at most 60 seconds; channels are merged, so a failure prints all the script's
        // output.
        ASSERT_TRUE(mkdir.waitForFinished(60000));
        ASSERT_EQ(mkdir.exitCode(), 0) << mkdir.readAll().toStdString();
    }
    std::unique_ptr<TestDatabase> offices[2];
    const TestServer servers[2] = {TestServer::Firebird3, TestServer::Firebird4};
    for (int i = 0; i < 2; ++i) {
        const QString prefix = testServerPrefix(servers[i]);
        // The same path with each server's prefix makes two separate databases.
        Connection::createDatabase(prefix + QLatin1Char(':') + path, TestDatabase::credentials(), false);
        offices[i] = std::make_unique<TestDatabase>(TestDatabase::Existing{}, prefix, path);
        offices[i]->run(TestDatabase::readSourceFile(QStringLiteral("db/schema.sql")));
        offices[i]->run(TestDatabase::readSourceFile(QStringLiteral("db/demo_data.sql")));
        // Each office is disconnected after its schema and demo data are loaded, so the test holds
        // no attachment while the fleet runs.
        offices[i]->disconnect();
    }
    QTemporaryDir listFolder;
    const QString list = listFolder.filePath(QStringLiteral("offices.txt"));
    {
        QFile file(list);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One line per office: a name, a space, then its connection string.
        file.write(QStringLiteral("three %1\nfour %2\n")
                       .arg(offices[0]->connectionString(), offices[1]->connectionString())
                       .toUtf8());
    }
    OfficeFolder office;
    const CliRun run = cli({QStringLiteral("fleet"), list, QStringLiteral("status"), QStringLiteral("--jobs"),
                         QStringLiteral("2")});
    EXPECT_EQ(run.status, kExitDone) << text(run);
    // The tool must not judge the two entries to be one database, in either output stream.
    EXPECT_FALSE(run.out.contains(QStringLiteral("same database"))) << text(run);
    EXPECT_FALSE(run.err.contains(QStringLiteral("same database"))) << text(run);
    offices[0].reset();
    offices[1].reset();
    // rmdir removes only an empty folder, and its result is not checked.
    QDir().rmdir(folder);
}

}  // namespace
