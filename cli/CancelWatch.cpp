#include "cli/CancelWatch.h"

#include "cli/InterruptCatcher.h"
#include "data/Connection.h"

#include <chrono>
#include <optional>

namespace {

// How long the server has to end the cancelled statement before the connection is dropped.
constexpr std::chrono::milliseconds kCancelGrace{1000};

}  // namespace

CancelWatch::CancelWatch(Connection& connection, const InterruptCatcher& catcher)
    : m_thread([this, &connection, &catcher] {
          std::unique_lock lock(m_mutex);
          std::optional<std::chrono::steady_clock::time_point> stoppedAt;
          bool cut = false;
          while (!m_stop) {
              if (catcher.interrupted()) {
                  const auto now = std::chrono::steady_clock::now();
                  if (!stoppedAt) {
                      stoppedAt = now;
                      connection.requestStop();
                  } else if (!cut && now - *stoppedAt >= kCancelGrace) {
                      // The cancel did not end the wait (a slow or silent link): the connection goes.
                      cut = true;
                      connection.cutLink();
                  }
              }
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
