/*
 * Exercises Connection, Transaction and Statement against a live server database shared by the
 * ConnectionTest fixture, and against several freshly made embedded or server databases. Each test
 * opens its own Connection, starts a Transaction on it and builds Statements on both, so each
 * statement runs inside the transaction it was given. Tests that write either roll back or delete
 * their rows through the shared TestDatabase afterwards, because every fixture test uses the same
 * database. Free-standing tests check marker rewriting, engine version parsing and how an embedded
 * attach treats process signal handlers.
 */
#include "data/Connection.h"
#include "data/DbError.h"
#include "data/Statement.h"
#include "data/Transaction.h"
#include "support/LatencyProxy.h"
#include "support/TestDatabase.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include <firebird/Interface.h>

namespace {

// Holds one TestDatabase for the whole suite: it is created before the first test and deleted
// after the last, so rows one test leaves behind are seen by the next.
class ConnectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_db = new TestDatabase(); }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }

    // Returns an attached connection using the suite credentials; an attach failure propagates as
    // whatever open() throws, failing the calling test.
    static std::unique_ptr<Connection> open(const QString& name)
    {
        auto connection = std::make_unique<Connection>();
        connection->setDatabaseName(name);
        connection->setCredentials(TestDatabase::credentials());
        connection->open();
        return connection;
    }

    static TestDatabase* s_db;
};

TestDatabase* ConnectionTest::s_db = nullptr;

// Runs an attach that is expected to fail and hands back the DbError it raised; if the attach
// succeeds, the test is marked failed and an error with empty text is returned so the caller's
// checks still have something to run on.
DbError attachError(const QString& name, const Credentials& credentials)
{
    Connection connection;
    connection.setDatabaseName(name);
    connection.setCredentials(credentials);
    try {
        connection.open();
    } catch (const DbError& e) {
        return e;
    }
    ADD_FAILURE() << "attach to " << name.toStdString() << " succeeded";
    return DbError(QString());
}

}  // namespace

TEST_F(ConnectionTest, TextParametersAndResultsRoundTripThroughWin1251)
{
    auto db = open(s_db->connectionString());
    // EndAction::Rollback makes a transaction left unfinished roll back, so the inserted row never
    // outlives the test.
    Transaction tr(*db, Transaction::EndAction::Rollback);
    tr.start();
    Statement insert(*db, tr);
    insert.setSql(QStringLiteral("insert into firma (id, name, grad) values (:id, :name, :name)"));
    insert.prepare();
    // The repeated :name marker is listed twice, in order, with every name upper-cased.
    EXPECT_EQ(insert.parameterNames(),
              (QStringList{QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("NAME")}));
    insert.setParamInt(QStringLiteral("id"), 1234);
    // Parameters are looked up regardless of case, and one call fills every marker of that name,
    // which is why grad reads back the same text as name.
    insert.setParamString(QStringLiteral("Name"), QStringLiteral("Нотариус Ёлкина 'Ъ' №7"));
    insert.execute();
    EXPECT_EQ(insert.rowsAffected(), 1);

    Statement select(*db, tr);
    // The ? is compared with null so the filter lets rows through while still giving the statement
    // one positional parameter with an empty name; it is never set and the row still comes back,
    // so an unset parameter goes out as NULL.
    select.setSql(QStringLiteral("select id, name, grad, 'лит' as lit from firma where ? is null"));
    select.prepare();
    EXPECT_EQ(select.parameterNames(), QStringList{QString()});
    select.execute();
    ASSERT_FALSE(select.eof());
    EXPECT_EQ(select.fieldByName(QStringLiteral("id")).asString(), QStringLiteral("1234"));
    EXPECT_EQ(select.field(1).asString(), QStringLiteral("Нотариус Ёлкина 'Ъ' №7"));
    EXPECT_EQ(select.field(2).asString(), QStringLiteral("Нотариус Ёлкина 'Ъ' №7"));
    EXPECT_EQ(select.field(3).asString(), QStringLiteral("лит"));
    // The integer id column reports Firebird's SQL_LONG type code even though it was read as text
    // above.
    EXPECT_EQ(select.field(0).type(), SQL_LONG);
    select.next();
    // Only the one inserted row is visible, so a single next() reaches the end.
    EXPECT_TRUE(select.eof());
    tr.rollback();
}

