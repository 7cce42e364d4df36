/*
 * Runs ScriptRunner against a server database holding table T. It checks how the runner ends
 * transactions, commits definitions apart unless AUTODDL is off, sends text unchanged, leaves
 * parameter markers NULL, carries SET TERM blocks, reports failures with their line, switches
 * dialect, and meets lock conflicts. RunnerOnDatabase opens its own attachment and records each
 * statement that afterStatement reports. The fixture creates one database for the whole suite and
 * clears T before every test, so tables and views a test creates stay for later tests unless it
 * drops them. Several tests repeat the same script in each delivery way, and some require the
 * grouped run to match the run one by one.
 */
#include "update/ScriptRunner.h"
#include "data/Connection.h"
#include "data/DbError.h"
#include "data/Transaction.h"
#include "support/TestDatabase.h"
#include "update/ScriptError.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <firebird/Interface.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using K = StatementKind;

// toStdString yields UTF-8, so gtest shows the Cyrillic texts readably.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The three ways data statements reach the server: prepared one by one with their rows counted, one round trip
// each, and grouped.
enum class Way
{
    Counted,
    OneByOne,
    Grouped
};

// Names the way for SCOPED_TRACE. The final return is reached only by a value outside the three
// listed.
const char* wayName(Way way)
{
    switch (way) {
    case Way::Counted:
        return "rows counted";
    case Way::OneByOne:
        return "one by one";
    case Way::Grouped:
        return "grouped";
    }
    return "";
}

// A connection and its one transaction with a runner on them, as the data module holds IBD and IBT.
struct RunnerOnDatabase
{
    Connection connection;
    // Members are initialised in declaration order, so the transaction and the runner are built on
    // a connection that already exists; the connection is opened in the constructor body.
    Transaction transaction{connection, Transaction::EndAction::Rollback};
    ScriptRunner runner{connection, transaction};
    // Holds one entry per statement the runner reports, with its kind and its row count; texts
    // holds the matching statement texts at the same index.
    std::vector<std::pair<K, qint64>> carriedOut;
    QStringList texts;

    explicit RunnerOnDatabase(const QString& name)
    {
        connection.setDatabaseName(name);
        connection.setCredentials(TestDatabase::credentials());
        connection.open();
        // The lambda holds this, so the struct must stay where it is. A copy would still record
        // into the original object.
        runner.afterStatement = [this](const ScriptStatement& statement, qint64 rows) {
            carriedOut.emplace_back(statement.kind, rows);
            texts << statement.text;
        };
    }

    void run(const QString& script)
    {
        runner.setScript(script);
        runner.execute();
    }

    void deliver(Way way)
    {
        // Only Counted counts rows, and Counted and OneByOne both use one-by-one delivery.
        runner.setCountRows(way == Way::Counted);
        runner.setDelivery(way == Way::Grouped ? Delivery::Grouped : Delivery::OneByOne);
    }

    // T as this runner's own transaction sees it, uncommitted work included.
    QString rowsInTransaction()
    {
        // Reading T needs an active transaction; without one a marker string is returned instead.
        if (!transaction.active())
            return QStringLiteral("<no transaction>");
        Statement select(connection, transaction);
        // NULL appears as "<null>", and every row ends with a comma.
        select.setSql(QStringLiteral("SELECT ID || '=' || COALESCE(S, '<null>') FROM T ORDER BY ID"));
        QString rows;
        for (select.execute(); !select.eof(); select.next())
            rows += select.field(0).asString() + QLatin1Char(',');
        select.close();
        return rows;
    }
};

class ScriptRunnerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The database is built once for the suite and shared by every test in it.
        s_db = new TestDatabase(TestDatabase::Access::Server, false);
        s_db->run(QStringLiteral("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(200))"));
    }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }
    // Runs through the suite's own attachment, so each test starts with T empty and committed.
    void SetUp() override { s_db->run(QStringLiteral("DELETE FROM T")); }

    // The committed rows of T as "ID=S" in ID order, read through an attachment of its own.
    static QString committedRows()
    {
        // LIST over an ID-ordered subquery gives "ID=S" pairs. An empty T yields no value, which
        // becomes an empty string.
        return s_db
            ->scalar(QStringLiteral("SELECT LIST(ID || '=' || COALESCE(S, '<null>'), ',') FROM "
                                    "(SELECT ID, S FROM T ORDER BY ID)"))
            .value_or(QString());
    }
    static bool tableExists(const char* name)
    {
        // The name is placed into the SQL as written, and the count must read exactly "1".
        return s_db->scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = '%1'")
                                .arg(QLatin1String(name)))
               == QStringLiteral("1");
    }

    static TestDatabase* s_db;
};

