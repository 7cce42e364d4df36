#pragma once

#include <QJsonObject>
#include <QString>

// What one office's run came to: the line of the fleet's JSON and report, and a row of its table.
// The child process prints it as one JSON object; the fleet adds the label and the wall time. The object carries the
// single-database --json result of the command (JsonReport) with the fleet's own fields on top.
struct OfficeResult
{
    enum class Outcome
    {
        Done,
        Failed,
        NoConnection,
        Interrupted,
        NotStarted,
        // Stopped for running longer than --office-timeout; what it had not committed rolled back.
        TimedOut
    };

    QString label;
    QString database;
    QString command;
    Outcome outcome = Outcome::Failed;
    // The operation's own message ("Актуализацията премина УСПЕШНО", the failure text), one line per line.
    QString message;
    QString registration;
    QString stampBefore;
    QString stampAfter;
    // Where the backup before the work went; empty without one.
    QString backupFile;
    // A failed script statement: its line and text; 0 and empty otherwise.
    int failedLine = 0;
    QString failedStatement;
    // The update script's sections that stayed committed; -1 when the command has none.
    int committedSections = -1;
    bool lockConflict = false;
    double seconds = 0;
    double backupSeconds = 0;
    // The command's result as `--json` prints it for one database; empty when the command never ran.
    QJsonObject details;

    bool succeeded() const { return outcome == Outcome::Done; }
    // The office process's exit status for this outcome: 0 done, 3 no connection, 1 otherwise.
    int exitStatus() const;

    // "registration" is null when unknown; "exit" is the command's own (status --exit-code) or exitStatus().
    QJsonObject toJson() const;
    // Unknown or missing fields keep their defaults.
    static OfficeResult fromJson(const QJsonObject& object);
};

QString outcomeName(OfficeResult::Outcome outcome);
