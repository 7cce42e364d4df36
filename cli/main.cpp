#include "cli/Cli.h"
#include "data/RegionalSettings.h"

#include <QCoreApplication>

#include <ibase.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RegionalSettings::applyProcessConventions();
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    const int exitStatus = runCli(app.arguments().mid(1), out, err, isatty(STDIN_FILENO) ? &in : nullptr);
    out.flush();
    err.flush();
    // The embedded engine's own threads (a cancelled backup's among them) end here, not while the process tears
    // down the globals they use.
    fb_shutdown(10000, fb_shutrsn_app_stopped);
    return exitStatus;
}