TestDatabase* ScriptRunnerTest::s_db = nullptr;

}  // namespace

TEST_F(ScriptRunnerTest, CommitsAndRollbacksEndTheTransactionTheScriptRunsIn)
{
    RunnerOnDatabase db(s_db->connectionString());
    // Row 1 is committed, row 2 is committed with retaining, row 3 is rolled back with retaining,
    // and row 4 is rolled back. The UPDATE then changes rows 1 and 2 and is committed, and row 5
    // waits without a commit.
    db.run(QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'a');\r\n"
                          "COMMIT;\r\n"
                          "INSERT INTO T (ID, S) VALUES (2, 'b');\r\n"
                          "COMMIT RETAINING;\r\n"
                          "INSERT INTO T (ID, S) VALUES (3, 'c');\r\n"
                          "ROLLBACK RETAINING;\r\n"
                          "INSERT INTO T (ID, S) VALUES (4, 'd');\r\n"
                          "ROLLBACK;\r\n"
                          "UPDATE T SET S = S || '!' WHERE ID <= 2;\r\n"
                          "COMMIT WORK;\r\n"
                          "INSERT INTO T (ID, S) VALUES (5, 'e')"));

    EXPECT_EQ(utf8(committedRows()), "1=a!,2=b!");
    // The script's end commits nothing: the last statement waits in the transaction for the caller.
    ASSERT_TRUE(db.transaction.active());
    // The caller commits the open transaction, and only then does row 5 appear to another
    // attachment.
    db.transaction.commit();
    EXPECT_EQ(utf8(committedRows()), "1=a!,2=b!,5=e");

    // Each insert reports 1 row and the UPDATE reports 2 (IDs 1 and 2). Commits and rollbacks
    // report 0.
    const std::vector<std::pair<K, qint64>> expected = {
        {K::Data, 1}, {K::Commit, 0},   {K::Data, 1}, {K::CommitRetaining, 0}, {K::Data, 1}, {K::RollbackRetaining, 0},
        {K::Data, 1}, {K::Rollback, 0}, {K::Data, 2}, {K::Commit, 0},          {K::Data, 1}};
    EXPECT_EQ(db.carriedOut, expected);

    // Without counting, the statements are the same but their counts are unknown.
    db.carriedOut.clear();
    // Without row counting a data statement reports -1, and the final COMMIT leaves no transaction
    // active.
    db.runner.setCountRows(false);
    db.run(QStringLiteral("UPDATE T SET S = 'x' WHERE ID = 5; COMMIT;"));
    EXPECT_EQ(db.carriedOut, (std::vector<std::pair<K, qint64>>{{K::Data, -1}, {K::Commit, 0}}));
    EXPECT_FALSE(db.transaction.active());
    EXPECT_EQ(utf8(committedRows()), "1=a!,2=b!,5=x");
}

