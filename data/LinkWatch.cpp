/*
 * Runs a background thread that wakes every 100 ms, checks the TCP socket a server connection
 * opened, and shuts that socket down when the server stays silent past the I/O timeout. arm()
 * records the inodes of the sockets already open and starts the thread. settle(), cut() or the
 * thread itself then picks the first descriptor whose socket is new, connected and TCP.
 * enterCall() and leaveCall() count the calls in flight and keep the start of the outermost one,
 * which the thread compares with the kernel's TCP_INFO times. All state sits under m_mutex, which
 * the thread holds except while it waits; disarm() stops and joins it.
 */
#include "data/LinkWatch.h"

#include "data/AppError.h"
#include "data/CountedWord.h"
#include "data/DatabaseLocation.h"
#include "data/DbError.h"

#include <QDir>

#include <algorithm>
#include <chrono>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Monotonic milliseconds, so a change to the wall clock moves neither call starts nor the silence
// check.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The socket's inode behind a descriptor ("socket:[12345]"), 0 when the descriptor is no socket.
std::uint64_t socketInode(int fd)
{
    // readlink does not end the text with a zero, so its returned length bounds the string, and
    // one byte of the buffer is held back.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return 0;
    const std::string text(target, static_cast<size_t>(length));
    if (text.rfind("socket:[", 0) != 0)
        return 0;
    // Skips the eight characters of the prefix; strtoull stops at the closing bracket.
    return std::strtoull(text.c_str() + 8, nullptr, 10);
}

template <typename Visit>
void eachDescriptor(Visit visit)
{
    // Descriptors are the numeric names under /proc/self/fd, visited in ascending order, so the
    // lowest-numbered new socket is the one picked.
    const QStringList names = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    std::vector<int> descriptors;
    for (const QString& name : names) {
        bool isNumber = false;
        const int fd = name.toInt(&isNumber);
        if (isNumber)
            descriptors.push_back(fd);
    }
    std::sort(descriptors.begin(), descriptors.end());
    for (const int fd : descriptors)
        visit(fd);
}

// Only a stream socket with an IPv4 or IPv6 peer counts: getpeername fails on an unconnected
// socket, and a local Unix socket has another family.
bool isConnectedTcp(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

}  // namespace

LinkWatch::~LinkWatch()
{
    disarm();
}

void LinkWatch::arm(const QString& server, int ioTimeoutSeconds)
{
    // Joins the thread of any earlier arm() before taking the lock, since disarm() takes the lock
    // itself.
    disarm();
    std::lock_guard lock(m_mutex);
    m_server = server;
    // Seconds of zero or less count as one: 0 gives 1000 ms, 30 gives 30000 ms.
    m_ioTimeoutMs = std::max(1, ioTimeoutSeconds) * 1000;
    m_socketsBefore.clear();
    // Every socket open now, whatever its owner, is excluded from the search for the connection's
    // socket.
    eachDescriptor([this](int fd) {
        if (const std::uint64_t inode = socketInode(fd))
            m_socketsBefore.insert(inode);
    });
    m_socket = -1;
    m_socketInode = 0;
    m_calls = 0;
    m_cut = false;
    m_silenceText.clear();
    DbError::noteSilentLink({});
    // m_stopping is reset before the thread starts, and the thread must take this lock before it
    // reads it.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void LinkWatch::disarm()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            return;
        m_stopping = true;
    }
    // The lock is let go before join(): the thread holds m_mutex whenever it is awake, so joining
    // under it would never end.
    m_wake.notify_one();
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_socket = -1;
    m_socketInode = 0;
}

void LinkWatch::settle()
{
    std::lock_guard lock(m_mutex);
    // Pins the socket on the login's own thread; once one is held, findSocket() only checks that
    // it is still the same socket.
    if (m_thread.joinable())
        findSocket();
}

void LinkWatch::enterCall()
{
    std::lock_guard lock(m_mutex);
    // Nested calls share the outermost call's start: only the step from zero records the time.
    if (m_calls++ == 0)
        m_callStartedMs = nowMs();
}

