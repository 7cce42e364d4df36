/*
 * Tries the yearly update without keeping it. The script runs in a fresh transaction with its
 * commits held and its rows counted, the two report templates are loaded in the same transaction,
 * and everything is rolled back. Each executed statement becomes a step labelled by
 * statementKindName. The first error is sorted into the result by its type.
 */
#include "update/DryRun.h"

#include "data/TDM.h"
#include "update/ScriptError.h"
#include "update/ScriptRunner.h"

QString statementKindName(StatementKind kind)
{
    switch (kind) {
    case StatementKind::Data:
        return QStringLiteral("data");
    case StatementKind::Commit:
        return QStringLiteral("commit");
    case StatementKind::CommitRetaining:
        return QStringLiteral("commit retaining");
    case StatementKind::Rollback:
        return QStringLiteral("rollback");
    case StatementKind::RollbackRetaining:
        return QStringLiteral("rollback retaining");
    case StatementKind::SetTerm:
        return QStringLiteral("set term");
    case StatementKind::SetDialect:
        return QStringLiteral("set dialect");
    case StatementKind::RunnerSetting:
        return QStringLiteral("setting");
    case StatementKind::Definition:
        return QStringLiteral("definition");
    case StatementKind::Other:
        return QStringLiteral("other");
    case StatementKind::Invalid:
        return QStringLiteral("invalid");
    }
    // Reached only for a value outside the enumeration.
    return QString();
}

DryRunResult dryRunYearlyUpdate(TDM& dm, const QString& script, const TemplateFolders& folders)
{
    DryRunResult result;
    // The shared transaction carries the whole run; it is ended by a full rollback, which lets go of every lock.
    if (dm.IBT.active())
        dm.IBT.rollback();
    dm.IBT.start();
    try {
        ScriptRunner runner(dm.IBD, dm.IBT);
        runner.setScript(script);
        runner.setHoldCommits(true);
        runner.setCountRows(true);
        // Called after each statement that runs; a negative row count is stored as 0.
        runner.afterStatement = [&result](const ScriptStatement& statement, qint64 rows) {
            result.steps.push_back({statement.line, statementKindName(statement.kind), rows < 0 ? 0 : rows});
        };
        runner.execute();
        // The templates load only after the whole script has succeeded, in the same transaction,
        // so they are rolled back with it.
        LoadReportTemplate(dm, QStringLiteral("AZ"), QStringLiteral("AZ.fr3"), folders);
        LoadReportTemplate(dm, QStringLiteral("BNB27"), QStringLiteral("BNB27.fr3"), folders);
        result.wouldSucceed = true;
    } catch (const ScriptStatementError& e) {
        result.failure = e.text();
        result.failedLine = e.line();
        result.failedStatement = e.statementText();
    } catch (const ScriptError& e) {
        result.failure = e.text();
        result.failedLine = e.line();
        result.failedStatement = e.statementStart();
    } catch (const std::exception& e) {
        result.failure = QString::fromUtf8(e.what());
    }
    if (dm.IBT.active())
        dm.IBT.rollback();
    return result;
}
