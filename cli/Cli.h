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
int runCli(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in);
