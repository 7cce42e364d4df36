#pragma once

#include "update/ScriptRunner.h"

#include <QString>

#include <functional>

class Prompt;
class TDM;

// The folders where report templates are looked for, in native form: the current one first, then the program's.
struct TemplateFolders
{
    QString currentFolder;
    QString programFolder;
};

// The current folder and QCoreApplication::applicationDirPath() of this process. The current folder is empty when
// the system cannot name it (removed meanwhile); an empty folder is passed over.
TemplateFolders templateFoldersOfThisRun();

// The folder with the separator appended unless it already ends with one (a root folder), then the file name.
QString templateCandidate(const QString& folder, const QString& fileName);

// Stores one template file byte for byte into REPORTS.DESCR under reportId, through IBSQL in IBT; never commits.
// Only a regular file, or a link to one, counts as found; anything else of that name is passed over.
// Throws AppError: "липсва файлът " + fileName when it is in neither folder (the database untouched), the file and
// the system's text when it cannot be opened, and the database's text when the write is refused.
// While the file is read it holds a shared lock (flock): a program that holds an exclusive lock on it makes this
// fail at once. Programs that write without locking are not barred; Linux has no mandatory share modes.
// Grouped, a file that fits one parameter goes to the server with the statement, in one round trip.
void LoadReportTemplate(TDM& dm, const QString& reportId, const QString& fileName, const TemplateFolders& folders,
                        Delivery delivery = Delivery::Grouped);

// The sections of the update script, each closed by a COMMIT.
inline constexpr int kUpdateSections = 5;

// What a run of the update came to, for a front end that offers details beside the message.
struct UpdateOutcome
{
    bool succeeded = false;
    // The failure's message as shown after "НЕУСПЕШНО изпълнение" and CR; empty after success.
    QString message;
    // Where in the script the failing statement (or unclosed comment) begins, and its text; 0 and empty when the
    // failure came from outside the script (the templates, the connection).
    int failedLine = 0;
    QString failedStatement;
    // The script's lines that were with the server when the connection broke or the run was cancelled (failedLine is
    // 0 then: no statement is known to have failed); 0 otherwise.
    int firstLineInFlight = 0;
    int lastLineInFlight = 0;
    // The connection to the server broke (the failure was not the server's answer).
    bool connectionLost = false;
    // How many of the script's COMMIT statements were carried out: the sections up to the last of them stay applied
    // whatever failed later (5 once the whole update script has run).
    int committedSections = 0;
    // Another transaction held an uncommitted change of the rows (no-wait: the update failed at once).
    bool lockConflict = false;
    // The connection broke while the last COMMIT tried was under way, so the server may have carried it out: that of
    // section committedSections + 1, or, once all five are in, the one that stores the templates.
    bool commitOutcomeUnknown = false;
};

// The "2026" update: runs the script in IBT (its COMMIT statements commit for good), stores the templates "AZ" and
// "BNB27", commits retaining, calls setAppliedMark and shows "Актуализацията премина УСПЕШНО". On any failure it
// rolls IBT back retaining when it is active and shows "НЕУСПЕШНО изпълнение", CR and the failure's message.
// Shows exactly one prompt.message(); nothing is thrown. Returns whether the update succeeded.
// Grouped (as the program runs it), the statements of each section go to the server together; one by one gives
// the same database and messages in more round trips.
bool runYearlyUpdate(TDM& dm, Prompt& prompt, const QString& script, const TemplateFolders& folders,
                     const std::function<void()>& setAppliedMark = {}, UpdateOutcome* outcome = nullptr,
                     Delivery delivery = Delivery::Grouped);

// The same with the built-in update script (aMemo) and this run's folders: what the menu command and the command
// line run.
bool runYearlyUpdate(TDM& dm, Prompt& prompt, const std::function<void()>& setAppliedMark = {},
                     UpdateOutcome* outcome = nullptr);
