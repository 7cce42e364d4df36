#pragma once

#include <QString>
#include <QStringList>

class TDM;
struct ModelsImportReport;
struct UpdateOutcome;

// What the person who supports the office needs after a failed update or import, beside the operation's own
// message: where in the script it failed, what stayed committed, and whether another program holds the rows.
QString updateFailureDetails(TDM& dm, const UpdateOutcome& outcome);
QString importFailureDetails(TDM& dm, const ModelsImportReport& report);

// The advice after an import that a rerun repeats: what the database must hold first.
QString mustFixFirstText(const QStringList& mustFixFirst);

// A statement on one line, cut to 160 characters.
QString shortenedStatement(const QString& statement);

// Other connections to the database now, from the monitoring tables; -1 when they cannot be read.
int otherConnectionCount(TDM& dm);
