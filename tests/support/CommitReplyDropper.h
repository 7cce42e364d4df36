#pragma once

#include "support/Loopback.h"

#include <atomic>

// A TCP relay on 127.0.0.1 in front of a Firebird server whose wire is not encrypted (WireCrypt = Disabled), for
// the moment a connection breaks while a COMMIT is under way: it passes the n-th commit request of the client on,
// waits until the server has answered it (the transaction is committed then), drops that answer and closes both
// sides. The client sees the connection fail during its commit and cannot know that the server carried it out.
//
// A request is a commit when the client's bytes end in an op_commit or op_commit_retaining packet (the client
// library sends deferred packets ahead of it in the same write, never after it). cutAt 0 only counts.
class CommitReplyDropper
{
public:
    CommitReplyDropper(int targetPort, int cutAt);

    int port() const { return m_connections.port(); }
    // Commit requests seen so far, over every connection relayed.
    int commits() const { return m_commits.load(); }
    // Whether the n-th commit was answered by the server and its answer dropped.
    bool cut() const { return m_cut.load(); }

private:
    void relay(int client, int server);

    int m_cutAt;
    std::atomic<int> m_commits{0};
    std::atomic<bool> m_cut{false};
    // Last: its relays end before the members they use.
    RelayConnections m_connections;
};
