#pragma once

#include <QByteArray>
#include <QList>

#include <vector>

// A process of this machine as /proc shows it; the environment only where this user may read it.
struct RunningProcess
{
    QByteArray commandLine;  // the arguments, each ended by a NUL
    QByteArray environment;
};

// The processes whose command line holds every one of `texts`; a shell (a wrapper script on its way to the program it
// runs) is not among them. A process that has ended but is not yet reaped has an
// empty command line and is not among them.
std::vector<RunningProcess> processesNaming(const QList<QByteArray>& texts);
