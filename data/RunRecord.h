#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The record of every run: one JSON line per operation appended to runs.jsonl in the tool's state folder, so that
// whoever supports an office can read afterwards what happened. Several processes append at once (a fleet's
// offices); each line goes in one write, and the move to runs.jsonl.1 at kRotateBytes happens under a lock on the
// folder. Writing a record never throws: a failure comes back as a text for the caller to show or not.
class RunRecord
{
public:
    enum class Program
    {
        Window,
        Cli
    };
    static constexpr int kSchemaVersion = 1;
    static constexpr qint64 kRotateBytes = 1024 * 1024;

    // Starts the clock of one run.
    explicit RunRecord(Program program);

    // The file this program records into, from SELVARA_RUN_LOG: "0" turns the record off, "1" (and for the command
    // line, unset or empty) means the default path, anything else names the file. Empty when off.
    static QString pathFor(Program program);
    // ${XDG_STATE_HOME:-$HOME/.local/state}/selvara-update/runs.jsonl
    static QString defaultPath();

    // Appends result (the run's own fields: command, database, outcome, exit, message and its failure details) with
    // the fields every line has, to pathFor(program). Returns empty on success or when the record is off, else the
    // reason it could not be written.
    [[nodiscard]] QString write(const QJsonObject& result, const QString& dbUser) const;
    // The same into path; the folder is created owner-only when missing.
    [[nodiscard]] QString writeTo(const QString& path, const QJsonObject& result, const QString& dbUser) const;

    // The line as written: the common fields first, then result's. Passwords are never among result's fields.
    QJsonObject line(const QJsonObject& result, const QString& dbUser) const;

private:
    Program m_program;
    QDateTime m_start;
    qint64 m_startMs;
};
