#pragma once

#include "update/ScriptParser.h"
#include "update/YearlyUpdate.h"

#include <QString>

#include <vector>

class TDM;

// One statement of the update script as a dry run saw it.
struct DryRunStep
{
    int line = 0;
    QString kind;     // "data", "commit", "definition", ...
    qint64 rows = 0;  // rows the statement would change; 0 for the others
};

struct DryRunResult
{
    bool wouldSucceed = false;
    std::vector<DryRunStep> steps;
    // The first failure: where in the script (0 outside it, for the templates) and why.
    int failedLine = 0;
    QString failedStatement;
    QString failure;
};

// Runs the update script and writes the two report templates in one transaction of its own in which the script's
// COMMIT statements are held back, then rolls it all back: the database stays exactly as it was and no lock is kept.
// Failures are part of the result; only a failure to start or undo the transaction is thrown.
DryRunResult dryRunYearlyUpdate(TDM& dm, const QString& script, const TemplateFolders& folders);

QString statementKindName(StatementKind kind);
