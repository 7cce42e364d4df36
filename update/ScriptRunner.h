#pragma once

#include "data/Connection.h"
#include "data/DbError.h"
#include "data/Transaction.h"
#include "update/ScriptParser.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// How data statements reach the server: one request each, or several in one request where that is safe. Runs
// one by one are kept for whatever reads the rows each statement changed, and to compare the two ways.
enum class Delivery
{
    OneByOne,
    Grouped
};

// A statement of a script that the database (or anything else) refused: the cause's own text as the message,
// and beside it the line where the statement begins and its text.
// Or data statements that were with the server when the connection broke or the run was cancelled: none of them is
// known to have failed, so no line is named as the failing one (line() is 0); the lines from the first of them to
// the end of the last are in flight.
class ScriptStatementError : public DbError
{
public:
    ScriptStatementError(const DbError& cause, const ScriptStatement& statement);
    ScriptStatementError(const QString& message, const ScriptStatement& statement);

    static ScriptStatementError inFlight(const DbError& cause, const ScriptStatement& first,
                                         const ScriptStatement& last);
    // A data statement's failure that blames no statement: the connection broke, or the run was cancelled.
    static bool stopsInFlight(const DbError& error);

    int line() const { return m_line; }
    const QString& statementText() const { return m_statementText; }
    // The statement was a COMMIT and the connection broke before the server's answer came: it may have committed.
    bool commitOutcomeUnknown() const { return m_commitOutcomeUnknown; }
    // 0 unless the error is one of statements in flight.
    int firstLineInFlight() const { return m_firstLineInFlight; }
    int lastLineInFlight() const { return m_lastLineInFlight; }

private:
    explicit ScriptStatementError(const DbError& cause);

    int m_line = 0;
    QString m_statementText;
    bool m_commitOutcomeUnknown = false;
    int m_firstLineInFlight = 0;
    int m_lastLineInFlight = 0;
};

// The script runner (IBScript): runs a script statement by statement on a connection, data statements in the
// given transaction. COMMIT and ROLLBACK statements end that transaction; the runner never commits at the end.
// An unknown or unsupported statement, or an unclosed leading comment, is a failure like a rejected statement.
class ScriptRunner
{
public:
    ScriptRunner(Connection& connection, Transaction& transaction);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Replaces the script; it is kept until the next call.
    void setScript(const QString& script) { m_script = script; }
    const QString& script() const { return m_script; }

    // Runs the whole script from its first line. Throws ScriptStatementError or ScriptError; what ran since the
    // last COMMIT stays uncommitted in the transaction for the caller.
    void execute();

    // Called after each statement has been carried out, with the rows it changed (data statements) or 0;
    // -1 for a data statement whose rows were not counted (see setCountRows).
    std::function<void(const ScriptStatement&, qint64 rowsChanged)> afterStatement;
    // Counting costs a round trip per data statement. Without it, INSERT, UPDATE and DELETE statements without
    // parameter markers go to the server in one round trip each, which is how long scripts run fast. On by default.
    void setCountRows(bool count) { m_countRows = count; }
    // With commits held, COMMIT and ROLLBACK statements only pass by and definitions run in the caller's
    // transaction, so that the caller can undo the whole run.
    void setHoldCommits(bool hold) { m_holdCommits = hold; }
    // Grouped and with rows not counted, consecutive INSERT, UPDATE and DELETE statements without markers reach
    // the server together, as one EXECUTE BLOCK in the same transaction and order: one round trip instead of one
    // each. A group that the server refuses has undone itself; its statements then run again one by one, so that
    // a failure names its own statement and leaves what a run one by one leaves. One by one by default.
    void setDelivery(Delivery delivery) { m_delivery = delivery; }

private:
    void runStatement(const ScriptStatement& statement);
    bool joinsGroup(const ScriptStatement& statement) const;
    void addToGroup(const ScriptStatement& statement);
    void flushGroup();
    void runGroup(const std::vector<ScriptStatement>& group);
    qint64 runData(const ScriptStatement& statement, Transaction& transaction);
    void runDefinition(const ScriptStatement& statement);
    void endTransactions(StatementKind kind);
    void applySetting(const ScriptStatement& statement);
    void changeDialect(const ScriptStatement& statement);

    Connection& m_connection;
    Transaction& m_transaction;
    std::unique_ptr<Transaction> m_definitionTransaction;
    QString m_script;
    bool m_autoDdl = true;
    bool m_holdCommits = false;
    bool m_countRows = true;
    Delivery m_delivery = Delivery::OneByOne;
    std::vector<ScriptStatement> m_group;
    qsizetype m_groupLength = 0;
    int m_groupContexts = 0;
};
