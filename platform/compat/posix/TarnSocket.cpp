/*
 * Answers each question about a socket with a single poll call and turns its result, or errno,
 * into a SocketSeen.
 */
#include "TarnSocket.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace TarnCompat {

namespace {

SocketSeen failure() { return errno == EINTR ? SocketSeen::Interrupted : SocketSeen::Failed; }

} // namespace

SocketSeen peekSocket(int fd)
{
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0)
        return failure();
    if (ready == 0)
        return SocketSeen::Quiet;
    // Tested before Readable: a peer that has closed can set POLLIN too, and the other order would
    // hide the close.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return SocketSeen::Closed;
    return SocketSeen::Readable;
}

SocketSeen waitSocketReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0)
        return failure();
    return ready == 0 ? SocketSeen::TimedOut : SocketSeen::Readable;
}

bool blockReadsForAtMost(int fd, long micros)
{
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // 1500000 micros become 1 s and 500000 us. The limit is set before O_NONBLOCK goes, so a
    // failure here leaves no read that blocks without one.
    timeval slice{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0)
        return false;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void shutSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

} // namespace TarnCompat
