/*
 * Applies start-up conventions, creates window and data module, shows the window even unconnected,
 * then runs the event loop.
 */
#include "app/SelvaraApplication.h"
#include "app/Startup.h"
#include "app/TMainF.h"

int main(int argc, char** argv)
{
    SelvaraApplication application(argc, argv);
    SelvaraApplication::applyStartupConventions();
    StartedApplication started = startUp(application.arguments().mid(1));
    started.mainForm->show();
    return application.exec();
}