TEST_F(ScriptRunnerTest, DefinitionsAreCommittedApartUnlessAutoDdlIsOff)
{
    RunnerOnDatabase db(s_db->connectionString());
    // The first CREATE TABLE is committed on its own, so it survives the rollback below while the
    // INSERT does not. After SET AUTODDL OFF the second CREATE runs in the runner's transaction
    // and is rolled back with it.
    db.run(QStringLiteral("CREATE TABLE D_APART (A INTEGER);\r\n"
                          "INSERT INTO T (ID, S) VALUES (1, 'kept only if committed');\r\n"
                          "SET AUTODDL OFF;\r\n"
                          "CREATE TABLE D_IN_IBT (A INTEGER);"));
    db.transaction.rollback();
    EXPECT_TRUE(tableExists("D_APART"));
    EXPECT_FALSE(tableExists("D_IN_IBT"));
    EXPECT_EQ(utf8(committedRows()), "");

    // A refused definition is rolled back in the runner's own transaction, which stays usable; each run begins
    // with definitions committed apart again.
    try {
        db.run(QStringLiteral("CREATE TABLE D_APART (A INTEGER);"));
        FAIL() << "a second CREATE TABLE D_APART succeeded";
    } catch (const ScriptStatementError& e) {
        EXPECT_EQ(e.line(), 1);
        EXPECT_NE(e.text().indexOf(QLatin1String("D_APART")), -1) << utf8(e.text());
    }
    // The earlier SET AUTODDL OFF does not carry over: this definition is committed apart, and the
    // runner's transaction is left inactive.
    db.run(QStringLiteral("CREATE TABLE D_AGAIN (A INTEGER);"));
    EXPECT_FALSE(db.transaction.active());
    EXPECT_TRUE(tableExists("D_AGAIN"));
}

TEST_F(ScriptRunnerTest, QuotedTerminatorsLineBreaksAndCyrillicReachTheServerAsWritten)
{
    // The same script is run for each delivery way, each time on a fresh attachment and an empty
    // T.
    for (const Way way : {Way::Counted, Way::OneByOne, Way::Grouped}) {
        SCOPED_TRACE(wayName(way));
        s_db->run(QStringLiteral("DELETE FROM T"));
        RunnerOnDatabase db(s_db->connectionString());
        db.deliver(way);
        // Row 1 holds a ";" in a literal. Row 2 spans lines and holds CR LF and "--" inside its
        // literal, with a comment after it in the statement. Row 3 holds Cyrillic and typographic
        // quotes.
        db.run(QString::fromUtf8("INSERT INTO T (ID, S) VALUES (1, 'a;b');\r\n"
                                 "INSERT INTO T (ID, S)\r\n"
                                 "VALUES (2, 'first line\r\n"
                                 "-- second; not a comment'\r\n"
                                 "/* inner; comment */);\r\n"
                                 "INSERT INTO T (ID, S) VALUES (3, 'Пловдив, ул. „Ёлка“ №7');\r\n"
                                 "COMMIT;"));
        EXPECT_EQ(utf8(s_db->scalar(QStringLiteral("SELECT S FROM T WHERE ID = 1")).value_or(QString())), "a;b");
        EXPECT_EQ(utf8(s_db->scalar(QStringLiteral("SELECT S FROM T WHERE ID = 2")).value_or(QString())),
                  "first line\r\n-- second; not a comment");
        EXPECT_EQ(utf8(s_db->scalar(QStringLiteral("SELECT S FROM T WHERE ID = 3")).value_or(QString())),
                  "Пловдив, ул. „Ёлка“ №7");
        // Three inserts and a COMMIT. The second insert's reported text keeps its CR LF breaks and
        // its inner comment.
        ASSERT_EQ(db.texts.size(), 4);
        EXPECT_EQ(utf8(db.texts[1]), "INSERT INTO T (ID, S)\r\nVALUES (2, 'first line\r\n-- second; not a comment'\r\n"
                                     "/* inner; comment */)");
    }
}

TEST_F(ScriptRunnerTest, ParameterMarkersAreRecognisedAndLeftNull)
{
    RunnerOnDatabase db(s_db->connectionString());
    // Colons and question marks inside literals are text. A bare ? and :NEW_VALUE are parameters,
    // which are left NULL, so row 2 stays NULL and row 3 becomes NULL.
    db.run(QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'a:b?c');\r\n"
                          "INSERT INTO T (ID, S) VALUES (2, ?);\r\n"
                          "INSERT INTO T (ID, S) VALUES (3, 'x');\r\n"
                          "UPDATE T SET S = :NEW_VALUE WHERE ID = 3;\r\n"
                          "COMMIT;"));
    EXPECT_EQ(utf8(committedRows()), "1=a:b?c,2=<null>,3=<null>");
}

