#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

// Watches the one socket that a connection to a server talks over, so that no wait on the server lasts for ever.
//
// The client library's calls wait on that socket without a limit of their own once the login has begun. A call that
// has gone the I/O timeout without a byte of answer, or a request that the server has not answered for as long (what
// the socket itself tells: data sent after the last data received), counts as silence: the watch shuts the socket
// down, the waiting call fails at once as a lost connection, and the server rolls back what is not committed. The
// same cut serves a stop. Its thread runs only while a connection to a server is open; a local database has no socket.
class LinkWatch
{
public:
    LinkWatch() = default;
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    // Just before the login to `server` ("HOST:PORT"): the sockets open now are not the connection's; the first new
    // one that is connected is.
    void arm(const QString& server, int ioTimeoutSeconds);
    void disarm();
    // Right after the login, on the thread that logged in: the connection's socket is the one that is new since arm(),
    // before any other connection can open one.
    void settle();

    void enterCall();
    void leaveCall();

    // Shuts the connection's socket down now (during the login: the one it has opened so far). Any thread.
    void cut() noexcept;
    // "Сървърът HOST:PORT не отговаря от N секунди" once the watch has cut a silent link; empty before.
    QString silenceText() const;
    // The same text for a server named "HOST:PORT".
    static QString silenceTextFor(const QString& server, int seconds);
    // "HOST:PORT" of a connection string's server (the port 3050 when not given); empty for a local database.
    static QString serverOf(const QString& connectionString);
    // The server's host and port (3050 unless named) of a connection string; both empty for a local path.
    static std::pair<QString, QString> hostAndPort(const QString& connectionString);

private:
    void run();
    // Under m_mutex: the connection's socket, found once it is there, and checked to be the same socket still.
    bool findSocket();
    bool socketStillOurs() const;
    void shutDownLocked() noexcept;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stopping = false;
    QString m_server;
    int m_ioTimeoutMs = 0;
    std::set<std::uint64_t> m_socketsBefore;
    int m_socket = -1;
    std::uint64_t m_socketInode = 0;
    int m_calls = 0;
    std::int64_t m_callStartedMs = 0;
    bool m_cut = false;
    QString m_silenceText;
};
