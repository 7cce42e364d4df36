#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 that stands for a slow office link: every chunk it passes on waits half the set round
// trip time, and it counts the round trips that the client had to wait for.
//
// How round trips are counted: a round trip is one turn of the conversation, that is client bytes followed by
// server bytes. The relay notes when it has read anything from the client, and counts one round trip when it then
// reads the first bytes from the server; further server bytes before the client writes again belong to the same
// turn. Packets that the client library sends without waiting for their answer (deferred frees and closes) travel
// inside the next turn and add nothing, which is what the link costs as well.
//
// Lives on threads of its own: one that accepts, and per relayed connection one reader and one writer per
// direction. Stopped and joined by the destructor.
class LatencyProxy
{
public:
    LatencyProxy(int targetPort, std::chrono::microseconds roundTrip);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    // The port on 127.0.0.1 that clients connect to instead of the target's.
    int port() const { return m_port; }
    // Round trips so far, over every connection relayed.
    long roundTrips() const { return m_roundTrips.load(); }
    long connections() const { return m_connections.load(); }
    // Bytes relayed so far, over every connection: what the client read from the server, and what it sent.
    long bytesFromServer() const { return m_bytesFromServer.load(); }
    long bytesToServer() const { return m_bytesToServer.load(); }

private:
    struct Link;

    void acceptLoop();

    int m_targetPort;
    std::chrono::microseconds m_halfTrip;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<long> m_roundTrips{0};
    std::atomic<long> m_connections{0};
    std::atomic<long> m_bytesFromServer{0};
    std::atomic<long> m_bytesToServer{0};
    std::thread m_acceptor;
    std::mutex m_linksMutex;
    std::vector<std::unique_ptr<Link>> m_links;
};
