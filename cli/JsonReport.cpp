/*
 * Builds the JSON object that the command line prints for each command's result: status, update
 * and its dry run, model import and its dry run, backup, and commands that never started. Each
 * builder copies a result struct into fixed keys and turns values that are unknown or could not be
 * read into JSON null rather than 0, "" or an empty list, using textOrNull, countOrNull and
 * linesInFlight. Every builder sets command, outcome and exit, and markInterrupted can rewrite
 * outcome afterwards. print sends the object through stamped, which turns CRLF into LF in message
 * and failedStatement and adds schemaVersion and toolVersion, then writes it as one compact line.
 */
#include "cli/JsonReport.h"

#include "cli/FailureDetails.h"
#include "data/DatabaseBackup.h"
#include "data/Version.h"
#include "models/ModelsImport.h"
#include "models/ModelsImportPreview.h"
#include "models/ModelsRestoreScript.h"
#include "update/DatabaseStatus.h"
#include "update/DryRun.h"
#include "update/YearlyUpdate.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// An empty text becomes null, so a missing message or error reads as absent rather than as "".
QJsonValue textOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// A negative count means the count is not known: -1 gives null, while 0 stays a real 0.
QJsonValue countOrNull(int count)
{
    return count < 0 ? QJsonValue() : QJsonValue(count);
}

// {first, last}, with `of` when given, or null when no lines were in flight.
QJsonValue linesInFlight(int first, int last, const QString& of = QString())
{
    // Only `first` decides whether anything was in flight; `last` is not checked. For example,
    // first 12, last 15 and of "script" give {"first":12,"last":15,"of":"script"}, and first 0
    // gives null.
    if (first <= 0)
        return QJsonValue();
    QJsonObject lines{{QStringLiteral("first"), first}, {QStringLiteral("last"), last}};
    if (!of.isEmpty())
        lines.insert(QStringLiteral("of"), of);
    return lines;
}

// Each model becomes {id, name}, in the order of the vector.
QJsonArray modelRefs(const std::vector<ModelRef>& models)
{
    QJsonArray array;
    for (const ModelRef& model : models)
        array.append(QJsonObject{{QStringLiteral("id"), model.id}, {QStringLiteral("name"), model.name}});
    return array;
}

