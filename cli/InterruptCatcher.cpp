#include "cli/InterruptCatcher.h"

#include <atomic>
#include <ctime>

#include <pthread.h>

namespace {

std::atomic<bool> g_interrupted{false};

// Threads that do not block the signals (those the client library started before) land here.
extern "C" void onInterrupt(int)
{
    g_interrupted = true;
}

}  // namespace

InterruptCatcher::InterruptCatcher()
{
    g_interrupted = false;
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_signals, &m_previousMask);

    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_previousInterrupt);
    sigaction(SIGTERM, &action, &m_previousTerminate);
}

InterruptCatcher::~InterruptCatcher()
{
    // A signal still pending reaches onInterrupt here, not the previous disposition.
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    sigaction(SIGINT, &m_previousInterrupt, nullptr);
    sigaction(SIGTERM, &m_previousTerminate, nullptr);
}

bool InterruptCatcher::interrupted() const
{
    if (g_interrupted)
        return true;
    // Sent to a thread that blocks it, or to the process while every thread does: it waits here until taken.
    const timespec now = {0, 0};
    if (sigtimedwait(&m_signals, nullptr, &now) > 0)
        g_interrupted = true;
    return g_interrupted;
}
