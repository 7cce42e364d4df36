/*
 * Relays clients on a loopback port to the target port while delaying each direction by half the
 * round trip. For each accepted pair, a Link owns two Pipes. Each Pipe has a reader thread that
 * stamps chunks with their release time and a writer thread that sleeps until then before sending.
 * The reader callbacks share atomic counters; the client side sets the Link's clientWrote flag and
 * the server side clears it to count turns. The destructor stops the acceptor before clearing the
 * links, and each Link's destructor joins its four threads.
 */
#include "support/LatencyProxy.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of a relayed connection: the reader stamps each chunk with the time it may leave, the writer
// holds it until then, so that a chunk that follows closely is not delayed twice.
class Pipe
{
public:
    // With a 40 ms round trip the delay is 20 ms: a chunk read at t=0 leaves at t=20, and one read
    // at t=5 leaves at t=25.
    Pipe(int from, int to, std::chrono::microseconds delay) : m_from(from), m_to(to), m_delay(delay) {}

    template <typename OnChunk>
    void start(OnChunk onChunk)
    {
        // Both threads capture this, so a Pipe must stay where it is after start; it lives inside
        // a heap-allocated Link.
        m_reader = std::thread([this, onChunk] { readLoop(onChunk); });
        m_writer = std::thread([this] { writeLoop(); });
    }

    void join()
    {
        if (m_reader.joinable())
            m_reader.join();
        if (m_writer.joinable())
            m_writer.join();
    }

private:
    struct Chunk
    {
        Clock::time_point due;
        std::string bytes;
    };

    template <typename OnChunk>
    void readLoop(OnChunk onChunk)
    {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(m_from, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero (the peer closed) or any error other than EINTR ends reading.
            if (got <= 0)
                break;
            // Called when the bytes are read, so the counters move half a trip before the bytes
            // reach the other side.
            onChunk(static_cast<long>(got));
            std::lock_guard lock(m_mutex);
            m_chunks.push_back({Clock::now() + m_delay, std::string(buffer, static_cast<size_t>(got))});
            m_ready.notify_one();
        }
        // Set under the lock so that the writer's wait predicate sees it; chunks still queued
        // leave before the writer stops.
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_one();
    }

    void writeLoop()
    {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return m_closed || !m_chunks.empty(); });
                // With the predicate above, an empty queue here means the reader has closed.
                if (m_chunks.empty())
                    break;
                chunk = std::move(m_chunks.front());
                m_chunks.pop_front();
            }
            // Sleeps outside the lock so the reader keeps queuing chunks meanwhile.
            std::this_thread::sleep_until(chunk.due);
            if (!sendAll(m_to, chunk.bytes.data(), chunk.bytes.size()))
                break;
        }
        ::shutdown(m_to, SHUT_WR);
    }

    int m_from;
    int m_to;
    std::chrono::microseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Chunk> m_chunks;
    bool m_closed = false;
    std::thread m_reader;
    std::thread m_writer;
};

}  // namespace

struct LatencyProxy::Link
{
    Link(int clientSocket, int serverSocket, std::chrono::microseconds halfTrip)
        : client(clientSocket), server(serverSocket), toServer(client, server, halfTrip),
          toClient(server, client, halfTrip)
    {}
    // Shutting both sockets down makes the blocked recv calls return, so every reader closes its
    // Pipe and every writer ends. The sockets are closed only after the joins, so no thread uses a
    // descriptor number that has been reused.
    ~Link()
    {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        toServer.join();
        toClient.join();
        ::close(client);
        ::close(server);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int client;
    int server;
    // Written by the toServer reader and read by the toClient reader, which run on different
    // threads.
    std::atomic<bool> clientWrote{false};
    Pipe toServer;
    Pipe toClient;
};

LatencyProxy::LatencyProxy(int targetPort, std::chrono::microseconds roundTrip)
    : m_targetPort(targetPort), m_halfTrip(roundTrip / 2)
{
    m_listener = listenOnLoopback(m_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LatencyProxy::~LatencyProxy()
{
    // Shutting the listener down makes acceptRelayPair return false; the flag covers a loop that
    // is between accepts.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    std::lock_guard lock(m_linksMutex);
    m_links.clear();
}

void LatencyProxy::acceptLoop()
{
    int client = -1;
    int server = -1;
    while (!m_stopping && acceptRelayPair(m_listener, m_targetPort, client, server)) {
        ++m_connections;
        auto link = std::make_unique<Link>(client, server, m_halfTrip);
        Link* relayed = link.get();
        // The raw pointer stays valid because m_links owns the Link until the destructor, which
        // joins these threads first.
        relayed->toServer.start([this, relayed](long bytes) {
            relayed->clientWrote = true;
            m_bytesToServer += bytes;
        });
        relayed->toClient.start([this, relayed](long bytes) {
            // If the client writes and the server then answers in three chunks, only the first
            // chunk finds the flag set, so the turn counts once.
            if (relayed->clientWrote.exchange(false))
                ++m_roundTrips;
            m_bytesFromServer += bytes;
        });
        std::lock_guard lock(m_linksMutex);
        m_links.push_back(std::move(link));
    }
}
