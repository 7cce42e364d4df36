#include "update/ScriptRunner.h"

#include "data/Statement.h"
#include "update/ScriptError.h"

#include <QRegularExpression>

#include <ibase.h>

ScriptStatementError::ScriptStatementError(const DbError& cause, const ScriptStatement& statement)
    : DbError(cause.text(), cause.iscCode(), cause.sqlState(), cause.gdsCodes()), m_line(statement.line),
      m_statementText(statement.text), m_commitOutcomeUnknown((statement.kind == StatementKind::Commit
                                                               || statement.kind == StatementKind::CommitRetaining)
                                                              && cause.isConnectionLost())
{}

ScriptStatementError::ScriptStatementError(const QString& message, const ScriptStatement& statement)
    : DbError(message), m_line(statement.line), m_statementText(statement.text)
{}

ScriptStatementError::ScriptStatementError(const DbError& cause)
    : DbError(cause.text(), cause.iscCode(), cause.sqlState(), cause.gdsCodes())
{}

ScriptStatementError ScriptStatementError::inFlight(const DbError& cause, const ScriptStatement& first,
                                                    const ScriptStatement& last)
{
    ScriptStatementError error(cause);
    error.m_firstLineInFlight = first.line;
    error.m_lastLineInFlight = last.line + static_cast<int>(last.text.count(QLatin1Char('\n')));
    return error;
}

bool ScriptStatementError::stopsInFlight(const DbError& error)
{
    return error.isConnectionLost() || error.hasCode(isc_cancelled);
}

ScriptRunner::ScriptRunner(Connection& connection, Transaction& transaction)
    : m_connection(connection), m_transaction(transaction)
{}

ScriptRunner::~ScriptRunner() = default;

namespace {

bool wordIs(const QStringList& words, qsizetype index, QLatin1StringView keyword)
{
    return words.value(index).compare(keyword, Qt::CaseInsensitive) == 0;
}

// The body of EXECUTE BLOCK names its own variables with ":"; replacing them by markers would break the block.
// Its header may still carry "?" markers, which the server itself recognises.
bool isExecuteBlock(const ScriptStatement& statement)
{
    if (!wordIs(statement.words, 0, QLatin1StringView("EXECUTE")))
        return false;
    const QString second = statement.words.value(1);
    return second.compare(QLatin1StringView("BLOCK"), Qt::CaseInsensitive) == 0
           || second.startsWith(QLatin1StringView("BLOCK("), Qt::CaseInsensitive);
}

// INSERT, UPDATE and DELETE without markers and without RETURNING produce nothing to read back, so they need
// no statement handle of their own.
bool runsAtOnce(const ScriptStatement& statement)
{
    if (!wordIs(statement.words, 0, QLatin1StringView("INSERT"))
        && !wordIs(statement.words, 0, QLatin1StringView("UPDATE"))
        && !wordIs(statement.words, 0, QLatin1StringView("DELETE")))
        return false;
    if (statement.text.contains(QLatin1StringView("RETURNING"), Qt::CaseInsensitive))
        return false;
    QStringList markers;
    Statement::replaceParameterMarkers(statement.text, &markers);
    return markers.isEmpty();
}

// How many record contexts (tables as the statement names them) a statement uses at most: an UPDATE OR INSERT
// uses three, and each FROM, JOIN or SELECT may bring in two more. A block may hold at most 256.
int contextsOf(const ScriptStatement& statement)
{
    static const QRegularExpression source(QStringLiteral("\\b(FROM|JOIN|SELECT)\\b"),
                                           QRegularExpression::CaseInsensitiveOption);
    int contexts = 3;
    for (auto it = source.globalMatch(statement.text); it.hasNext(); it.next())
        contexts += 2;
    return contexts;
}

// A block below these limits leaves the server room for its own; larger groups are split, not refused.
constexpr int kGroupContexts = 250;
constexpr qsizetype kGroupLength = 256 * 1024;

}  // namespace

