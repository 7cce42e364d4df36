#include "update/ScriptRunner.h"

#include "data/Statement.h"
#include "update/ScriptError.h"

ScriptStatementError::ScriptStatementError(const DbError& cause, const ScriptStatement& statement)
    : DbError(cause.text(), cause.iscCode(), cause.sqlState(), cause.gdsCodes()), m_line(statement.line),
      m_statementText(statement.text)
{
}

ScriptStatementError::ScriptStatementError(const QString& message, const ScriptStatement& statement)
    : DbError(message), m_line(statement.line), m_statementText(statement.text)
{
}

ScriptRunner::ScriptRunner(Connection& connection, Transaction& transaction)
    : m_connection(connection), m_transaction(transaction)
{
}

ScriptRunner::~ScriptRunner() = default;

void ScriptRunner::execute()
{
    m_autoDdl = true;
    ScriptParser parser(m_script);
    while (std::optional<ScriptStatement> statement = parser.next()) {
        qint64 rows = 0;
        try {
            switch (statement->kind) {
            case StatementKind::Data:
                runData(*statement, m_transaction, true, rows);
                break;
            case StatementKind::Definition:
                if (m_autoDdl && !m_holdCommits) {
                    if (!m_definitionTransaction)
                        m_definitionTransaction = std::make_unique<Transaction>(m_connection, Transaction::EndAction::Rollback);
                    m_definitionTransaction->start();
                    try {
                        runData(*statement, *m_definitionTransaction, false, rows);
                        m_definitionTransaction->commit();
                    } catch (...) {
                        try {
                            if (m_definitionTransaction->active())
                                m_definitionTransaction->rollback();
                        } catch (...) {
                        }
                        throw;
                    }
                } else {
                    runData(*statement, m_transaction, false, rows);
                }
                break;
            case StatementKind::Commit:
            case StatementKind::CommitRetaining:
            case StatementKind::Rollback:
            case StatementKind::RollbackRetaining:
                if (!m_holdCommits)
                    endTransactions(statement->kind);
                break;
            case StatementKind::SetTerm:
                break;
            case StatementKind::SetDialect: {
                const int dialect = statement->words.value(3).toInt();
                if (dialect != m_connection.sqlDialect()) {
                    m_connection.close();
                    m_connection.setClientDialect(dialect);
                    m_connection.open();
                }
                break;
            }
            case StatementKind::RunnerSetting:
                applySetting(*statement);
                break;
            case StatementKind::Other:
                throw ScriptError::unsupportedStatement(*statement);
            case StatementKind::Invalid:
                throw ScriptError::unknownStatement(*statement);
            }
        } catch (const ScriptError&) {
            throw;
        } catch (const DbError& e) {
            throw ScriptStatementError(e, *statement);
        } catch (const AppError& e) {
            throw ScriptStatementError(e.text(), *statement);
        }
        if (afterStatement)
            afterStatement(*statement, rows);
    }
}

void ScriptRunner::runData(const ScriptStatement& statement, Transaction& transaction, bool paramCheck, qint64& rows)
{
    if (!transaction.active())
        transaction.start();
    Statement sql(m_connection, transaction);
    sql.setParamCheck(paramCheck);
    sql.setSql(statement.text);
    sql.prepare();
    // Parameter markers are recognised, but the runner binds nothing to them: they go to the server as NULL.
    sql.execute();
    rows = sql.isQuery() ? 0 : sql.rowsAffected();
    sql.close();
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

void ScriptRunner::applySetting(const ScriptStatement& statement)
{
    const QString setting = statement.words.value(1).toUpper();
    const QString value = statement.words.value(2).toUpper();
    if (setting == QStringLiteral("AUTODDL"))
        m_autoDdl = value != QStringLiteral("OFF");
    // STATISTICS, NAMES and SAVEPOINTS change nothing that this program's scripts rely on.
}
