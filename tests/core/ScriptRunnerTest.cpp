#include "update/ScriptRunner.h"
#include "data/Connection.h"
#include "data/DbError.h"
#include "data/Transaction.h"
#include "support/TestDatabase.h"
#include "update/ScriptError.h"

#include <gtest/gtest.h>

#include <firebird/Interface.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using K = StatementKind;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A connection and its one transaction with a runner on them, as the data module holds IBD and IBT.
struct RunnerOnDatabase
{
    Connection connection;
    Transaction transaction{connection, Transaction::EndAction::Rollback};
    ScriptRunner runner{connection, transaction};
    std::vector<std::pair<K, qint64>> carriedOut;
    QStringList texts;

    explicit RunnerOnDatabase(const QString& name)
    {
        connection.setDatabaseName(name);
        connection.setCredentials(TestDatabase::credentials());
        connection.open();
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
};

class ScriptRunnerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_db = new TestDatabase(TestDatabase::Access::Server, false);
        s_db->run(QStringLiteral("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(200))"));
    }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }
    void SetUp() override { s_db->run(QStringLiteral("DELETE FROM T")); }

    // The committed rows of T as "ID=S" in ID order, read through an attachment of its own.
    static QString committedRows()
    {
        return s_db
            ->scalar(QStringLiteral("SELECT LIST(ID || '=' || COALESCE(S, '<null>'), ',') FROM "
                                    "(SELECT ID, S FROM T ORDER BY ID)"))
            .value_or(QString());
    }
    static bool tableExists(const char* name)
    {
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
    db.transaction.commit();
    EXPECT_EQ(utf8(committedRows()), "1=a!,2=b!,5=e");

    const std::vector<std::pair<K, qint64>> expected = {
        {K::Data, 1}, {K::Commit, 0},   {K::Data, 1}, {K::CommitRetaining, 0}, {K::Data, 1}, {K::RollbackRetaining, 0},
        {K::Data, 1}, {K::Rollback, 0}, {K::Data, 2}, {K::Commit, 0},          {K::Data, 1}};
    EXPECT_EQ(db.carriedOut, expected);

    // Without counting, the statements are the same but their counts are unknown.
    db.carriedOut.clear();
    db.runner.setCountRows(false);
    db.run(QStringLiteral("UPDATE T SET S = 'x' WHERE ID = 5; COMMIT;"));
    EXPECT_EQ(db.carriedOut, (std::vector<std::pair<K, qint64>>{{K::Data, -1}, {K::Commit, 0}}));
    EXPECT_FALSE(db.transaction.active());
    EXPECT_EQ(utf8(committedRows()), "1=a!,2=b!,5=x");
}

TEST_F(ScriptRunnerTest, DefinitionsAreCommittedApartUnlessAutoDdlIsOff)
{
    RunnerOnDatabase db(s_db->connectionString());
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
    db.run(QStringLiteral("CREATE TABLE D_AGAIN (A INTEGER);"));
    EXPECT_FALSE(db.transaction.active());
    EXPECT_TRUE(tableExists("D_AGAIN"));
}

TEST_F(ScriptRunnerTest, QuotedTerminatorsLineBreaksAndCyrillicReachTheServerAsWritten)
{
    // Both ways to the server: prepared (rows counted) and in one round trip (not counted).
    for (const bool countRows : {true, false}) {
        SCOPED_TRACE(countRows ? "rows counted" : "rows not counted");
        s_db->run(QStringLiteral("DELETE FROM T"));
        RunnerOnDatabase db(s_db->connectionString());
        db.runner.setCountRows(countRows);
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
        ASSERT_EQ(db.texts.size(), 4);
        EXPECT_EQ(utf8(db.texts[1]), "INSERT INTO T (ID, S)\r\nVALUES (2, 'first line\r\n-- second; not a comment'\r\n"
                                     "/* inner; comment */)");
    }
}

TEST_F(ScriptRunnerTest, ParameterMarkersAreRecognisedAndLeftNull)
{
    RunnerOnDatabase db(s_db->connectionString());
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
        try {
            db.run(script);
            ADD_FAILURE() << "the script ran to its end";
        } catch (const ScriptStatementError& e) {
            EXPECT_TRUE(c.rejectedByServer);
            line = e.line();
            message = e.text();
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

TEST_F(ScriptRunnerTest, ChangeHeldByAnotherAttachmentFailsAsALockConflict)
{
    s_db->run(QStringLiteral("INSERT INTO T (ID, S) VALUES (1, 'a')"));
    Transaction other(s_db->connection(), Transaction::EndAction::Rollback);
    other.start();
    Statement hold(s_db->connection(), other);
    hold.setSql(QStringLiteral("UPDATE T SET S = 'held' WHERE ID = 1"));
    hold.execute();

    for (const bool countRows : {true, false}) {
        SCOPED_TRACE(countRows ? "rows counted" : "rows not counted");
        RunnerOnDatabase db(s_db->connectionString());
        db.runner.setCountRows(countRows);
        try {
            db.run(QStringLiteral("UPDATE T SET S = 'mine' WHERE ID = 1;"));
            ADD_FAILURE() << "the update did not meet the held row";
        } catch (const ScriptStatementError& e) {
            EXPECT_TRUE(e.isLockConflict()) << utf8(e.text());
            EXPECT_EQ(e.line(), 1);
        }
    }
    other.rollback();
}