void ScriptRunner::execute()
{
    m_autoDdl = true;
    m_group.clear();
    m_groupLength = 0;
    m_groupContexts = 0;
    ScriptParser parser(m_script);
    for (;;) {
        std::optional<ScriptStatement> statement;
        try {
            statement = parser.next();
        } catch (const ScriptError&) {
            // The statements before an unclosed comment ran before it was met, and may fail first.
            flushGroup();
            throw;
        }
        if (!statement)
            break;
        if (joinsGroup(*statement)) {
            addToGroup(*statement);
            continue;
        }
        flushGroup();
        runStatement(*statement);
    }
    flushGroup();
}

void ScriptRunner::runStatement(const ScriptStatement& statement)
{
    qint64 rows = 0;
    try {
        switch (statement.kind) {
        case StatementKind::Data:
            rows = runData(statement, m_transaction);
            break;
        case StatementKind::Definition:
            runDefinition(statement);
            break;
        case StatementKind::Commit:
        case StatementKind::CommitRetaining:
        case StatementKind::Rollback:
        case StatementKind::RollbackRetaining:
            if (!m_holdCommits)
                endTransactions(statement.kind);
            break;
        case StatementKind::SetTerm:
            break;
        case StatementKind::SetDialect:
            changeDialect(statement);
            break;
        case StatementKind::RunnerSetting:
            applySetting(statement);
            break;
        case StatementKind::Other:
            throw ScriptError::unsupportedStatement(statement);
        case StatementKind::Invalid:
            throw ScriptError::unknownStatement(statement);
        }
    } catch (const ScriptError&) {
        throw;
    } catch (const DbError& e) {
        if (statement.kind == StatementKind::Data && ScriptStatementError::stopsInFlight(e))
            throw ScriptStatementError::inFlight(e, statement, statement);
        throw ScriptStatementError(e, statement);
    } catch (const AppError& e) {
        throw ScriptStatementError(e.text(), statement);
    }
    if (afterStatement)
        afterStatement(statement, rows);
}

