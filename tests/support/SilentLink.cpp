#include "support/SilentLink.h"

#include "support/Loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

SilentLink::SilentLink(int targetPort, long bytesBeforeSilence)
    : m_limit(bytesBeforeSilence), m_connections(targetPort, [this](int client, int server) { relay(client, server); })
{}

long SilentLink::allowance(long length)
{
    std::lock_guard lock(m_mutex);
    if (m_silent)
        return 0;
    long allowed = length;
    if (m_limit >= 0)
        allowed = std::max(0L, std::min(length, m_limit - m_passed.load()));
    m_passed += allowed;
    if (m_limit >= 0 && m_passed >= m_limit)
        m_silent = true;
    return allowed;
}

void SilentLink::relay(int client, int server)
{
    char buffer[65536];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!m_connections.stopping()) {
        if (::poll(ends, 2, 200) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool gone = false;
        for (int side = 0; side < 2 && !gone; ++side) {
            if (ends[side].revents == 0)
                continue;
            const ssize_t got = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                gone = true;
                break;
            }
            // Once silent, what comes is read and dropped: nothing answers, nothing resets.
            const long allowed = allowance(got);
            if (allowed > 0 && !sendAll(ends[1 - side].fd, buffer, static_cast<size_t>(allowed)))
                gone = true;
        }
        if (gone)
            break;
    }
    // A client that gives up ends the server's side too, so that the server rolls back at once (a real server learns
    // it later, from its own keepalive).
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
}
