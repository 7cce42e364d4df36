#include "cli/InterruptCatcher.h"

#include <atomic>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_secondEndsProcess{true};

// A second stop ends the process at once: the server rolls back what the run has not committed when its connection
// goes, and a child process ends with the tool.
void secondStop(int signal)
{
    if (g_secondEndsProcess)
        ::_exit(128 + signal);
}

// Threads that do not block the signals (those the client library started before) land here.
extern "C" void onInterrupt(int signal)
{
    if (g_interrupted.exchange(true))
        secondStop(signal);
}

}  // namespace

InterruptCatcher::InterruptCatcher(Second second)
{
    g_interrupted = false;
    g_secondEndsProcess = second == Second::EndsProcess;
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    // A dropped ssh session stops the run the same way.
    sigaddset(&m_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_signals, &m_previousMask);

    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previousInterrupt);
    sigaction(SIGTERM, &action, &m_previousTerminate);
    sigaction(SIGHUP, &action, &m_previousHangup);
}

InterruptCatcher::~InterruptCatcher()
{
    // A signal still pending reaches onInterrupt here, not the previous disposition.
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    sigaction(SIGINT, &m_previousInterrupt, nullptr);
    sigaction(SIGTERM, &m_previousTerminate, nullptr);
    sigaction(SIGHUP, &m_previousHangup, nullptr);
}

bool InterruptCatcher::interrupted() const
{
    // Sent to a thread that blocks it, or to the process while every thread does: it waits here until taken.
    const timespec now = {0, 0};
    for (int signal; (signal = sigtimedwait(&m_signals, nullptr, &now)) > 0;) {
        if (g_interrupted.exchange(true))
            secondStop(signal);
    }
    return g_interrupted;
}