bool ScriptRunner::joinsGroup(const ScriptStatement& statement) const
{
    // Inside a block these names are the block's own context variables, and the clock stands still for the whole
    // block; sent alone, each statement reads its own moment.
    static const QRegularExpression aloneOnly(
        QStringLiteral("\\b(ROW_COUNT|SQLCODE|GDSCODE|SQLSTATE|CURRENT_TIMESTAMP|CURRENT_TIME|CURRENT_DATE|"
                       "LOCALTIMESTAMP|LOCALTIME)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return m_delivery == Delivery::Grouped && !m_countRows && statement.kind == StatementKind::Data
           && m_connection.sqlDialect() == 3 && runsAtOnce(statement) && !aloneOnly.match(statement.text).hasMatch();
}

void ScriptRunner::addToGroup(const ScriptStatement& statement)
{
    const int contexts = contextsOf(statement);
    if (!m_group.empty()
        && (m_groupLength + statement.text.size() > kGroupLength || m_groupContexts + contexts > kGroupContexts))
        flushGroup();
    m_group.push_back(statement);
    m_groupLength += statement.text.size();
    m_groupContexts += contexts;
}

void ScriptRunner::flushGroup()
{
    if (m_group.empty())
        return;
    std::vector<ScriptStatement> group;
    group.swap(m_group);
    m_groupLength = 0;
    m_groupContexts = 0;
    runGroup(group);
}

void ScriptRunner::runGroup(const std::vector<ScriptStatement>& group)
{
    if (group.size() == 1) {
        runStatement(group.front());
        return;
    }
    QString block = QStringLiteral("EXECUTE BLOCK AS\r\nBEGIN\r\n");
    for (const ScriptStatement& statement : group) {
        // The line end keeps the terminator out of a "--" comment that the statement may end with.
        block += statement.text;
        block += QStringLiteral("\r\n;\r\n");
    }
    block += QStringLiteral("END");
    try {
        if (!m_transaction.active())
            m_transaction.start();
        m_connection.executeImmediate(m_transaction, block);
    } catch (const DbError& e) {
        // Cut off or cancelled, the block was refused by nobody: running its statements again would blame the first.
        if (ScriptStatementError::stopsInFlight(e))
            throw ScriptStatementError::inFlight(e, group.front(), group.back());
        // The refused block has undone itself. Past a limit of the server's, smaller blocks may still pass.
        if (e.sqlState().startsWith(QLatin1StringView("54")) && group.size() > 1) {
            const auto middle = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
            runGroup({group.begin(), middle});
            runGroup({middle, group.end()});
            return;
        }
        for (const ScriptStatement& statement : group)
            runStatement(statement);
        return;
    }
    if (afterStatement) {
        for (const ScriptStatement& statement : group)
            afterStatement(statement, -1);
    }
}

qint64 ScriptRunner::runData(const ScriptStatement& statement, Transaction& transaction)
{
    if (!transaction.active())
        transaction.start();
    if (!m_countRows && runsAtOnce(statement)) {
        m_connection.executeImmediate(transaction, statement.text);
        return -1;
    }
    Statement sql(m_connection, transaction);
    sql.setParamCheck(!isExecuteBlock(statement));
    sql.setSql(statement.text);
    sql.prepare();
    // Parameter markers are recognised, but the runner binds nothing to them: they go to the server as NULL.
    sql.execute();
    qint64 rows = 0;
    if (!sql.isQuery())
        rows = m_countRows ? sql.rowsAffected() : -1;
    sql.close();
    return rows;
}

void ScriptRunner::runDefinition(const ScriptStatement& statement)
{
    if (!m_autoDdl || m_holdCommits) {
        if (!m_transaction.active())
            m_transaction.start();
        m_connection.executeImmediate(m_transaction, statement.text);
        return;
    }
    if (!m_definitionTransaction)
        m_definitionTransaction = std::make_unique<Transaction>(m_connection, Transaction::EndAction::Rollback);
    m_definitionTransaction->start();
    try {
        m_connection.executeImmediate(*m_definitionTransaction, statement.text);
        m_definitionTransaction->commit();
    } catch (...) {
        // The statement's own failure is the one to report; a failed rollback leaves the handle to the destructor.
        try {
            if (m_definitionTransaction->active())
                m_definitionTransaction->rollback();
        } catch (...) {
        }
        throw;
    }
}

void ScriptRunner::endTransactions(StatementKind kind)
{
    for (Transaction* transaction : {&m_transaction, m_definitionTransaction.get()}) {
        if (!transaction || !transaction->active())
            continue;
        switch (kind) {
        case StatementKind::Commit:
            transaction->commit();
            break;
        case StatementKind::CommitRetaining:
            transaction->commitRetaining();
            break;
        case StatementKind::Rollback:
            transaction->rollback();
            break;
        case StatementKind::RollbackRetaining:
            transaction->rollbackRetaining();
            break;
        default:
            break;
        }
    }
}

void ScriptRunner::changeDialect(const ScriptStatement& statement)
{
    bool isNumber = false;
    const int dialect = statement.words.value(3).toInt(&isNumber);
    // A client works in 1 or 3 (2 only flags the differences), never above the database's own: checked here, since
    // the connection has to be closed before the server can refuse it.
    const bool dialectThree = m_connection.databaseDialect() >= 3;
    if (!isNumber || (dialect != 1 && dialect != 3) || (dialect == 3 && !dialectThree))
        throw ScriptError::refusedDialect(statement, dialectThree ? QStringLiteral("1 или 3") : QStringLiteral("1"));
    if (dialect == m_connection.sqlDialect())
        return;
    m_connection.close();
    m_connection.setClientDialect(dialect);
    m_connection.open();
}

void ScriptRunner::applySetting(const ScriptStatement& statement)
{
    const QString setting = statement.words.value(1).toUpper();
    const QString value = statement.words.value(2).toUpper();
    if (setting == QStringLiteral("AUTODDL"))
        m_autoDdl = value != QStringLiteral("OFF");
    // STATISTICS, NAMES and SAVEPOINTS change nothing that this program's scripts rely on.
}
