#ifndef TARN_TESTS_SILENTSERVER_H
#define TARN_TESTS_SILENTSERVER_H

// A server that accepts TCP connections on 127.0.0.1 and never says a word: what
// a hung database, or one behind a cut network, looks like to a client.
class SilentServer {
public:
    // Listens at once on the loopback port given, or on a free one (0): the address
    // of a server that just went away can be made to hang like an unreachable host.
    // Throws std::runtime_error if it cannot.
    explicit SilentServer(int port = 0);
    ~SilentServer();

    int port() const { return m_Port; }

    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int m_Fd;
    int m_Port;
};

#endif