// The state is mapped to its text here.
QString updateState(const DatabaseStatus& status)
{
    switch (status.updateState()) {
    case UpdateState::Applied:
        return QStringLiteral("applied");
    case UpdateState::AppliedInPart:
        return QStringLiteral("applied-in-part");
    case UpdateState::NotApplied:
        return QStringLiteral("not-applied");
    // Unknown breaks out to the shared return below, which also covers any value that no case
    // matches.
    case UpdateState::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// There is one object per section check, in the order of status.sections.
QJsonArray sections(const DatabaseStatus& status)
{
    QJsonArray array;
    for (const SectionCheck& section : status.sections) {
        QJsonArray unchecked;
        for (int line : section.unchecked)
            unchecked.append(line);
        // holds is null when the optional is empty. When the section has an error, examples and
        // unchecked are null instead of lists that may be partial. differingRows goes through
        // countOrNull whether or not there is an error.
        array.append(QJsonObject{
            {QStringLiteral("section"), section.section},
            {QStringLiteral("firstLine"), section.firstLine},
            {QStringLiteral("lastLine"), section.lastLine},
            {QStringLiteral("holds"), section.holds ? QJsonValue(*section.holds) : QJsonValue()},
            {QStringLiteral("differingRows"), countOrNull(section.differingRows)},
            {QStringLiteral("examples"),
             section.error.isEmpty() ? QJsonValue(QJsonArray::fromStringList(section.examples)) : QJsonValue()},
            {QStringLiteral("unchecked"), section.error.isEmpty() ? QJsonValue(unchecked) : QJsonValue()},
            {QStringLiteral("error"), textOrNull(section.error)},
        });
    }
    return array;
}

}  // namespace

namespace JsonReport {

QJsonObject status(const DatabaseStatus& status)
{
    // What could not be read is null, never "not stored", 0 or an empty list.
    const bool templatesKnown = status.templatesError.isEmpty();
    // When the templates could not be read, stored and bytes are null for every template. bytes is
    // given only for a stored template, so a template that is known to be absent has bytes null.
    QJsonArray templates;
    for (const ReportTemplateState& state : status.templates)
        templates.append(QJsonObject{
            {QStringLiteral("id"), state.id},
            {QStringLiteral("stored"), templatesKnown ? QJsonValue(state.stored) : QJsonValue()},
            {QStringLiteral("bytes"), templatesKnown && state.stored ? QJsonValue(state.bytes) : QJsonValue()}});
    QJsonArray tables;
    for (const TableComparison& table : status.models.tables) {
        // carried is always a number. missing, different and officeRows become null when comparing
        // this one table failed, and the other tables keep their counts.
        const bool known = table.error.isEmpty();
        tables.append(QJsonObject{{QStringLiteral("table"), table.table},
                                  {QStringLiteral("carried"), table.carriedRows},
                                  {QStringLiteral("missing"), known ? QJsonValue(table.missingRows) : QJsonValue()},
                                  {QStringLiteral("different"), known ? QJsonValue(table.differentRows) : QJsonValue()},
                                  {QStringLiteral("officeRows"), known ? QJsonValue(table.officeRows) : QJsonValue()},
                                  {QStringLiteral("error"), textOrNull(table.error)}});
    }
    QJsonArray stamps;
    for (const QString& stamp : status.versionStamps)
        stamps.append(stamp);
    // missing and completeWith are filled only for a partly applied update. In every other state
    // missing is an empty list and completeWith is null.
    const bool inPart = status.updateState() == UpdateState::AppliedInPart;
    const QStringList missing = inPart ? status.missingTemplates() : QStringList();
    // Status always reports outcome "done" and exit 0. Parts that could not be read show up as
    // their own error fields, not as a failed run.
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("status")},
        {QStringLiteral("outcome"), QStringLiteral("done")},
        {QStringLiteral("exit"), 0},
        {QStringLiteral("database"), status.database},
        {QStringLiteral("registration"), status.officeRead ? QJsonValue(status.registrationNumber) : QJsonValue()},
        {QStringLiteral("versionStamps"), status.versionError.isEmpty() ? QJsonValue(stamps) : QJsonValue()},
        {QStringLiteral("versionError"), textOrNull(status.versionError)},
        {QStringLiteral("update2026"), updateState(status)},
        {QStringLiteral("sections"), sections(status)},
        {QStringLiteral("sectionsError"), textOrNull(status.sectionsError)},
        {QStringLiteral("missing"), QJsonArray::fromStringList(missing)},
        {QStringLiteral("completeWith"), inPart ? QJsonValue(QStringLiteral("update")) : QJsonValue()},
        {QStringLiteral("templates"), templates},
        {QStringLiteral("templatesError"), textOrNull(status.templatesError)},
        {QStringLiteral("models"),
         QJsonObject{{QStringLiteral("tables"), tables},
                     {QStringLiteral("contentsDifferent"), status.models.contentsKnown
                                                               ? QJsonValue(modelRefs(status.models.differentContents))
                                                               : QJsonValue()},
                     {QStringLiteral("error"), textOrNull(status.modelsError)}}},
    };
}

QJsonObject update(const UpdateOutcome& outcome, const QString& message, int otherConnections)
{
    // failedLine is given only when it is positive. rerunSafe is always true here. sections is the
    // total kUpdateSections, shown next to committedSections.
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("update")},
        {QStringLiteral("outcome"), outcome.succeeded ? QStringLiteral("done") : QStringLiteral("failed")},
        {QStringLiteral("exit"), outcome.succeeded ? 0 : 1},
        {QStringLiteral("message"), message},
        {QStringLiteral("failedLine"), outcome.failedLine > 0 ? QJsonValue(outcome.failedLine) : QJsonValue()},
        {QStringLiteral("failedStatement"), textOrNull(outcome.failedStatement)},
        {QStringLiteral("linesInFlight"), linesInFlight(outcome.firstLineInFlight, outcome.lastLineInFlight)},
        {QStringLiteral("committedSections"), outcome.committedSections},
        {QStringLiteral("sections"), kUpdateSections},
        {QStringLiteral("commitOutcomeUnknown"), outcome.commitOutcomeUnknown},
        {QStringLiteral("rerunSafe"), true},
        {QStringLiteral("lockConflict"), outcome.lockConflict},
        {QStringLiteral("otherConnections"), countOrNull(otherConnections)},
    };
}