TEST_F(ScriptRunnerTest, SetTermCarriesBlocksWithTheirOwnVariables)
{
    RunnerOnDatabase db(s_db->connectionString());
    db.run(QStringLiteral("SET TERM ^ ;\r\n"
                          "EXECUTE BLOCK AS\r\n"
                          "DECLARE VARIABLE I INTEGER = 0;\r\n"
                          "BEGIN\r\n"
                          "  WHILE (I < 3) DO BEGIN I = I + 1; INSERT INTO T (ID, S) VALUES (:I, 'block'); END\r\n"
                          "END^\r\n"
                          "CREATE PROCEDURE ADD_ROW (N INTEGER) AS\r\n"
                          "BEGIN\r\n"
                          "  INSERT INTO T (ID, S) VALUES (:N, 'procedure');\r\n"
                          "END^\r\n"
                          "SET TERM ; ^\r\n"
                          "EXECUTE PROCEDURE ADD_ROW 10;\r\n"
                          "COMMIT;"));
    EXPECT_EQ(utf8(committedRows()), "1=block,2=block,3=block,10=procedure");
}

TEST_F(ScriptRunnerTest, FailureEndsTheRunAtItsStatementAndNamesTheLine)
{
    const struct
    {
        const char* name;
        const char* failing;  // the third line of the script
        const char* message;  // the whole message, or its beginning when it ends with "..."
        bool rejectedByServer;
    } cases[] = {
        {"unknown first word", "UPDATE\tT SET S = 'x' WHERE ID = 1;",
         "Непознат оператор на ред 3: UPDATE\tT SET S = 'x' WHERE ID = 1", false},
        {"unknown one-word statement", "VACUUM;", "Непознат оператор на ред 3: VACUUM", false},
        {"unclosed leading comment", "/* section 2; never closed",
         "Незатворен коментар на ред 3: /* section 2; never closed", false},
        {"connect", "CONNECT 'elsewhere.fdb';", "Неподдържан оператор на ред 3: CONNECT 'elsewhere.fdb'", false},
        {"show", "SHOW TABLES;", "Неподдържан оператор на ред 3: SHOW TABLES", false},
        {"create database", "CREATE DATABASE 'x.fdb';", "Неподдържан оператор на ред 3: CREATE DATABASE 'x.fdb'",
         false},
        // Checked before the connection is reopened in it, so the run's transaction and connection stay.
        {"dialect the server refuses", "SET SQL DIALECT 7;",
         "Недопустим SQL диалект на ред 3: SET SQL DIALECT 7 (базата приема 1 или 3)", false},
        {"dialect beyond an int", "SET SQL DIALECT 99999999999;",
         "Недопустим SQL диалект на ред 3: SET SQL DIALECT 99999999999 (базата приема 1 или 3)", false},
        {"rejected by the server", "UPDATE NO_SUCH_TABLE SET A = 1;",
         "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\nNO_SUCH_TABLE\r\nAt line 1, column 8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_db->run(QStringLiteral("DELETE FROM T"));
        RunnerOnDatabase db(s_db->connectionString());
        const QString script = QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'committed'); COMMIT;\r\n"
                                              "INSERT INTO T (ID, S) VALUES (2, 'pending');\r\n")
                               + QString::fromUtf8(c.failing)
                               + QStringLiteral("\r\nINSERT INTO T (ID, S) VALUES (3, 'never');\r\nCOMMIT;");
        int line = 0;
        QString message;
        // Only a statement the server refuses may arrive as ScriptStatementError, which is caught
        // first. Refusals by the parser or the runner arrive as ScriptError.
        try {
            db.run(script);
            ADD_FAILURE() << "the script ran to its end";
        } catch (const ScriptStatementError& e) {
            EXPECT_TRUE(c.rejectedByServer);
            line = e.line();
            message = e.text();
            // The reported statement is the failing line without its ";".
            EXPECT_EQ(utf8(e.statementText()), std::string(c.failing).substr(0, std::string(c.failing).size() - 1));
            EXPECT_EQ(e.iscCode(), isc_dsql_error);
        } catch (const ScriptError& e) {
            EXPECT_FALSE(c.rejectedByServer);
            line = e.line();
            message = e.text();
        }
        EXPECT_EQ(line, 3);
        EXPECT_EQ(utf8(message), c.message);
        // What ran since the last commit waits in the transaction; nothing after the failure ran.
        EXPECT_EQ(utf8(committedRows()), "1=committed");
        ASSERT_TRUE(db.transaction.active());
        db.transaction.commit();
        EXPECT_EQ(utf8(committedRows()), "1=committed,2=pending");
    }
}