TEST_F(ConnectionTest, TextThatWin1251CannotHoldIsRefusedBeforeTheServer)
{
    auto db = open(s_db->connectionString());
    Transaction tr(*db);
    tr.start();
    Statement statement(*db, tr);
    statement.setSql(QStringLiteral("select 1 from rdb$database where :p is null"));
    statement.prepare();
    try {
        // The character has no WIN1251 code, so setParamString throws an AppError whose text names
        // its code point before anything is sent.
        statement.setParamString(QStringLiteral("p"), QStringLiteral("漢"));
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("U+6F22"))) << e.what();
    }
}

TEST_F(ConnectionTest, BlobsKeepTheirBytesAndAnEmptyBlobIsNotNull)
{
    auto db = open(s_db->connectionString());
    Transaction tr(*db, Transaction::EndAction::Rollback);
    tr.start();
    // Byte i is i*7 truncated to 8 bits (i=37 gives 259, stored as 3), so the 200000 bytes cover
    // every byte value; the blob is fed from a QIODevice instead of an array.
    QByteArray big(200000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    QBuffer device(&big);
    device.open(QIODevice::ReadOnly);

    Statement insert(*db, tr);
    insert.setSql(QStringLiteral("insert into reports (id, descr) values (:aid, :adescr)"));
    insert.prepare();
    insert.setParamString(QStringLiteral("aid"), QStringLiteral("BIG"));
    insert.setParamBlob(QStringLiteral("adescr"), device);
    insert.execute();
    // The same prepared statement is reused for three rows; each setParam call replaces the
    // previous value before the next execute.
    insert.setParamString(QStringLiteral("aid"), QStringLiteral("EMPTY"));
    // An empty array must be stored as a zero-length blob, unlike the setParamNull below.
    insert.setParamBlob(QStringLiteral("adescr"), QByteArray());
    insert.execute();
    insert.setParamString(QStringLiteral("aid"), QStringLiteral("NULL"));
    insert.setParamNull(QStringLiteral("adescr"));
    insert.execute();

    Statement select(*db, tr);
    // Ordering by id gives BIG, EMPTY, NULL alphabetically, which is the insert order the checks
    // below walk through.
    select.setSql(QStringLiteral("select id, descr from reports order by id"));
    select.execute();
    ASSERT_FALSE(select.eof());
    EXPECT_EQ(select.field(1).asBytes(), big);
    EXPECT_EQ(select.field(1).type(), SQL_BLOB);
    select.next();
    EXPECT_FALSE(select.field(1).isNull());
    EXPECT_TRUE(select.field(1).asBytes().isEmpty());
    select.next();
    EXPECT_TRUE(select.field(1).isNull());
}

TEST_F(ConnectionTest, RetainingCommitAndRollbackKeepTheTransactionOpen)
{
    auto db = open(s_db->connectionString());
    // A second connection sees only committed rows, which is how the effect of the retaining calls
    // is checked.
    auto other = open(s_db->connectionString());
    Transaction tr(*db);
    tr.start();
    Statement insert(*db, tr);
    insert.setSql(QStringLiteral("insert into options (id, db_version) values (:id, '2025.10')"));
    insert.setParamInt(QStringLiteral("ID"), 1);  // unprepared: prepared on first use
    insert.prepare();
    insert.setParamInt(QStringLiteral("ID"), 1);
    insert.execute();
    // Commits row 1 but keeps the same transaction running, so the statement executes again
    // without a new start().
    tr.commitRetaining();
    EXPECT_TRUE(tr.active());
    insert.setParamInt(QStringLiteral("ID"), 2);
    insert.execute();
    // Undoes only row 2; row 1 was already committed by the retaining commit.
    tr.rollbackRetaining();
    EXPECT_TRUE(tr.active());

    Transaction otherTr(*other);
    otherTr.start();
    Statement count(*other, otherTr);
    count.setSql(QStringLiteral("select count(*) from options"));
    count.execute();
    // One row: id 1 was committed, id 2 rolled back.
    EXPECT_EQ(count.field(0).asInt64(), 1);
    count.close();
    otherTr.commit();

    // Closing the connection ends the open transaction by its default action, a commit.
    insert.setParamInt(QStringLiteral("ID"), 3);
    insert.execute();
    db->close();
    // Two rows, ids 1 and 3, since the close committed row 3; the delete leaves the shared table
    // empty for later tests.
    EXPECT_EQ(s_db->scalar(QStringLiteral("select count(*) from options")), QStringLiteral("2"));
    s_db->run(QStringLiteral("delete from options"));
}

TEST_F(ConnectionTest, LockConflictFailsAtOnce)
{
    // Committed through the shared database, so both connections below can see and update the row.
    s_db->run(QStringLiteral("insert into typeclient (id, name) values (1, 'x')"));
    auto holder = open(s_db->connectionString());
    Transaction holding(*holder);
    holding.start();
    Statement hold(*holder, holding);
    hold.setSql(QStringLiteral("update typeclient set name = 'held' where id = 1"));
    // The update stays uncommitted, so holding keeps the row locked until its rollback below.
    hold.execute();

    auto db = open(s_db->connectionString());
    Transaction tr(*db);
    tr.start();
    Statement update(*db, tr);
    update.setSql(QStringLiteral("update typeclient set name = 'mine' where id = 1"));
    try {
        // Must throw while holding still has the row; a transaction waiting for the lock would
        // block here, since holding ends only after this block.
        update.execute();
        FAIL() << "no conflict";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.isLockConflict()) << e.what();
        // The conflict carries SQLSTATE 40001, and its text is several client-library lines joined
        // by CRLF with no trailing period.
        EXPECT_EQ(e.sqlState(), QStringLiteral("40001"));
        EXPECT_TRUE(e.text().contains(QStringLiteral("\r\n"))) << e.what();
        EXPECT_FALSE(e.text().endsWith(QLatin1Char('.')));
    }
    tr.rollback();
    holding.rollback();
    s_db->run(QStringLiteral("delete from typeclient"));
}

