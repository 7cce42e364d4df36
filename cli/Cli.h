#pragma once

#include <QStringList>
#include <QTextStream>

// Exit statuses of the command line.
enum CliExit : int
{
    kExitDone = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoConnection = 3,
};

// The command line: `selvara-update-cli [--database CONNSTR] COMMAND`. args excludes the program name.
// in is the terminal's input for questions, or nullptr when there is no terminal.
// program: the binary that runs each office of a fleet (default: this one).
int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in, const QString& program = {});
