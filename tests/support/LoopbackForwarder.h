#ifndef TARN_TESTS_LOOPBACKFORWARDER_H
#define TARN_TESTS_LOOPBACKFORWARDER_H

// Forwards TCP connections from a free port on 127.0.0.1 to a target port on
// 127.0.0.1, on a thread of its own. goSilent() makes the connections open at that
// moment stop carrying data either way while their sockets stay open: what a
// firewall or a NAT that dropped a flow's state looks like to both ends, neither
// of which hears a word again. Connections made later are forwarded as before.
//
//     LoopbackForwarder fwd(PgTestEnv::port());
//     ... connect to 127.0.0.1:fwd.port() ...
//     fwd.goSilent();
class LoopbackForwarder {
public:
    // Listens at once; throws std::runtime_error if it cannot.
    explicit LoopbackForwarder(int targetPort);
    ~LoopbackForwarder(); // stop()

    int port() const { return m_Port; }
    void goSilent();
    // Connections forwarded now, silent ones included.
    int openConnections() const;
    // Ends the thread and closes every socket; safe to call twice.
    void stop();

    LoopbackForwarder(const LoopbackForwarder&) = delete;
    LoopbackForwarder& operator=(const LoopbackForwarder&) = delete;

    struct State;

private:
    State* m_pState;
    int m_Port;
};

#endif
