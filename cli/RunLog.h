#pragma once

#include "cli/CommandLine.h"
#include "data/RunRecord.h"

#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

// The command line's side of the run record: hands a finished run's JSON result to it, and reads it back
// (`selvara-update-cli log`).

// Records result (a JSON result of the command line or a fleet office's, with its "exit"); a record that cannot be
// written is a warning on err, never a failure of the run.
void recordRun(const RunRecord& record, const QJsonObject& result, QTextStream& err);

// `log [--last N] [--json]`: the last N runs (default 20), oldest first, one readable line each; --json prints
// the recorded lines as they are.
int runLogCommand(const LogOptions& options, QTextStream& out, QTextStream& err);
