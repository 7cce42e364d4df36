#pragma once

#include <csignal>

// While it lives, SIGINT, SIGTERM and SIGHUP ask the running operation to stop instead of ending the process; a
// second one ends the process at once.
// The signals are blocked on the thread that creates it, and so in every thread the client library starts from there
// (the embedded engine's backup among them): a signal that breaks one of the engine's own waits left the engine
// spinning when the connection closed. One at a time, created and polled on the thread that runs the operation.
class InterruptCatcher
{
public:
    enum class Second
    {
        EndsProcess,
        Counts
    };
    explicit InterruptCatcher(Second second = Second::EndsProcess);
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // Whether a stop came since construction, to this thread or another.
    bool interrupted() const;

private:
    sigset_t m_signals = {};
    sigset_t m_previousMask = {};
    struct sigaction m_previousInterrupt = {};
    struct sigaction m_previousTerminate = {};
    struct sigaction m_previousHangup = {};
};