QJsonObject updateDryRun(const DryRunResult& result)
{
    // Each dry-run step is listed with its script line, its kind and its row count.
    QJsonArray steps;
    for (const DryRunStep& step : result.steps)
        steps.append(QJsonObject{{QStringLiteral("line"), step.line},
                                 {QStringLiteral("kind"), step.kind},
                                 {QStringLiteral("rows"), step.rows}});
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("update")},
        {QStringLiteral("dryRun"), true},
        {QStringLiteral("outcome"),
         result.wouldSucceed ? QStringLiteral("would-succeed") : QStringLiteral("would-fail")},
        {QStringLiteral("exit"), result.wouldSucceed ? 0 : 1},
        {QStringLiteral("steps"), steps},
        {QStringLiteral("failedLine"), result.failedLine > 0 ? QJsonValue(result.failedLine) : QJsonValue()},
        {QStringLiteral("failedStatement"), textOrNull(result.failedStatement)},
        {QStringLiteral("message"), textOrNull(result.failure)},
    };
}

QJsonObject importModels(const ModelsImportReport& report, const QString& message, int otherConnections,
                         const RestoreScriptResult* keptPrevious)
{
    // The outcome text comes from outcomeName. Exit is 0 only for Succeeded, and every other
    // outcome gives 1.
    const QString outcome = outcomeName(report.outcome);
    QJsonValue kept;
    // keepPrevious is an object only when a restore script was written with a path; otherwise it
    // stays null.
    if (keptPrevious && !keptPrevious->path.isEmpty())
        kept = QJsonObject{{QStringLiteral("file"), keptPrevious->path},
                           {QStringLiteral("bytes"), keptPrevious->bytes},
                           {QStringLiteral("rowsPutBack"), keptPrevious->rowsPutBack},
                           {QStringLiteral("rowsDeleted"), keptPrevious->rowsDeleted}};
    const bool succeeded = report.outcome == ModelsImportReport::Outcome::Succeeded;
    // Lines of the script, or of the contents list once the script has run.
    const QJsonValue inFlight =
        linesInFlight(report.firstLineInFlight, report.lastLineInFlight,
                      report.failedStage == ModelsImportReport::Stage::Contents ? QStringLiteral("contents")
                                                                                : QStringLiteral("script"));
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("import-models")},
        {QStringLiteral("outcome"), outcome},
        {QStringLiteral("exit"), succeeded ? 0 : 1},
        {QStringLiteral("message"), message},
        {QStringLiteral("failedLine"), report.scriptLine > 0 ? QJsonValue(report.scriptLine) : QJsonValue()},
        {QStringLiteral("failedStatement"), textOrNull(report.statementText)},
        {QStringLiteral("contentsLine"), report.contentsLine > 0 ? QJsonValue(report.contentsLine) : QJsonValue()},
        {QStringLiteral("linesInFlight"), inFlight},
        {QStringLiteral("committedTables"), QJsonArray::fromStringList(report.committedTables)},
        {QStringLiteral("commitOutcomeUnknown"), report.commitOutcomeUnknown},
        {QStringLiteral("uncertainTables"), QJsonArray::fromStringList(report.uncertainTables)},
        {QStringLiteral("rerunSafe"), true},
        {QStringLiteral("mustFixFirst"), QJsonArray::fromStringList(report.mustFixFirst)},
        {QStringLiteral("lockConflict"), report.lockConflict},
        {QStringLiteral("otherConnections"), countOrNull(otherConnections)},
        {QStringLiteral("keepPrevious"), kept},
    };
}