TEST_F(ConnectionTest, ComponentsOfAClosedConnectionSayTheDatabaseIsNotOpen)
{
    // Never opened: the transaction and statement are built on it without error, and only using
    // them fails.
    Connection db;
    Transaction tr(db);
    Statement statement(db, tr);
    statement.setSql(QStringLiteral("select 1 from rdb$database"));
    // Wrapping both lambdas as std::function lets one loop check that starting the transaction and
    // running the statement each give the same not-open message.
    for (auto action :
         {std::function<void()>([&] { tr.start(); }), std::function<void()>([&] { statement.execute(); })}) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_STREQ(e.what(), "Cannot perform operation -- DB is not open");
        }
    }
}

TEST_F(ConnectionTest, StatementSurvivesTheEndOfItsTransaction)
{
    auto db = open(s_db->connectionString());
    Transaction tr(*db);
    tr.start();
    Statement select(*db, tr);
    select.setSql(QStringLiteral("select rdb$relation_id from rdb$database"));
    select.execute();
    // The commit ends the transaction while the select's cursor is still open; closing the cursor
    // afterwards must not throw.
    tr.commit();
    EXPECT_NO_THROW(select.close());
    // Restarting the same Transaction object lets the statement run again inside it.
    tr.start();
    EXPECT_NO_THROW(select.execute());
    EXPECT_FALSE(select.eof());
}

