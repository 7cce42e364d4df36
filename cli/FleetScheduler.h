#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// One office's work: a run of the command line in a process of its own.
struct OfficeTask
{
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
};

struct OfficeRun
{
    bool started = false;
    // Stopped by a second interrupt while it ran.
    bool interrupted = false;
    // The exit status, or -1 when the process crashed or could not be started.
    int exitCode = -1;
    QString startError;
    QByteArray out;
    QByteArray err;
    double seconds = 0;
};

// The exit status of an office process whose fleet ended before the process could start its program.
inline constexpr int kOfficeOrphaned = 125;

// Runs office tasks, at most `jobs` at once, each in its own process and process group so that a Ctrl-C at the
// terminal reaches only this process. Each process gets SIGTERM when this process ends, however it ends; the
// office treats that as a second interrupt. (The system sends it when the thread that started the process ends:
// this function returns only after every task it started has ended.) interrupts() is polled: from 1 on no more tasks
// start and the running ones finish; from 2 on the running ones get SIGINT, which makes them roll back what they have
// not committed and report. finished(index, run) is called on this thread as each task ends. Returns one run per task,
// in list order; tasks never started have started == false.
std::vector<OfficeRun> runOfficeTasks(const std::vector<OfficeTask>& tasks, int jobs,
                                      const std::function<void(std::size_t, const OfficeRun&)>& finished,
                                      const std::function<int()>& interrupts);
