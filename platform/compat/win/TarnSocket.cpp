/*
 * Looks at and waits for sockets through one WSAPoll helper, whose answer each public function
 * fits to its own contract.
 */
#include "TarnSocket.h"

#include <winsock2.h>

namespace TarnCompat {

namespace {

SocketSeen poll(int fd, short events, int timeoutMs)
{
    WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
    const int ready = WSAPoll(&p, 1, timeoutMs);
    if (ready == SOCKET_ERROR)
        return WSAGetLastError() == WSAEINTR ? SocketSeen::Interrupted : SocketSeen::Failed;
    // Without a wait, no event means Quiet; after one it means the limit passed.
    if (ready == 0)
        return timeoutMs == 0 ? SocketSeen::Quiet : SocketSeen::TimedOut;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return SocketSeen::Closed;
    return SocketSeen::Readable;
}

} // namespace

// WSAPoll knows no POLLRDHUP: a peer's close shows as POLLHUP.
SocketSeen peekSocket(int fd) { return poll(fd, POLLRDNORM, 0); }

SocketSeen waitSocketReadable(int fd, int timeoutMs)
{
    const SocketSeen seen = poll(fd, POLLRDNORM, timeoutMs);
    if (seen == SocketSeen::Closed)
        return SocketSeen::Readable;
    // A wait with timeoutMs 0 comes back from the helper as Quiet, which a caller that waits knows
    // as TimedOut.
    return seen == SocketSeen::Quiet ? SocketSeen::TimedOut : seen;
}

bool blockReadsForAtMost(int, long) { return false; }

void shutSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
}

} // namespace TarnCompat
