#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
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
    // Stopped because it ran longer than the time each task is given.
    bool timedOut = false;
    // The exit status, or -1 when the process crashed or could not be started.
    int exitCode = -1;
    QString startError;
    QByteArray out;
    // Its error output without the lines it said to the fleet (kOfficeSaysPrefix).
    QByteArray err;
    double seconds = 0;
};

// The exit status of an office process whose fleet ended before the process could start its program.
inline constexpr int kOfficeOrphaned = 125;

// A line that an office process says to its fleet on its error output starts so; the fleet answers on its input.
inline constexpr char kOfficeSaysPrefix[] = "selvara-fleet-office: ";

// What the fleet wants to know and to say while the tasks run; every member may be empty. Called on the thread that
// runs the tasks.
struct OfficeTaskHooks
{
    std::function<void(std::size_t)> started;
    std::function<void(std::size_t, const OfficeRun&)> finished;
    std::function<int()> interrupts;
    // A line of a task's own after kOfficeSaysPrefix; what it returns is written to the task's input. Without it the
    // tasks' input is empty.
    std::function<QByteArray(std::size_t, const QByteArray&)> said;
    // A task that runs longer is stopped as a second interrupt stops it, and kill()ed if it has not ended
    // kStopGraceSeconds later.
    std::optional<int> timeoutSeconds;
};

inline constexpr int kStopGraceSeconds = 30;

// Runs office tasks, at most `jobs` at once, each in its own process and process group so that a Ctrl-C at the
// terminal reaches only this process. Each process gets SIGTERM when this process ends, however it ends; the
// office treats that as a second interrupt. (The system sends it when the thread that started the process ends:
// this function returns only after every task it started has ended.) hooks.interrupts() is polled: from 1 on no more
// tasks start and the running ones finish; from 2 on the running ones get SIGINT, which makes them roll back what they
// have not committed and report. hooks.finished(index, run) is called on this thread as each task ends. Returns one run
// per task, in list order; tasks never started have started == false.
std::vector<OfficeRun> runOfficeTasks(const std::vector<OfficeTask>& tasks, int jobs, const OfficeTaskHooks& hooks);
