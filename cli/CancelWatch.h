#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class Connection;
class InterruptCatcher;

// While it lives, an interrupt stops the work on the connection: no further request leaves, the statement that runs
// is cancelled, and when that has not ended the wait within a second the connection is dropped, so that the work
// rolls back through its own error path (during the login as well). End it before the connection closes. Its thread starts with the interrupt blocked, as
// on the thread that created the catcher, and takes it from there.
class CancelWatch
{
public:
    CancelWatch(Connection& connection, const InterruptCatcher& catcher);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
