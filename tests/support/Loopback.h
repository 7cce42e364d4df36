#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>

// Small socket helpers for the test relays on 127.0.0.1.

sockaddr_in loopbackAddress(int port);
// Small packets must leave at once, as they would on a real link.
void setNoDelay(int socket);
// Sends every byte; false when the peer has gone.
bool sendAll(int socket, const char* bytes, std::size_t length);
// A listening socket on a port the system picks; throws std::runtime_error with the reason when it cannot.
int listenOnLoopback(int& port);
// A socket connected to 127.0.0.1:port, or -1.
int connectToLoopback(int port);
// Waits for the next client on the listener and connects it to 127.0.0.1:targetPort, both without delay; false once
// the listener has been shut down. A client whose target does not answer is closed and the next one awaited.
bool acceptRelayPair(int listener, int targetPort, int& client, int& server);
// The test server's port on 127.0.0.1 from SELVARA_TEST_SERVER ("127.0.0.1" or "127.0.0.1/3051"); none when the tests
// use a server on another host.
std::optional<int> loopbackServerPort();

// The frame of a test relay: listens on a loopback port of its own and, for each client, connects to
// 127.0.0.1:targetPort and runs relay(client, server) on a thread of its own. Destroyed, it stops accepting, shuts
// every socket down, joins every thread and closes every socket. Declare it as its owner's last member, so that the
// relays end before what they use goes.
class RelayConnections
{
public:
    RelayConnections(int targetPort, std::function<void(int client, int server)> relay);
    ~RelayConnections();
    RelayConnections(const RelayConnections&) = delete;
    RelayConnections& operator=(const RelayConnections&) = delete;

    int port() const { return m_port; }
    bool stopping() const { return m_stopping.load(); }

private:
    void acceptLoop();

    int m_targetPort;
    std::function<void(int, int)> m_relay;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::vector<int> m_sockets;
    std::thread m_acceptor;
};
