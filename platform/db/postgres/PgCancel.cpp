/*
 * Sends a libpq cancel request from a detached thread and lets the caller wait for the outcome up
 * to a deadline, the two sharing a State that lives until both have let go of it.
 */
#include "PgCancel.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pgbackend {

struct PgCancel::State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool taken = false;
};

std::shared_ptr<PgCancel> PgCancel::send(PGconn* conn)
{
    PGcancel* request = PQgetCancel(conn);
    if (request == nullptr)
        return nullptr;
    try {
        auto state = std::make_shared<State>();
        auto cancel = std::make_shared<PgCancel>(state);
        // Once started, the thread owns request and frees it; the catch below frees it only if no
        // thread started.
        std::thread([state, request] {
            char error[256];
            const bool taken = PQcancel(request, error, sizeof error) == 1;
            PQfreeCancel(request);
            std::lock_guard<std::mutex> guard(state->mutex);
            state->finished = true;
            state->taken = taken;
            state->done.notify_all();
        }).detach();
        return cancel;
    } catch (...) {
        // No memory or no thread: the request was not sent.
        PQfreeCancel(request);
        return nullptr;
    }
}

bool PgCancel::waitTaken(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_State->mutex);
    // A timeout is not final: a later call can still return true.
    m_State->done.wait_until(lock, deadline, [this] { return m_State->finished; });
    return m_State->finished && m_State->taken;
}

} // namespace pgbackend
