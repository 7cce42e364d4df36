/*
 * Socket helpers for the loopback relays, plus RelayConnections. listenOnLoopback binds port 0 and
 * reports the port the system chose. acceptRelayPair pairs each accepted client with a new
 * connection to the target through connectToLoopback. RelayConnections runs these on an acceptor
 * thread and records both descriptors before starting a relay thread for each pair. Its destructor
 * ends the acceptor first, then shuts down, joins and closes what the relays use.
 */
#include "support/Loopback.h"

#include <QString>
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick one at bind time.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setNoDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int socket, const char* bytes, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return rather than a SIGPIPE that would
        // end the test process.
        const ssize_t written = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        // A return of zero also counts as failure, so the loop cannot spin without progress.
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

int listenOnLoopback(int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // The conditions short-circuit, so errno still belongs to the first call that failed.
    // getsockname is needed to learn the port the system picked.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before close, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1: " + reason);
    }
    port = ntohs(address.sin_port);
    return listener;
}

int connectToLoopback(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopbackAddress(port);
    if (socket >= 0 && ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return socket;
    if (socket >= 0)
        ::close(socket);
    return -1;
}

bool acceptRelayPair(int listener, int targetPort, int& client, int& server)
{
    for (;;) {
        client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An interrupted call, or a client that gave up before being accepted, is retried; any
            // other error ends the loop, including the one after the listener is shut down.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return false;
        }
        server = connectToLoopback(targetPort);
        if (server >= 0)
            break;
        ::close(client);
    }
    setNoDelay(client);
    setNoDelay(server);
    return true;
}

std::optional<int> loopbackServerPort()
{
    const QString server = qEnvironmentVariable("SELVARA_TEST_SERVER", QStringLiteral("127.0.0.1"));
    const QString host = server.section(QLatin1Char('/'), 0, 0);
    if (host != QStringLiteral("127.0.0.1") && host != QStringLiteral("localhost"))
        return std::nullopt;
    return server.contains(QLatin1Char('/')) ? server.section(QLatin1Char('/'), 1).toInt() : 3050;
}

RelayConnections::RelayConnections(int targetPort, std::function<void(int client, int server)> relay)
    : m_targetPort(targetPort), m_relay(std::move(relay))
{
    m_listener = listenOnLoopback(m_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

RelayConnections::~RelayConnections()
{
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    std::lock_guard lock(m_mutex);
    // Shutting down under the lock, before the joins, wakes relays blocked on their sockets;
    // closing waits until no relay can still use a descriptor.
    for (int socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
    for (std::thread& relay : m_relays)
        relay.join();
    for (int socket : m_sockets)
        ::close(socket);
}

void RelayConnections::acceptLoop()
{
    int client = -1;
    int server = -1;
    while (!m_stopping && acceptRelayPair(m_listener, m_targetPort, client, server)) {
        std::lock_guard lock(m_mutex);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        // Captures the descriptors by value, since the loop variables are overwritten on the next
        // accept.
        m_relays.emplace_back([this, client, server] { m_relay(client, server); });
    }
}