TEST_F(ConnectionTest, AttachFailuresCarryTheClientLibraryText)
{
    // The folder exists but the file does not, so the server itself reports the open failure.
    const QString missing = TestDatabase::databaseFolder() + QStringLiteral("/no_such_database.fdb");
    // The host prefix sends the attach through the loopback server rather than the in-process
    // engine.
    const DbError noFile = attachError(QStringLiteral("127.0.0.1:") + missing, TestDatabase::credentials());
    EXPECT_TRUE(noFile.text().startsWith(QStringLiteral("I/O error during \"open\" operation for file")))
        << noFile.what();
    // The server's message lines are joined with CRLF, so the second line follows the first in one
    // text.
    EXPECT_TRUE(noFile.text().contains(QStringLiteral("\r\nError while trying to open file"))) << noFile.what();

    Credentials wrong = TestDatabase::credentials();
    // The failure must be isc_login with SQLSTATE 28000, and the message must not echo the wrong
    // password.
    wrong.password = QStringLiteral("notthepassword");
    const DbError badLogin = attachError(s_db->connectionString(), wrong);
    EXPECT_EQ(badLogin.iscCode(), isc_login) << badLogin.what();
    EXPECT_EQ(badLogin.sqlState(), QStringLiteral("28000"));
    EXPECT_FALSE(badLogin.text().contains(wrong.password));
    EXPECT_FALSE(badLogin.text().endsWith(QLatin1Char('.'))) << badLogin.what();

    // Port 1 follows the host, where no server is expected to listen, so the attach fails at the
    // network step.
    const DbError noServer = attachError(QStringLiteral("127.0.0.1/1:") + missing, TestDatabase::credentials());
    EXPECT_TRUE(noServer.text().startsWith(QStringLiteral("Unable to complete network request to host")))
        << noServer.what();

    // A 4096-byte file of 'x' characters at a temporary path; the test asks only for some error
    // text, whatever the engine's wording.
    QTemporaryDir dir;
    QFile notADatabase(dir.filePath(QStringLiteral("x.fdb")));
    ASSERT_TRUE(notADatabase.open(QIODevice::WriteOnly));
    notADatabase.write(QByteArray(4096, 'x'));
    notADatabase.close();
    const DbError garbage = attachError(notADatabase.fileName(), TestDatabase::credentials());
    EXPECT_FALSE(garbage.text().isEmpty());
}

// Named markers become ? and their names are returned upper-cased in order, e.g. :Id becomes ? and
// adds ID; a bare ? is listed with an empty name; text inside quotes or block or line comments
// stays as written; a colon with no name after it is not a marker.
TEST(ParameterMarkers, AreFoundOutsideQuotesAndComments)
{
    const struct
    {
        const char* sql;
        const char* rewritten;
        QStringList names;
    } cases[] = {
        {"update t set a = :a where id = :Id", "update t set a = ? where id = ?", {"A", "ID"}},
        {"select ':x', \":y\" from t where c = ?", "select ':x', \":y\" from t where c = ?", {""}},
        {"select 1 /* :c */ from t -- :d\n where e = :e", "select 1 /* :c */ from t -- :d\n where e = ?", {"E"}},
        {"select 'it''s :no' from t", "select 'it''s :no' from t", {}},
        {"select a: from t", "select a: from t", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        QStringList names;
        EXPECT_EQ(Statement::replaceParameterMarkers(QString::fromUtf8(c.sql), &names), QString::fromUtf8(c.rewritten));
        EXPECT_EQ(names, c.names);
    }
}

// Attaching through the embedded engine must leave the SIGTERM and SIGINT handlers as they were.
TEST(EmbeddedConnection, KeepsTheProcessSignalDispositions)
{
    TestDatabase db(TestDatabase::Access::Embedded);
    // Compared with what the process had, not with SIG_DFL: a test run started in the background ignores SIGINT.
    struct sigaction terminateBefore = {};
    struct sigaction interruptBefore = {};
    // With a null new action, sigaction only reads the current disposition into its third
    // argument.
    sigaction(SIGTERM, nullptr, &terminateBefore);
    sigaction(SIGINT, nullptr, &interruptBefore);
    Connection connection;
    connection.setDatabaseName(db.filePath());
    connection.setCredentials(TestDatabase::credentials());
    connection.open();
    struct sigaction after = {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, terminateBefore.sa_handler);
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, interruptBefore.sa_handler);
    connection.close();
}

// A plain path opens the office's files (Firebird 3, on-disk structure 12) with the engine inside the process, whatever
// the client library's version; a file of another version is refused in words that name the engine it needs. The
// other version's file is an office file with the structure version in its header changed.
TEST(EmbeddedConnection, OpensOfficeFilesAndNamesTheEngineAnotherVersionNeeds)
{
    // Baseline: the unmodified file opens in-process.
    TestDatabase db(TestDatabase::Access::Embedded);
    Connection office;
    office.setDatabaseName(db.filePath());
    office.setCredentials(TestDatabase::credentials());
    ASSERT_NO_THROW(office.open());
    office.close();

    const struct
    {
        unsigned char structure;
        const char* needed;
    } cases[] = {{13, "Firebird 4"}, {11, "Firebird 2.5"}};
    // Each case patches a copy's structure version and expects the refusal to name the needed
    // engine, Firebird 3 and the copy's path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needed);
        // A fresh temporary folder per case, removed with the copy at the end of the iteration.
        QTemporaryDir folder;
        const QString other = folder.filePath(QStringLiteral("OTHER.FDB"));
        ASSERT_TRUE(QFile::copy(db.filePath(), other));
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(18));  // the header page's structure version: the major number, flagged 0x8000
        // Exactly one byte is overwritten; the rest of the copied header stays as it was.
        ASSERT_EQ(file.write(QByteArray(1, static_cast<char>(c.structure))), 1);
        file.close();

        Connection connection;
        connection.setDatabaseName(other);
        connection.setCredentials(TestDatabase::credentials());
        try {
            connection.open();
            ADD_FAILURE() << "opened";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.needed))) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(QStringLiteral("Firebird 3"))) << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(other)) << e.text().toStdString();
        }
    }
}

