#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 that stands for a link that goes silent: it passes bytes both ways until it has passed
// `bytesBeforeSilence` of them (over every connection, both directions together) or goSilent() is called, then passes
// nothing more and keeps every socket open, as a VPN whose far side has gone does: no answer, no reset.
class SilentLink
{
public:
    // -1: silent only once goSilent() is called.
    SilentLink(int targetPort, long bytesBeforeSilence = -1);
    ~SilentLink();
    SilentLink(const SilentLink&) = delete;
    SilentLink& operator=(const SilentLink&) = delete;

    int port() const { return m_port; }
    void goSilent() { m_silent = true; }
    bool silent() const { return m_silent.load(); }
    long bytesPassed() const { return m_passed.load(); }

private:
    void acceptLoop();
    void relay(int client, int server);
    // How many of `length` bytes may still pass.
    long allowance(long length);

    int m_targetPort;
    long m_limit;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_silent{false};
    std::atomic<long> m_passed{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::vector<int> m_sockets;
};
