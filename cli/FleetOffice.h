#pragma once

#include <QStringList>
#include <QTextStream>

// One office of a fleet run, in the process the fleet started for it:
// `--fleet-office --database CONNSTR COMMAND [--backup FILE] [--connect-timeout SECONDS] [--exit-code=VALUE]`.
// Prints one OfficeResult as JSON on `out` and returns the command line's exit status. SIGINT or SIGTERM cancels the
// statement running now: the work rolls back to its last commit and the result says what stayed committed.
int runFleetOffice(const QStringList& args, QTextStream& out, QTextStream& err);