TEST_F(ConnectionTest, AFailedCommitLeavesTheTransactionWithItsOwner)
{
    auto db = open(s_db->connectionString());
    // A commit trigger that refuses whenever the transaction asks it to.
    for (const char* ddl : {"create exception refuse_commit 'commit refused'",
                            "create trigger refuse_on_commit on transaction commit as begin "
                            "if (rdb$get_context('USER_TRANSACTION', 'REFUSE') = '1') then exception refuse_commit; "
                            "end"}) {
        // Each DDL statement runs and commits in its own transaction, so the trigger is in force
        // before tr starts.
        Transaction definition(*db);
        definition.start();
        Statement statement(*db, definition);
        statement.setParamCheck(false);
        statement.setSql(QString::fromUtf8(ddl));
        statement.execute();
        definition.commit();
    }
    Transaction tr(*db, Transaction::EndAction::Rollback);
    tr.start();
    Statement refuse(*db, tr);
    // Sets the variable the trigger checks in tr's own transaction context, so only tr's commit is
    // refused.
    refuse.setSql(QStringLiteral("select rdb$set_context('USER_TRANSACTION', 'REFUSE', '1') from rdb$database"));
    refuse.execute();
    refuse.close();
    try {
        tr.commit();
        FAIL() << "commit went through";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("commit refused"))) << e.what();
    }
    // A refused commit must leave the transaction active and still owned by tr, so tr can roll it
    // back.
    EXPECT_TRUE(tr.active());
    EXPECT_NO_THROW(tr.rollback());
    EXPECT_FALSE(tr.active());
    // The trigger and exception are dropped through the shared database once this connection is
    // closed, so they do not remain for later tests.
    db->close();
    s_db->run(QStringLiteral("drop trigger refuse_on_commit; drop exception refuse_commit"));
}