// The message, failed line, failed statement and lockConflict all come from preview.failure. They
// are null or false when nothing failed, as long as that report was left empty.
QJsonObject importDryRun(const ModelsImportPreview& preview)
{
    QJsonArray tables;
    for (const TablePreview& table : preview.tables)
        tables.append(QJsonObject{{QStringLiteral("table"), table.table},
                                  {QStringLiteral("insert"), table.insertedRows},
                                  {QStringLiteral("overwrite"), table.overwrittenRows},
                                  {QStringLiteral("officeRows"), table.officeRows}});
    const ModelsImportReport& failure = preview.failure;
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("import-models")},
        {QStringLiteral("dryRun"), true},
        {QStringLiteral("outcome"),
         preview.wouldSucceed ? QStringLiteral("would-succeed") : QStringLiteral("would-fail")},
        {QStringLiteral("exit"), preview.wouldSucceed ? 0 : 1},
        {QStringLiteral("tables"), tables},
        {QStringLiteral("contentsReplaced"), modelRefs(preview.replacedContents)},
        {QStringLiteral("message"), textOrNull(failure.errorText)},
        {QStringLiteral("failedLine"), failure.scriptLine > 0 ? QJsonValue(failure.scriptLine) : QJsonValue()},
        {QStringLiteral("failedStatement"), textOrNull(failure.statementText)},
        {QStringLiteral("lockConflict"), failure.lockConflict},
    };
}

QJsonObject backup(bool succeeded, const QString& file, qint64 bytes, const QString& message)
{
    // bytes is shown only when the backup succeeded and the size is not negative. For example, -1
    // gives null, and so does any size on a failure.
    return QJsonObject{
        {QStringLiteral("command"), QStringLiteral("backup")},
        {QStringLiteral("outcome"), succeeded ? QStringLiteral("done") : QStringLiteral("failed")},
        {QStringLiteral("exit"), succeeded ? 0 : 1},
        {QStringLiteral("file"), file},
        {QStringLiteral("bytes"), succeeded && bytes >= 0 ? QJsonValue(bytes) : QJsonValue()},
        {QStringLiteral("message"), message},
    };
}

QJsonObject backup(const BackupResult& result, const QString& message)
{
    // This overload always reports success, then adds the codes for the way the backup was taken
    // and why that way was chosen.
    QJsonObject object = backup(true, result.file, result.bytes, message);
    object.insert(QStringLiteral("way"), backupWayCode(result.way));
    object.insert(QStringLiteral("wayReason"), backupWayReasonCode(result.wayReason));
    return object;
}

QJsonObject notStarted(const QString& command, const QString& outcome, const QString& message)
{
    // Exit is 2 for the "usage" outcome and 3 for any other outcome of a command that never
    // started.
    return QJsonObject{{QStringLiteral("command"), command},
                       {QStringLiteral("outcome"), outcome},
                       {QStringLiteral("exit"), outcome == QLatin1String("usage") ? 2 : 3},
                       {QStringLiteral("message"), message}};
}

void markInterrupted(QJsonObject& result)
{
    // Only outcome changes. Exit and the other fields keep what the builder set.
    result.insert(QStringLiteral("outcome"), QStringLiteral("interrupted"));
}

namespace {

// The tool's own texts (messages, the script's statements) end their lines with LF, whatever the server or a
// script edited elsewhere sent; what the database holds is carried as it is.
QJsonValue withLineFeeds(const QJsonValue& value)
{
    // Arrays are handled element by element, so objects nested inside lists are normalized too.
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            array[i] = withLineFeeds(array.at(i));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Only keys named message or failedStatement, at any depth, are rewritten. Other strings,
        // such as database values or file names, pass through unchanged.
        const bool ownText = it.key() == QLatin1String("message") || it.key() == QLatin1String("failedStatement");
        // Only the pair "\r\n" is replaced, so "a\r\nb" becomes "a\nb" and a lone "\r" stays.
        if (ownText && it.value().isString() && it.value().toString().contains(QLatin1Char('\r')))
            it.value() = it.value().toString().replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        else if (it.value().isObject() || it.value().isArray())
            it.value() = withLineFeeds(it.value());
    }
    return object;
}

}  // namespace

QJsonObject stamped(const QJsonObject& object)
{
    // The stamp is added after normalizing, and it overwrites any schemaVersion or toolVersion key
    // that a builder may have set.
    QJsonObject result = withLineFeeds(object).toObject();
    result.insert(QStringLiteral("schemaVersion"), kSchemaVersion);
    result.insert(QStringLiteral("toolVersion"), FileVersionText());
    return result;
}

void print(QTextStream& out, const QJsonObject& object)
{
    // Compact output followed by Qt::endl gives one line per result and flushes it, so a reader
    // can take each result as a line.
    out << QString::fromUtf8(QJsonDocument(stamped(object)).toJson(QJsonDocument::Compact)) << Qt::endl;
}

}  // namespace JsonReport
