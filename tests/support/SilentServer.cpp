#include "SilentServer.h"

#include "LoopbackSocket.h"

SilentServer::SilentServer(int port) : m_Fd(-1), m_Port(port)
{
    // The system completes the handshakes from the backlog; nobody ever reads.
    m_Fd = listenOnLoopback(m_Port, 128, true);
}

SilentServer::~SilentServer() { closeSocket(m_Fd); }