TEST_F(ScriptRunnerTest, SetSqlDialectReopensTheConnectionInThatDialect)
{
    // Switches to dialect 1 and back to 3, committing a row in each dialect.
    RunnerOnDatabase db(s_db->connectionString());
    // In dialect 1 a double-quoted text is a string, in dialect 3 a name.
    db.run(QStringLiteral("SET SQL DIALECT 1;\r\nINSERT INTO T (ID, S) VALUES (1, \"dialect one\");\r\nCOMMIT;\r\n"
                          "SET SQL DIALECT 3;\r\nINSERT INTO T (ID, S) VALUES (2, 'dialect three');\r\nCOMMIT;"));
    // The last SET SQL DIALECT leaves the connection in dialect 3.
    EXPECT_EQ(db.connection.sqlDialect(), 3);
    EXPECT_EQ(utf8(committedRows()), "1=dialect one,2=dialect three");

    // A dialect-1 database has no dialect 3.
    TestDatabase oldDatabase(TestDatabase::Access::Server, false);
    // A second database is made and changed to dialect 1 with gfix. The test's own attachment to
    // it is closed first.
    oldDatabase.run(QStringLiteral("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(200))"));
    oldDatabase.disconnect();
    const Credentials credentials = TestDatabase::credentials();
    QProcess gfix;
    gfix.start(QStringLiteral("gfix"),
               {QStringLiteral("-sql_dialect"), QStringLiteral("1"), QStringLiteral("-user"), credentials.user,
                QStringLiteral("-password"), credentials.password, oldDatabase.connectionString()});
    ASSERT_TRUE(gfix.waitForFinished(60000));
    ASSERT_EQ(gfix.exitCode(), 0) << gfix.readAllStandardError().toStdString();
    RunnerOnDatabase old(oldDatabase.connectionString());
    EXPECT_EQ(old.connection.sqlDialect(), 1);
    // Asking for dialect 1 on a dialect-1 database is accepted.
    old.run(QStringLiteral("SET SQL DIALECT 1;"));
    try {
        old.run(QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'kept');\r\nSET SQL DIALECT 3;"));
        ADD_FAILURE() << "dialect 3 was taken on a dialect-1 database";
    } catch (const ScriptError& e) {
        // The message lists only dialect 1 as accepted by this database.
        EXPECT_EQ(utf8(e.text()), "Недопустим SQL диалект на ред 2: SET SQL DIALECT 3 (базата приема 1)");
    }
    // The refusal leaves the connection open and the transaction usable, so the pending row can
    // still be committed.
    EXPECT_TRUE(old.connection.connected());
    old.transaction.commit();
    EXPECT_EQ(oldDatabase.scalar(QStringLiteral("SELECT S FROM T")), QStringLiteral("kept"));
}

TEST_F(ScriptRunnerTest, ChangeHeldByAnotherAttachmentFailsAsALockConflict)
{
    // Another transaction updates row 1 and holds that change uncommitted while every runner below
    // tries to change the same row.
    s_db->run(QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'a')"));
    Transaction other(s_db->connection(), Transaction::EndAction::Rollback);
    other.start();
    Statement hold(s_db->connection(), other);
    hold.setSql(QStringLiteral("UPDATE T SET S = 'held' WHERE ID = 1"));
    hold.execute();

    for (const Way way : {Way::Counted, Way::OneByOne, Way::Grouped}) {
        SCOPED_TRACE(wayName(way));
        RunnerOnDatabase db(s_db->connectionString());
        db.deliver(way);
        try {
            db.run(QStringLiteral("UPDATE T SET S = 'x' WHERE ID = 2;\r\nUPDATE T SET S = 'mine' WHERE ID = 1;"));
            ADD_FAILURE() << "the update did not meet the held row";
        } catch (const ScriptStatementError& e) {
            EXPECT_TRUE(e.isLockConflict()) << utf8(e.text());
            EXPECT_EQ(e.line(), 2);
        }
    }
    // Releases the held change once all three ways have been tried.
    other.rollback();
}