void LinkWatch::leaveCall()
{
    std::lock_guard lock(m_mutex);
    // The guard keeps an unmatched leaveCall() from driving the count below zero.
    if (m_calls > 0)
        --m_calls;
}

void LinkWatch::cut() noexcept
{
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable())
        return;
    // The search runs here too, because the thread may not have found the socket yet during the
    // login; m_cut then stops the thread from checking or cutting again.
    findSocket();
    m_cut = true;
    shutDownLocked();
}

QString LinkWatch::silenceText() const
{
    std::lock_guard lock(m_mutex);
    return m_silenceText;
}

QString LinkWatch::silenceTextFor(const QString& server, int seconds)
{
    return QStringLiteral("Сървърът %1 не отговаря от %2")
        .arg(server, counted(seconds, QStringLiteral("секунда"), QStringLiteral("секунди")));
}

QString LinkWatch::serverOf(const QString& connectionString)
{
    const auto [host, port] = hostAndPort(connectionString);
    return host.isEmpty() ? QString() : host + QLatin1Char(':') + port;
}

std::pair<QString, QString> LinkWatch::hostAndPort(const QString& connectionString)
{
    QString host;
    try {
        host = DatabaseLocation::parse(connectionString).host;
    } catch (const AppError&) {
        return {};
    }
    if (host.isEmpty())
        return {};
    QString port = QStringLiteral("3050");
    if (host.contains(QLatin1Char('/'))) {
        port = host.section(QLatin1Char('/'), 1);
        host = host.section(QLatin1Char('/'), 0, 0);
    }
    return {host, port};
}

bool LinkWatch::findSocket()
{
    // Once a socket is held, the search is not repeated; the result only tells whether it is still
    // the same socket.
    if (m_socket >= 0)
        return socketStillOurs();
    eachDescriptor([this](int fd) {
        // The first match wins; later descriptors are passed over.
        if (m_socket >= 0)
            return;
        const std::uint64_t inode = socketInode(fd);
        if (inode != 0 && !m_socketsBefore.count(inode) && isConnectedTcp(fd)) {
            m_socket = fd;
            m_socketInode = inode;
        }
    });
    return m_socket >= 0;
}

bool LinkWatch::socketStillOurs() const
{
    // The client library may have closed it, and the number may name another socket since.
    return m_socket >= 0 && socketInode(m_socket) == m_socketInode;
}

void LinkWatch::shutDownLocked() noexcept
{
    // shutdown, not close: the library still owns the descriptor, and its wait on it ends at once.
    if (socketStillOurs())
        ::shutdown(m_socket, SHUT_RDWR);
}

void LinkWatch::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Wakes every 100 ms, or at once when disarm() notifies.
        m_wake.wait_for(lock, std::chrono::milliseconds(100));
        // After a cut, nothing more is checked until the next arm().
        if (m_stopping || m_cut || !findSocket())
            continue;
        tcp_info info = {};
        socklen_t length = sizeof info;
        if (::getsockopt(m_socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            continue;
        const std::int64_t now = nowMs();
        // The tcp_info fields count milliseconds since the last data, so subtracting from now
        // gives a point in time comparable with m_callStartedMs.
        const std::int64_t lastReceived = now - info.tcpi_last_data_recv;
        // A request is unanswered when data left after the last data came; a call waits from its start or from the
        // last bytes of its answer.
        const bool unanswered = info.tcpi_last_data_sent < info.tcpi_last_data_recv
                                && info.tcpi_last_data_sent >= static_cast<unsigned>(m_ioTimeoutMs);
        // Example with a 30000 ms timeout: a call started at 1000, the last data came at 5000 and
        // now is 36000; 36000 - max(1000, 5000) = 31000 ≥ 30000, so the call is silent.
        const bool callSilent = m_calls > 0 && now - std::max(m_callStartedMs, lastReceived) >= m_ioTimeoutMs;
        if (!unanswered && !callSilent)
            continue;
        m_cut = true;
        // The text names the timeout in whole seconds: 30000 ms gives 30.
        m_silenceText = silenceTextFor(m_server, m_ioTimeoutMs / 1000);
        DbError::noteSilentLink(m_silenceText);
        shutDownLocked();
    }
}
