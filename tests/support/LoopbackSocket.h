#ifndef TARN_TESTS_LOOPBACKSOCKET_H
#define TARN_TESTS_LOOPBACKSOCKET_H

#include <cstddef>
#include <stdexcept>

// The sockets of the tests' small servers, on BSD sockets or Winsock alike: a
// socket is an int, as libpq hands them out.
#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>

// Winsock works only after WSAStartup, once per process.
inline bool startSockets()
{
    static const bool s_Started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return s_Started;
}
inline int openSocket() { return startSockets() ? static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)) : -1; }
inline void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int acceptOn(int fd) { return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr)); }
inline long readSocket(int fd, void* p, std::size_t n) { return ::recv(fd, static_cast<char*>(p), static_cast<int>(n), 0); }
inline long writeSocket(int fd, const void* p, std::size_t n)
{
    return ::send(fd, static_cast<const char*>(p), static_cast<int>(n), 0);
}
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>

inline int openSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
inline void closeSocket(int fd) { ::close(fd); }
inline int acceptOn(int fd) { return ::accept(fd, nullptr, nullptr); }
inline long readSocket(int fd, void* p, std::size_t n) { return static_cast<long>(::read(fd, p, n)); }
inline long writeSocket(int fd, const void* p, std::size_t n) { return static_cast<long>(::write(fd, p, n)); }
#endif

// A socket listening on a free 127.0.0.1 port, or on the one given, for the small
// servers tests run; port receives the port. Throws std::runtime_error if it
// cannot listen.
inline int listenOnLoopback(int& port, int backlog = 4, bool reuse = false)
{
    const int fd = openSocket();
    if (fd >= 0 && reuse) {
        // A port a server has just left may still have connections in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            closeSocket(fd);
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
    closeSocket(listenOnLoopback(port));
    return port;
}

#endif
