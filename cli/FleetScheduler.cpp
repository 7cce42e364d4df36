#include "cli/FleetScheduler.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <memory>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

struct RunningTask
{
    std::size_t index = 0;
    std::unique_ptr<QProcess> process;
    QElapsedTimer clock;
    // Error output not yet split into lines.
    QByteArray pendingErr;
    // Since the task was told to stop for its time; invalid before.
    QElapsedTimer stopping;
};

void signalTask(RunningTask& task, int signal)
{
    const qint64 pid = task.process->processId();
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), signal);
    // A task that waits for the fleet's answer hears the end of its input instead.
    task.process->closeWriteChannel();
}

}  // namespace

std::vector<OfficeRun> runOfficeTasks(const std::vector<OfficeTask>& tasks, int jobs, const OfficeTaskHooks& hooks)
{
    const auto interrupts = [&hooks] { return hooks.interrupts ? hooks.interrupts() : 0; };
    const auto& finished = hooks.finished;
    std::vector<OfficeRun> runs(tasks.size());
    std::vector<std::unique_ptr<RunningTask>> running;
    std::size_t next = 0;
    bool forwarded = false;
    const pid_t fleet = getpid();
    QEventLoop loop;

    auto settle = [&] {
        if (running.empty() && (next >= tasks.size() || interrupts() >= 1))
            loop.quit();
    };
    std::function<void()> startMore;
    // Whole lines of the task's error output: those said to the fleet get their answer, the rest are kept.
    auto takeErr = [&](RunningTask* task, bool all) {
        OfficeRun& run = runs[task->index];
        task->pendingErr += task->process->readAllStandardError();
        qsizetype end = 0;
        while ((end = task->pendingErr.indexOf('\n')) >= 0 || (all && !task->pendingErr.isEmpty())) {
            const QByteArray line = end >= 0 ? task->pendingErr.left(end + 1) : task->pendingErr;
            task->pendingErr.remove(0, line.size());
            if (hooks.said && line.startsWith(kOfficeSaysPrefix)) {
                const QByteArray answer =
                    hooks.said(task->index, line.mid(qsizetype(sizeof kOfficeSaysPrefix) - 1).trimmed());
                if (!answer.isEmpty() && !task->stopping.isValid())
                    task->process->write(answer);
            } else {
                run.err += line;
            }
        }
    };
    auto complete = [&](RunningTask* task, int exitCode, QProcess::ExitStatus exitStatus) {
        OfficeRun& run = runs[task->index];
        takeErr(task, true);
        run.seconds = static_cast<double>(task->clock.nsecsElapsed()) / 1e9;
        run.exitCode = exitStatus == QProcess::NormalExit ? exitCode : -1;
        run.out = task->process->readAllStandardOutput();
        run.interrupted = forwarded;
        const std::size_t index = task->index;
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (it->get() == task) {
                // The process object sends this very signal: let the event loop delete it afterwards.
                it->get()->process.release()->deleteLater();
                running.erase(it);
                break;
            }
        }
        if (finished)
            finished(index, runs[index]);
        startMore();
        settle();
    };
    startMore = [&] {
        while (running.size() < static_cast<std::size_t>(std::max(jobs, 1)) && next < tasks.size()
               && interrupts() == 0) {
            const std::size_t index = next++;
            const OfficeTask& task = tasks[index];
            auto entry = std::make_unique<RunningTask>();
            entry->index = index;
            entry->process = std::make_unique<QProcess>();
            QProcess* process = entry->process.get();
            process->setProgram(task.program);
            process->setArguments(task.arguments);
            process->setProcessEnvironment(task.environment);
            if (!hooks.said)
                process->setStandardInputFile(QProcess::nullDevice());
            // In the child before exec: a group of its own keeps the terminal's Ctrl-C away, and the death signal
            // (kept over exec) stops the office as a second Ctrl-C does when this process ends for any reason, also
            // by SIGKILL. A parent gone before the signal was set up is seen by getppid(): nothing has started yet.
            process->setChildProcessModifier([fleet] {
                setpgid(0, 0);
                if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != fleet)
                    _exit(kOfficeOrphaned);
            });
            RunningTask* raw = entry.get();
            QObject::connect(process, &QProcess::readyReadStandardError, &loop, [&, raw] { takeErr(raw, false); });
            QObject::connect(process, &QProcess::finished, &loop,
                             [&, raw](int exitCode, QProcess::ExitStatus status) { complete(raw, exitCode, status); });
            QObject::connect(process, &QProcess::errorOccurred, &loop, [&, raw](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return;
                OfficeRun& run = runs[raw->index];
                run.startError = raw->process->errorString();
                complete(raw, -1, QProcess::CrashExit);
            });
            runs[index].started = true;
            entry->clock.start();
            running.push_back(std::move(entry));
            process->start();
            if (hooks.started)
                hooks.started(index);
        }
    };

    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        const int count = interrupts();
        if (count >= 2 && !forwarded) {
            forwarded = true;
            for (const auto& task : running)
                signalTask(*task, SIGINT);
        }
        if (hooks.timeoutSeconds) {
            for (const auto& task : running) {
                if (!task->stopping.isValid() && task->clock.elapsed() > qint64(*hooks.timeoutSeconds) * 1000) {
                    runs[task->index].timedOut = true;
                    task->stopping.start();
                    signalTask(*task, SIGINT);
                } else if (task->stopping.isValid() && task->stopping.elapsed() > kStopGraceSeconds * 1000) {
                    task->process->kill();
                }
            }
        }
        settle();
    });
    watch.start();
    startMore();
    QTimer::singleShot(0, &loop, settle);
    loop.exec();
    return runs;
}
