#include "support/CommitReplyDropper.h"

#include "support/Loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Opcodes of the Firebird wire protocol.
constexpr unsigned char kOpCommit = 30;
constexpr unsigned char kOpCommitRetaining = 50;

// An op_commit packet is the opcode and the transaction's handle, each a 4-byte big-endian word; the handle is a
// 16-bit number.
bool endsWithCommit(const char* bytes, ssize_t length)
{
    if (length < 8)
        return false;
    const auto* tail = reinterpret_cast<const unsigned char*>(bytes + length - 8);
    return tail[0] == 0 && tail[1] == 0 && tail[2] == 0 && (tail[3] == kOpCommit || tail[3] == kOpCommitRetaining)
           && tail[4] == 0 && tail[5] == 0;
}

}  // namespace

CommitReplyDropper::CommitReplyDropper(int targetPort, int cutAt)
    : m_cutAt(cutAt), m_connections(targetPort, [this](int client, int server) { relay(client, server); })
{}

void CommitReplyDropper::relay(int client, int server)
{
    bool awaitingAnswer = false;
    char buffer[65536];
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ends[0].revents != 0) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(server, buffer, static_cast<size_t>(got)))
                break;
            if (endsWithCommit(buffer, got) && ++m_commits == m_cutAt)
                awaitingAnswer = true;
        }
        if (ends[1].revents != 0) {
            const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (awaitingAnswer) {
                // The server has committed and said so; the client never hears it.
                m_cut = true;
                break;
            }
            if (!sendAll(client, buffer, static_cast<size_t>(got)))
                break;
        }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
}
