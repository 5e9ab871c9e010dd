#ifndef TARNDBMGR_COMPAT_TARNSOCKET_H
#define TARNDBMGR_COMPAT_TARNSOCKET_H

#include <tarndbmgr/TarnExport.h>

namespace TarnCompat {

// What a look at a socket found, or a wait for one. A socket is an int, as a
// database client library hands it out (libpq narrows Windows' SOCKET the same way).
enum class SocketSeen {
    Quiet,       // nothing to read, the peer still there
    Readable,    // bytes to read
    Closed,      // the peer hung up or the socket broke
    TimedOut,    // a wait's limit passed
    Interrupted, // a signal cut the look or the wait short
    Failed       // the look itself failed
};

// Looks at the socket without waiting. Where the system tells a half-closed peer
// (POLLRDHUP), Closed comes before the last bytes are read; elsewhere a hang-up
// shows as Closed or as Readable with nothing left after the bytes.
TARN_PLATFORM_API SocketSeen peekSocket(int fd);

// Waits up to timeoutMs (< 0: no limit) for the socket to become readable;
// Readable also when it closed or broke, for the read to tell which.
TARN_PLATFORM_API SocketSeen waitSocketReadable(int fd, int timeoutMs);

// Makes the socket's reads block, each for at most micros, so that a reply is
// read when it arrives without a poll before it. False where that is not done and
// reads stay as they were: on Windows a blocking read that times out leaves the
// socket in an undefined state.
TARN_PLATFORM_API bool blockReadsForAtMost(int fd, long micros);

// Shuts both directions of the socket without closing it (its owner closes it);
// nothing for a negative one.
TARN_PLATFORM_API void shutSocket(int fd);

} // namespace TarnCompat

#endif
