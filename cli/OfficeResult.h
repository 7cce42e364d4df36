#pragma once

#include <QJsonObject>
#include <QString>

// What one office's run came to: the line of the fleet's JSON and report, and a row of its table.
// The child process prints it as one JSON object; the fleet adds the label and the wall time.
struct OfficeResult
{
    enum class Outcome
    {
        Done,
        Failed,
        NoConnection,
        Interrupted,
        NotStarted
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

    bool succeeded() const { return outcome == Outcome::Done; }

    QJsonObject toJson() const;
    // Unknown or missing fields keep their defaults.
    static OfficeResult fromJson(const QJsonObject& object);
};

QString outcomeName(OfficeResult::Outcome outcome);
