#pragma once

#include "cli/CommandLine.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

// `selvara-update-cli fleet LIST COMMAND [OPTIONS]`: one command on every database of a list, several at once.
// program: the command line's own binary, which runs each office in a process of its
// own (so that every office has its own connection, password, signal handling and failure). Returns the exit
// status: 0 when every office succeeded, 1 when any failed or was not reached, 2 for a usage error.
int runFleet(const FleetOptions& options, QTextStream& out, QTextStream& err, const QString& program);
