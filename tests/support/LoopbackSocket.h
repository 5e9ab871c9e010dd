#ifndef TARN_TESTS_LOOPBACKSOCKET_H
#define TARN_TESTS_LOOPBACKSOCKET_H

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A socket listening on a free 127.0.0.1 port, for the small servers tests run;
// port receives the port. Throws std::runtime_error if it cannot listen.
inline int listenOnLoopback(int& port, int backlog = 4)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port with nothing listening on it (one the system just handed out
// and took back), for a connect that must be refused.
inline int closedLoopbackPort()
{
    int port = 0;
    ::close(listenOnLoopback(port));
    return port;
}

#endif
