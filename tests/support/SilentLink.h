#pragma once

#include "support/Loopback.h"

#include <atomic>
#include <mutex>

// A TCP relay on 127.0.0.1 that stands for a link that goes silent: it passes bytes both ways until it has passed
// `bytesBeforeSilence` of them (over every connection, both directions together) or goSilent() is called, then passes
// nothing more and keeps every socket open, as a VPN whose far side has gone does: no answer, no reset.
class SilentLink
{
public:
    // -1: silent only once goSilent() is called.
    SilentLink(int targetPort, long bytesBeforeSilence = -1);

    int port() const { return m_connections.port(); }
    void goSilent() { m_silent = true; }
    bool silent() const { return m_silent.load(); }
    long bytesPassed() const { return m_passed.load(); }

private:
    void relay(int client, int server);
    // How many of `length` bytes may still pass.
    long allowance(long length);

    long m_limit;
    std::atomic<bool> m_silent{false};
    std::atomic<long> m_passed{0};
    std::mutex m_mutex;
    // Last: its relays end before the members they use.
    RelayConnections m_connections;
};
