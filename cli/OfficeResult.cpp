/*
 * Converts one office's result between the struct and the JSON object the fleet prints, and maps
 * each outcome to its word and its exit status. toJson starts from the command's own details and
 * lays the fleet's fields on top, so a name in both gets the fleet's value. fromJson reads the
 * same names back and keeps the whole object as details. One table serves both directions, so an
 * outcome word added there is written and read alike.
 */
#include "cli/OfficeResult.h"

#include <array>
#include <utility>

namespace {

// Six entries, one for each Outcome; a value missing here would print as an empty "outcome".
const std::array<std::pair<OfficeResult::Outcome, const char*>, 6> kOutcomeNames{{
    {OfficeResult::Outcome::Done, "done"},
    {OfficeResult::Outcome::Failed, "failed"},
    {OfficeResult::Outcome::NoConnection, "no-connection"},
    {OfficeResult::Outcome::Interrupted, "interrupted"},
    {OfficeResult::Outcome::NotStarted, "not-started"},
    {OfficeResult::Outcome::TimedOut, "timed-out"},
}};

}  // namespace

QString outcomeName(OfficeResult::Outcome outcome)
{
    for (const auto& [value, name] : kOutcomeNames) {
        if (value == outcome)
            return QString::fromLatin1(name);
    }
    // Reached only for a value not in the table: the empty string.
    return {};
}

int OfficeResult::exitStatus() const
{
    switch (outcome) {
    case Outcome::Done:
        return 0;
    case Outcome::NoConnection:
        return 3;
    // Failed, Interrupted, NotStarted and TimedOut all give 1.
    default:
        return 1;
    }
}

QJsonObject OfficeResult::toJson() const
{
    // Starting from details keeps the command's own fields, its "exit" among them.
    QJsonObject object = details;
    const QJsonObject own{
        {QStringLiteral("label"), label},
        {QStringLiteral("database"), database},
        {QStringLiteral("command"), command},
        {QStringLiteral("outcome"), outcomeName(outcome)},
        {QStringLiteral("message"), message},
        {QStringLiteral("registration"), registration.isEmpty() ? QJsonValue() : QJsonValue(registration)},
        {QStringLiteral("stampBefore"), stampBefore},
        {QStringLiteral("stampAfter"), stampAfter},
        {QStringLiteral("seconds"), seconds},
    };
    // insert replaces: a "message" or "seconds" already in details gives way to this struct's
    // value.
    for (auto it = own.begin(); it != own.end(); ++it)
        object.insert(it.key(), it.value());
    // backupSeconds is written only with a backup file, so it is never a 0 standing alone.
    if (!backupFile.isEmpty()) {
        object.insert(QStringLiteral("backupFile"), backupFile);
        object.insert(QStringLiteral("backupSeconds"), backupSeconds);
    }
    // failedLine 0 means no failed statement, and both fields stay out.
    if (failedLine > 0) {
        object.insert(QStringLiteral("failedLine"), failedLine);
        object.insert(QStringLiteral("failedStatement"), failedStatement);
    }
    // A command's own exit (status --exit-code) stays, unless the office did not end as done.
    if (!object.contains(QStringLiteral("exit")) || !succeeded())
        object.insert(QStringLiteral("exit"), exitStatus());
    // At -1 this struct writes nothing, though details may still carry its own field.
    if (committedSections >= 0)
        object.insert(QStringLiteral("committedSections"), committedSections);
    // Written when true, or when details already had it, so a true from details becomes this
    // struct's false rather than staying.
    if (lockConflict || object.contains(QStringLiteral("lockConflict")))
        object.insert(QStringLiteral("lockConflict"), lockConflict);
    return object;
}

OfficeResult OfficeResult::fromJson(const QJsonObject& object)
{
    OfficeResult result;
    result.details = object;
    result.label = object.value(QStringLiteral("label")).toString();
    result.database = object.value(QStringLiteral("database")).toString();
    result.command = object.value(QStringLiteral("command")).toString();
    const QString outcome = object.value(QStringLiteral("outcome")).toString();
    // A word not in the table leaves the default, Failed.
    for (const auto& [value, name] : kOutcomeNames) {
        if (outcome == QLatin1String(name))
            result.outcome = value;
    }
    result.message = object.value(QStringLiteral("message")).toString();
    result.registration = object.value(QStringLiteral("registration")).toString();
    result.stampBefore = object.value(QStringLiteral("stampBefore")).toString();
    result.stampAfter = object.value(QStringLiteral("stampAfter")).toString();
    result.backupFile = object.value(QStringLiteral("backupFile")).toString();
    // A missing number reads as 0.
    result.backupSeconds = object.value(QStringLiteral("backupSeconds")).toDouble();
    result.failedLine = object.value(QStringLiteral("failedLine")).toInt();
    result.failedStatement = object.value(QStringLiteral("failedStatement")).toString();
    // The default -1 matches toJson leaving the field out when there are no sections.
    result.committedSections = object.value(QStringLiteral("committedSections")).toInt(-1);
    result.lockConflict = object.value(QStringLiteral("lockConflict")).toBool();
    result.seconds = object.value(QStringLiteral("seconds")).toDouble();
    return result;
}
