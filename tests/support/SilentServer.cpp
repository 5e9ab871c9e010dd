#include "SilentServer.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer(int port) : m_Fd(::socket(AF_INET, SOCK_STREAM, 0)), m_Port(0)
{
    if (m_Fd < 0)
        throw std::runtime_error("SilentServer: socket failed");
    // A port a server has just left may still have connections in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    // The kernel completes the handshakes from the backlog; nobody ever reads.
    if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_Fd, 128) != 0 ||
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_Fd);
        throw std::runtime_error("SilentServer: cannot listen on 127.0.0.1");
    }
    m_Port = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() { ::close(m_Fd); }
