#ifndef TARN_TESTS_SILENTSERVER_H
#define TARN_TESTS_SILENTSERVER_H

// A server that accepts TCP connections on 127.0.0.1 and never says a word: what
// a hung database, or one behind a cut network, looks like to a client.
class SilentServer {
public:
    // Listens on a free loopback port at once; throws std::runtime_error if it cannot.
    SilentServer();
    ~SilentServer();

    int port() const { return m_Port; }

    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    int m_Fd;
    int m_Port;
};

#endif
