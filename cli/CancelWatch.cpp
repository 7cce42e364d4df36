#include "cli/CancelWatch.h"

#include "cli/InterruptCatcher.h"
#include "data/Connection.h"

#include <chrono>

CancelWatch::CancelWatch(Connection& connection, const InterruptCatcher& catcher)
    : m_thread([this, &connection, &catcher] {
          std::unique_lock lock(m_mutex);
          while (!m_stop) {
              if (catcher.interrupted())
                  connection.cancelOperation();
              m_wake.wait_for(lock, std::chrono::milliseconds(50));
          }
      })
{}

CancelWatch::~CancelWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}
