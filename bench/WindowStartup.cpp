// Time from the program's start to its window shown, and peak memory, for one database.
// Usage: WindowStartup DATABASE   (run with QT_QPA_PLATFORM=offscreen where there is no display)
// bench/window-startup.sh runs it on the demo database, embedded and over the server.

#include "app/SelvaraApplication.h"
#include "app/Startup.h"
#include "app/TMainF.h"

#include <QElapsedTimer>
#include <QTest>

#include <sys/resource.h>

#include <cstdio>

int main(int argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    SelvaraApplication application(argc, argv);
    SelvaraApplication::applyStartupConventions();
    StartedApplication started = startUp(application.arguments().mid(1));
    started.mainForm->show();
    if (!QTest::qWaitForWindowExposed(started.mainForm.get()))
        return 1;
    const qint64 shownMs = sinceStart.elapsed();
    QElapsedTimer waiting;
    waiting.start();
    while (started.mainForm->bFirst && waiting.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 activatedMs = sinceStart.elapsed();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("shown %lld ms, first activation done %lld ms, peak memory %.1f MB, caption: %s\n",
                static_cast<long long>(shownMs), static_cast<long long>(activatedMs), usage.ru_maxrss / 1024.0,
                started.mainForm->windowTitle().toUtf8().constData());
    return 0;
}
