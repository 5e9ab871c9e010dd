/*
 * Fetches one path over a plain blocking socket: connect to loopback, send the request, gather
 * bytes until the peer closes, then split the text at the first blank line. On failure the
 * function fills error and leaves reply as it was; on success it fills reply and leaves error
 * alone. Each return after the socket exists comes after its close.
 */
#include "HttpGet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool httpGet(int port, const std::string& path, HttpReply& reply, std::string& error)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A server that stops answering fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // HTTP/1.0: the server closes the connection after its reply.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = std::string("send: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed, which ends the reply. A receive that reaches its time limit
        // comes back negative instead, so a partial reply is never taken for a whole one.
        if (n == 0)
            break;
        if (n < 0) {
            error = std::string("recv: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty reply fails the prefix test and is reported here as well.
    std::size_t headEnd = text.find("\r\n\r\n");
    if (text.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) {
        error = "not an HTTP reply: " + text.substr(0, 80);
        return false;
    }
    // In "HTTP/1.0 200 OK" the first space is at index 8, so atoi starts at index 9 and stops at
    // the next space, giving 200.
    std::size_t space = text.find(' ');
    reply.status = std::atoi(text.c_str() + space + 1);
    reply.body = text.substr(headEnd + 4);
    return true;
}
