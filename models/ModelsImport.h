#pragma once

#include "update/ScriptRunner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Prompt;
class TDM;

// The import of the standard models (N30Click): the models script through the script runner, then each model's
// contents from the contents list, on the data module's connection and transaction.

// What a run came to, for a front end that shows more than the message windows (the command line).
struct ModelsImportReport
{
    enum class Outcome
    {
        NotEmbedded,
        Declined,
        Succeeded,
        Failed
    };
    enum class Stage
    {
        None,
        Preparation,  // the caller's own step before any change (the copy kept with --keep-previous)
        Schema,       // the check that the tables and columns the import writes are there, before any change
        Script,
        Contents
    };

    Outcome outcome = Outcome::Failed;
    // Where a failed run stopped; the contents stage runs from the restart of IBT to the closing commit.
    Stage failedStage = Stage::None;
    // The text shown after "НЕУСПЕШНО изпълнение" and the carriage return.
    QString errorText;
    // For a script statement that failed: the line where it begins and its text (only its beginning for an
    // unknown or unsupported statement or an unclosed comment).
    int scriptLine = 0;
    QString statementText;
    // For a failed contents line: its 1-based number in the contents list.
    int contentsLine = 0;
    // The lines that were with the server when the connection broke or the run was cancelled: of the script in the
    // script stage, of the contents list in the contents stage. No line is named as failed then; 0 otherwise.
    int firstLineInFlight = 0;
    int lastLineInFlight = 0;
    // The connection to the server broke (the failure was not the server's answer).
    bool connectionLost = false;
    // Tables whose rows the script wrote and committed, in order; they stay written after a failure.
    QStringList committedTables;
    // Contents lines written in this run; after a failure they have been undone again.
    int contentsWritten = 0;
    // Another transaction held an uncommitted change of the rows (no-wait: the import failed at once).
    bool lockConflict = false;
    // The connection broke while the last COMMIT tried was under way, so the server may have carried it out: that of
    // the script section that wrote uncertainTables, or in the contents stage the one that stores the contents.
    bool commitOutcomeUnknown = false;
    QStringList uncertainTables;
    // What the database lacks for the import: a rerun fails the same way until it is there ("таблица X",
    // "колона X.Y", or the server's text for a table or column it did not know).
    QStringList mustFixFirst;
};

// The outcome as the run's JSON results and the record of runs name it: done, declined, not-embedded or failed.
inline QString outcomeName(ModelsImportReport::Outcome outcome)
{
    switch (outcome) {
    case ModelsImportReport::Outcome::Succeeded:
        return QStringLiteral("done");
    case ModelsImportReport::Outcome::Declined:
        return QStringLiteral("declined");
    case ModelsImportReport::Outcome::NotEmbedded:
        return QStringLiteral("not-embedded");
    case ModelsImportReport::Outcome::Failed:
        break;
    }
    return QStringLiteral("failed");
}

// One line of the contents list that names a model: the text before the first colon and the decoded value.
struct ContentsLine
{
    QString idText;
    QByteArray value;
};

// Reads one line of the contents list after trimming characters of code 32 or less at both ends. No value for a
// line without a colon or with the colon first. The value has one byte for each two characters after the colon;
// pairs are decoded until the first one that is not two hex digits, and the bytes from there on are zero.
std::optional<ContentsLine> parseContentsLine(const QString& line);

// The ID part as an integer: an optional sign and decimal digits within the range of an INTEGER column.
// Throws AppError "'<text>' не е цяло число" otherwise.
int parseModelId(const QString& idText);

// Run after the confirmation and before the first change; whatever it throws ends the import before it starts,
// reported like a failure of the import.
using BeforeImportChanges = std::function<void()>;

// Whether dm's database holds what the import writes: every table and column that the models script's statements
// name, up to where the script runner would stop, and those of the contents statement when a contents line would
// run it, each of a type that the value can be written to. One read of the system tables in dm.IBT, which must be
// active. Throws AppError naming each thing missing, and fills report.mustFixFirst.
void checkImportSchema(TDM& dm, const QString& modelsScript, const QStringList& contentsLines,
                       ModelsImportReport& report);

// Steps 1-9 of the import; between steps 4 and 5 checkImportSchema, so that an import that cannot finish does not
// start. Asks through the prompt and reports there; never throws for a failure of the import
// itself. On failure rolls dm.IBT back retaining when it is active; what the script committed stays. report, when
// given, receives the details. True on success.
// Grouped (as the program runs it), the statements of each script section and the contents lines go to the server
// in few requests; one by one gives the same database, messages and report in many more round trips.
bool importStandardModels(TDM& dm, Prompt& prompt, const QString& modelsScript, const QStringList& contentsLines,
                          ModelsImportReport* report = nullptr, Delivery delivery = Delivery::Grouped,
                          const BeforeImportChanges& beforeChanges = {});

// The same with the set that the program carries (mModels and mSad of the built-in form). A damaged built-in
// form is shown as an error box before anything is asked.
bool importCarriedStandardModels(TDM& dm, Prompt& prompt, ModelsImportReport* report = nullptr,
                                 const BeforeImportChanges& beforeChanges = {});

// Fills the report's failure fields from the error being handled; call it from a catch block only. An error of no
// known kind goes on to the caller.
void recordModelsImportFailure(ModelsImportReport& report);

// The import's script and contents stages in dm.IBT with the script's COMMIT statements held back: what the import
// would write stays uncommitted for the caller to read and undo (the dry run). Grouped, the statements and contents
// lines reach the server as the import sends them; a refused group runs again one by one and names its statement.
// Throws what the stages throw.
void runModelsImportHeld(TDM& dm, const QString& modelsScript, const QStringList& contentsLines,
                         ModelsImportReport& report, Delivery delivery = Delivery::OneByOne);
