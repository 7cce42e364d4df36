/*
 * Builds the JSON results that the window writes to the run record after each menu operation and
 * after a failed connection at start. Each operation's result starts from the same four fields:
 * command, outcome, exit code and the last text shown. A failure adds details the window never
 * shows. write adds the database and the run's login name and hands the result to the record,
 * ignoring whether it could be written.
 */
#include "app/WindowRunRecord.h"

#include "data/Connection.h"
#include "models/ModelsImport.h"
#include "update/YearlyUpdate.h"

#include <QJsonArray>

namespace WindowRunRecord {

namespace {

QJsonObject finished(const QString& command, bool succeeded, const QString& message)
{
    // Exit 0 for done and 1 for failed; the start without a connection uses 3, set in
    // noConnection.
    return QJsonObject{{QStringLiteral("command"), command},
                       {QStringLiteral("outcome"), succeeded ? QStringLiteral("done") : QStringLiteral("failed")},
                       {QStringLiteral("exit"), succeeded ? 0 : 1},
                       {QStringLiteral("message"), message}};
}

}  // namespace

QJsonObject update(bool succeeded, const UpdateOutcome& outcome, const QString& message)
{
    QJsonObject result = finished(QStringLiteral("update"), succeeded, message);
    // Only a failed update carries the details: the failing line and statement, the committed
    // sections beside kUpdateSections, and the lock and commit flags.
    if (!succeeded) {
        result.insert(QStringLiteral("failure"), outcome.message);
        result.insert(QStringLiteral("failedLine"), outcome.failedLine);
        result.insert(QStringLiteral("failedStatement"), outcome.failedStatement);
        result.insert(QStringLiteral("committedSections"), outcome.committedSections);
        result.insert(QStringLiteral("sections"), kUpdateSections);
        result.insert(QStringLiteral("lockConflict"), outcome.lockConflict);
        result.insert(QStringLiteral("commitOutcomeUnknown"), outcome.commitOutcomeUnknown);
    }
    return result;
}

QJsonObject importModels(const ModelsImportReport& report, const QString& message)
{
    const QString outcome = outcomeName(report.outcome);
    // The report's own outcome name replaces "done" or "failed"; only the name "failed" gives exit
    // 1, any other gives exit 0.
    QJsonObject result = finished(QStringLiteral("import-models"), outcome != QStringLiteral("failed"), message);
    result.insert(QStringLiteral("outcome"), outcome);
    if (outcome == QStringLiteral("failed")) {
        result.insert(QStringLiteral("failure"), report.errorText);
        result.insert(QStringLiteral("failedLine"), report.scriptLine);
        result.insert(QStringLiteral("failedStatement"), report.statementText);
        result.insert(QStringLiteral("contentsLine"), report.contentsLine);
        result.insert(QStringLiteral("committedTables"), QJsonArray::fromStringList(report.committedTables));
        result.insert(QStringLiteral("lockConflict"), report.lockConflict);
        result.insert(QStringLiteral("commitOutcomeUnknown"), report.commitOutcomeUnknown);
        result.insert(QStringLiteral("uncertainTables"), QJsonArray::fromStringList(report.uncertainTables));
    }
    return result;
}

QJsonObject exportModels(bool succeeded, const QString& formPath, const QString& message)
{
    QJsonObject result = finished(QStringLiteral("export-models"), succeeded, message);
    result.insert(QStringLiteral("file"), formPath);
    return result;
}

QJsonObject noConnection(const QString& reason)
{
    return QJsonObject{{QStringLiteral("command"), QStringLiteral("start")},
                       {QStringLiteral("outcome"), QStringLiteral("no-connection")},
                       {QStringLiteral("exit"), 3},
                       {QStringLiteral("message"), reason}};
}

// Taken by value, so the caller's object never gets the database field.
void write(const RunRecord& record, QJsonObject result, const QString& database)
{
    result.insert(QStringLiteral("database"), database);
    // Nothing is said when the record cannot be written: the window's texts are those of its operations only.
    static_cast<void>(record.write(result, Credentials::fromEnvironment().user));
}

}  // namespace WindowRunRecord