// What a run leaves behind, for comparing the grouped run with the run one by one.
struct RunTrace
{
    // operator== compares all four fields, and operator<< prints them when the comparison fails.
    QString failure;  // the error's kind, line, statement, ISC code and text; empty after success
    QStringList carriedOut;
    QString uncommitted;
    QString committed;

    bool operator==(const RunTrace&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RunTrace& trace)
{
    return out << "failure: " << utf8(trace.failure) << "\ncarried out: " << utf8(trace.carriedOut.join(" | "))
               << "\nuncommitted: " << utf8(trace.uncommitted) << "\ncommitted: " << utf8(trace.committed);
}

TEST_F(ScriptRunnerTest, GroupedRunFailsAndLeavesExactlyWhatTheRunOneByOneDoes)
{
    // A trigger refuses the one change named in FAIL_AT: a failure injected at any statement of the script.
    {
        RunnerOnDatabase setup(s_db->connectionString());
        // The trigger raises E_INJECTED when FAIL_AT holds the new S of an insert or update, or
        // "del " plus the old S of a delete. This places a failure at any chosen statement.
        setup.run(
            QStringLiteral("CREATE TABLE FAIL_AT (S VARCHAR(200));\r\n"
                           "CREATE EXCEPTION E_INJECTED 'injected failure';\r\n"
                           "SET TERM ^ ;\r\n"
                           "CREATE TRIGGER T_INJECT FOR T BEFORE INSERT OR UPDATE OR DELETE AS\r\n"
                           "BEGIN\r\n"
                           "  IF (EXISTS(SELECT 1 FROM FAIL_AT WHERE S = IIF(DELETING, 'del ' || OLD.S, NEW.S)))\r\n"
                           "  THEN EXCEPTION E_INJECTED;\r\n"
                           "END^\r\n"
                           "SET TERM ; ^"));
    }
    const QString head = QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'a1');\r\n"
                                        "INSERT INTO T (ID, S) VALUES (2, 'a2');\r\n"
                                        "COMMIT;\r\n"
                                        "INSERT INTO T (ID, S) VALUES (3, 'b1');\r\n"
                                        "UPDATE T SET S = 'b2' WHERE ID = 1;\r\n"
                                        "UPDATE OR INSERT INTO T (ID, S) VALUES (4, 'b3') MATCHING (ID);\r\n"
                                        "DELETE FROM T WHERE ID = 2;\r\n"
                                        "INSERT INTO T (ID, S) VALUES (5, 'b5') -- last of the section;\r\n");
    const QString tail = QStringLiteral("COMMIT;\r\n"
                                        "INSERT INTO T (ID, S) VALUES (6, 'c1');\r\n"
                                        "INSERT INTO T (ID, S) VALUES (7, 'c2');\r\n"
                                        "COMMIT;");
    const struct
    {
        const char* name;
        const char* failAt;  // the change the trigger refuses
        const char* extra;   // a line put between the second section and its COMMIT
        int failedLine;      // 0: the run succeeds
    } cases[] = {
        {"no failure", "", "", 0},
        {"first statement of the first section", "a1", "", 1},
        {"last statement of the first section", "a2", "", 2},
        {"first statement of the second section", "b1", "", 4},
        {"an UPDATE in the middle", "b2", "", 5},
        {"an UPDATE OR INSERT in the middle", "b3", "", 6},
        {"a DELETE", "del a2", "", 7},
        {"the last statement, behind a comment", "b5", "", 8},
        {"first statement of the last section", "c1", "", 10},
        {"last statement of the script", "c2", "", 11},
        {"a statement the runner does not know", "", "VACUUM;\r\n", 9},
        {"a comment never closed", "", "/* open\r\n", 9},
        {"a name that only a block knows", "", "UPDATE T SET S = ROW_COUNT WHERE ID = 1;\r\n", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString script = head + QString::fromUtf8(c.extra) + tail;
        std::optional<RunTrace> oneByOne;
        // The run one by one comes first and sets the trace that the grouped run must match
        // exactly.
        for (const Way way : {Way::OneByOne, Way::Grouped}) {
            SCOPED_TRACE(wayName(way));
            s_db->run(QStringLiteral("DELETE FROM FAIL_AT"));
            s_db->run(QStringLiteral("DELETE FROM T"));
            // FAIL_AT holds the case's value for this run only.
            s_db->run(QStringLiteral("INSERT INTO FAIL_AT (S) VALUES ('%1')").arg(QLatin1String(c.failAt)));
            RunnerOnDatabase db(s_db->connectionString());
            db.deliver(way);
            RunTrace trace;
            int line = 0;
            try {
                db.run(script);
            } catch (const ScriptStatementError& e) {
                line = e.line();
                trace.failure = QStringLiteral("statement %1 [%2] %3: %4")
                                    .arg(e.line())
                                    .arg(e.statementText())
                                    .arg(e.iscCode())
                                    .arg(e.text());
            } catch (const ScriptError& e) {
                line = e.line();
                trace.failure = QStringLiteral("script %1: %2").arg(e.line()).arg(e.text());
            }
            EXPECT_EQ(line, c.failedLine) << utf8(trace.failure);
            // Entries pair each reported kind, as a number, with its text by index.
            for (qsizetype i = 0; i < db.texts.size(); ++i)
                trace.carriedOut << QStringLiteral("%1 %2").arg(int(db.carriedOut[size_t(i)].first)).arg(db.texts[i]);
            // The pending work is read before the rollback, which is what makes committedRows show
            // only what the run committed.
            trace.uncommitted = db.rowsInTransaction();
            if (db.transaction.active())
                db.transaction.rollback();
            trace.committed = committedRows();
            if (!oneByOne)
                oneByOne = trace;
            else
                EXPECT_EQ(trace, *oneByOne);
        }
    }
    // Empties FAIL_AT so that the trigger refuses nothing in later tests.
    s_db->run(QStringLiteral("DELETE FROM FAIL_AT"));
}

