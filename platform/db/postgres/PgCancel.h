#ifndef TARNDBMGR_PLATFORM_PGCANCEL_H
#define TARNDBMGR_PLATFORM_PGCANCEL_H

#include <libpq-fe.h>

#include <chrono>
#include <memory>

namespace pgbackend {

// A cancel request for the command in progress on a connection. libpq's PQcancel
// opens a connection of its own to the server and waits until the server has
// taken the request, which a server stopped as a whole never does: it runs on a
// thread of its own, and the caller waits for it only as long as it chooses.
// A thread that the server keeps ends when the server answers or goes.
class PgCancel {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the request for conn's command; null when it could not be started.
    static std::shared_ptr<PgCancel> send(PGconn* conn);

    // Until the server has taken the request (true) or deadline has passed, or
    // the request failed (false).
    bool waitTaken(Clock::time_point deadline);

    struct State;
    explicit PgCancel(std::shared_ptr<State> state) : m_State(std::move(state)) {}

private:
    std::shared_ptr<State> m_State;
};

} // namespace pgbackend

#endif