// A value sent with a statement run at once must reach a blob exactly as a blob written apart does, in a binary and
// in a WIN1251 text blob: every byte value, an empty value (not NULL) and the longest that fits.
TEST_F(ConnectionTest, ValuesSentWithAStatementReachBlobsAsBlobsWrittenApart)
{
    s_db->run(QStringLiteral("create table sent_values (id integer, bin blob sub_type 0, "
                             "txt blob sub_type text character set win1251, s varchar(20))"));
    // All 256 byte values in order, including zero bytes and bytes that are not valid WIN1251
    // text.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += static_cast<char>(i);
    // Exactly ImmediateValue::kMaxLength bytes, the most one immediate value may hold; byte i is
    // i*13 truncated to 8 bits.
    QByteArray longest(ImmediateValue::kMaxLength, Qt::Uninitialized);
    for (qsizetype i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<char>(i * 13);
    const QByteArray values[] = {everyByte, QByteArray(), longest};

    auto db = open(s_db->connectionString());
    Transaction tr(*db, Transaction::EndAction::Rollback);
    tr.start();
    Statement apart(*db, tr);
    apart.setSql(QStringLiteral("insert into sent_values (id, bin, txt, s) values (:id, :bin, :txt, :s)"));
    // Row i goes through executeImmediate with positional values, row 10+i through the prepared
    // statement with its blobs written apart; both put the same bytes into each blob column.
    for (int i = 0; i < 3; ++i) {
        db->executeImmediate(tr, QStringLiteral("insert into sent_values (id, bin, txt, s) values (?, ?, ?, ?)"),
                             {ImmediateValue::integer(i), ImmediateValue::bytes(values[i]),
                              ImmediateValue::bytes(values[i]), ImmediateValue::text(QStringLiteral("Ёлка №7"))});
        apart.setParamInt(QStringLiteral("id"), 10 + i);
        apart.setParamBlob(QStringLiteral("bin"), values[i]);
        apart.setParamBlob(QStringLiteral("txt"), values[i]);
        apart.setParamString(QStringLiteral("s"), QStringLiteral("Ёлка №7"));
        apart.execute();
    }
    Statement select(*db, tr);
    select.setSql(QStringLiteral("select id, bin, txt, s from sent_values order by id"));
    select.execute();
    for (int expected : {0, 1, 2, 10, 11, 12}) {
        SCOPED_TRACE(expected);
        ASSERT_FALSE(select.eof());
        EXPECT_EQ(select.field(0).asInt64(), expected);
        for (int column : {1, 2}) {
            EXPECT_FALSE(select.field(column).isNull());
            // values[expected % 10] pairs each row with its source, e.g. id 12 gives index 2, the
            // longest value.
            EXPECT_EQ(select.field(column).asBytes(), values[expected % 10]);
        }
        EXPECT_EQ(select.field(3).asString(), QStringLiteral("Ёлка №7"));
        select.next();
    }
    select.close();

    try {
        // One byte over the limit must be refused on the client as an AppError; the DbError clause
        // comes first so that a server-side error is reported separately.
        db->executeImmediate(tr, QStringLiteral("insert into sent_values (bin) values (?)"),
                             {ImmediateValue::bytes(longest + 'x')});
        ADD_FAILURE() << "a value longer than a parameter was sent";
    } catch (const DbError&) {
        ADD_FAILURE() << "the server was asked";
    } catch (const AppError&) {
    }
    tr.rollback();
}

// What the attach reads in its one info request: the serving engine's version, and the file's own identity, which
// every way to the same file shares (here a relay's port) and no other file has.
TEST_F(ConnectionTest, TheAttachReadsTheEngineVersionAndTheFilesOwnIdentity)
{
    // Version and file identity are read by the attach, so both are available right after open().
    const std::unique_ptr<Connection> direct = open(s_db->connectionString());
    EXPECT_GE(direct->serverMajorVersion(), 3) << direct->serverVersion().toStdString();
    ASSERT_FALSE(direct->fileId().isEmpty());

    const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    // A server setting of the form host/port gives the relay's target port, e.g. host/3051 gives
    // 3051; without a slash, 3050 is used.
    const int port = server.contains(QLatin1Char('/')) ? server.section(QLatin1Char('/'), 1).toInt() : 3050;
    // The relay forwards to the server with no added delay, giving a second route to the same
    // file.
    LatencyProxy relay(port, std::chrono::microseconds(0));
    const std::unique_ptr<Connection> relayed =
        open(QStringLiteral("127.0.0.1/%1:%2").arg(relay.port()).arg(s_db->filePath()));
    // The identity belongs to the file, not the route, so both connections report the same one.
    EXPECT_EQ(relayed->fileId(), direct->fileId());
    EXPECT_EQ(relayed->serverVersion(), direct->serverVersion());

    TestDatabase other(TestDatabase::Access::Server, false);
    // A different database file must report a different identity.
    EXPECT_NE(open(other.connectionString())->fileId(), direct->fileId());

    TestDatabase embedded(TestDatabase::Access::Embedded, false);
    const std::unique_ptr<Connection> local = open(embedded.connectionString());
    // The in-process engine must report major version 3 exactly.
    EXPECT_EQ(local->serverMajorVersion(), 3) << local->serverVersion().toStdString();
    EXPECT_FALSE(local->fileId().isEmpty());
}

// Cases cover release and test builds from two platforms, a version text preceded by other words,
// and texts with no version number, which give 0.
TEST(EngineVersion, TheMajorVersionIsReadFromTheVersionText)
{
    const struct
    {
        const char* text;
        int major;
    } cases[] = {
        {"LI-V3.0.11.33703 Firebird 3.0", 3},
        {"LI-V4.0.5.3140 Firebird 4.0", 4},
        {"WI-T5.0.0.1 Firebird 5.0 Beta", 5},
        {"gbak:gbak version LI-V3.0.11.33703 Firebird 3.0", 3},
        {"Firebird", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Connection::majorVersionOf(QString::fromLatin1(c.text)), c.major) << c.text;
}
