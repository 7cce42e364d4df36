#pragma once

#include <QJsonObject>
#include <QString>
#include <QTextStream>

struct BackupResult;
struct DatabaseStatus;
struct DryRunResult;
struct ModelsImportPreview;
struct ModelsImportReport;
struct RestoreScriptResult;
struct UpdateOutcome;

// The command line's JSON results (--json): one object per run, on one line of stdout. Every field name the
// command line writes is set here; the README lists them. Each object has "command", "outcome", "exit",
// "database" and, once connected, "connectSeconds" and "seconds" (added by the dispatcher). Field names and
// outcome words follow the fleet's office results.

namespace JsonReport {

QJsonObject status(const DatabaseStatus& status);
QJsonObject update(const UpdateOutcome& outcome, const QString& message, int otherConnections);
QJsonObject updateDryRun(const DryRunResult& result);
QJsonObject importModels(const ModelsImportReport& report, const QString& message, int otherConnections,
                         const RestoreScriptResult* keptPrevious);
QJsonObject importDryRun(const ModelsImportPreview& preview);
QJsonObject backup(bool succeeded, const QString& file, qint64 bytes, const QString& message);
// A written backup: its file and bytes, and "way" and "wayReason" (the codes of data/DatabaseBackup.h).
QJsonObject backup(const BackupResult& result, const QString& message);
// A run that ended before its command could start: a usage error or no connection.
QJsonObject notStarted(const QString& command, const QString& outcome, const QString& message);
// A result of update, import-models or backup whose run Ctrl-C or SIGTERM stopped: "outcome" becomes
// "interrupted"; the exit status stays 1.
void markInterrupted(QJsonObject& result);

// The number every printed object carries as "schemaVersion": fields added keep it, a field whose meaning changes
// raises it.
inline constexpr int kSchemaVersion = 1;

// The object as it is printed: with "schemaVersion" and "toolVersion", and the CR LF of its "message" and
// "failedStatement" texts as LF (the database's own values stay as they are).
QJsonObject stamped(const QJsonObject& object);

// The object on one line, stamped.
void print(QTextStream& out, const QJsonObject& object);

}  // namespace JsonReport
