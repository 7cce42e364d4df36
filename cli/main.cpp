#include "cli/Cli.h"
#include "data/RegionalSettings.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RegionalSettings::applyProcessConventions();
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);
    return runCli(app.arguments().mid(1), out, err, isatty(STDIN_FILENO) ? &in : nullptr);
}
