#pragma once

#include <QStringList>
#include <QTextStream>

// One office of a fleet run, in the process the fleet started for it:
// `--fleet-office --database CONNSTR COMMAND [--backup FILE] [--connect-timeout SECONDS] [--exit-code=VALUE]
// [--await-start]`. Prints one OfficeResult as JSON on `out` and returns the command line's exit status. A backup whose
// name is taken gets the next free one (-2, -3 …). --await-start: once attached, it says the server's name of the file
// on `err` (kOfficeSaysPrefix, then {"site", "file"}) and works only after "run" on its input; "same LABEL" makes it a
// failure without work. SIGINT or SIGTERM cancels the statement running now: the work rolls back to its last commit
// and the result says what stayed committed.
int runFleetOffice(const QStringList& args, QTextStream& out, QTextStream& err);