TEST_F(ScriptRunnerTest, GroupsPastTheServersLimitsAreSplitAndStillRunInOrder)
{
    // Each statement reads a view over twelve tables, far more than its own text shows: a block of as many
    // statements as the runner first puts together holds more tables than the server takes at once.
    QString views = QStringLiteral("CREATE VIEW WIDE (ID) AS SELECT T1.ID FROM T T1");
    for (int i = 2; i <= 12; ++i)
        views += QStringLiteral(" JOIN T T%1 ON T%1.ID = T1.ID").arg(i);
    s_db->run(views);
    QString script;
    // Sixty inserts each count WIDE, which has one row per row of T. The script ends with a
    // COMMIT.
    for (int id = 1; id <= 60; ++id)
        script += QStringLiteral("INSERT INTO T (ID, S) SELECT %1, COUNT(*) FROM WIDE;\r\n").arg(id);
    script += QStringLiteral("COMMIT;");
    QString oneByOne;
    for (const Way way : {Way::OneByOne, Way::Grouped}) {
        SCOPED_TRACE(wayName(way));
        s_db->run(QStringLiteral("DELETE FROM T"));
        RunnerOnDatabase db(s_db->connectionString());
        db.deliver(way);
        db.run(script);
        // 60 inserts and the COMMIT: after any splitting, every statement is still reported once.
        EXPECT_EQ(db.texts.size(), 61);
        if (oneByOne.isEmpty())
            oneByOne = committedRows();
        else
            EXPECT_EQ(utf8(committedRows()), utf8(oneByOne));
    }
    // Each row counts the rows before it: the statements ran in the script's order.
    EXPECT_TRUE(oneByOne.startsWith(QStringLiteral("1=0,2=1,3=2,"))) << utf8(oneByOne);
    // Drops the view, because the database is shared with the rest of the suite.
    s_db->run(QStringLiteral("DROP VIEW WIDE"));
}
