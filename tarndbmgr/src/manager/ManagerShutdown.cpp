// The manager's shutdown: refuse new work, wake waiters, give lent handles time
// to come back, then end the timer and delete the pools.

#include "ManagerCall.h"

#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <tarndbmgr/TarnCommonUtils.h>

#include <ace/Guard_T.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Seconds lent handles get to come back when DBPOOL_SHUTDOWN_WAIT says nothing.
const int kDefaultShutdownWaitSeconds = 10;

int shutdownWaitSeconds()
{
    std::string text = TarnCommonUtils::Tarngetenv("DBPOOL_SHUTDOWN_WAIT");
    if (text.empty())
        return kDefaultShutdownWaitSeconds;
    int seconds = std::atoi(text.c_str());
    return seconds > 0 ? seconds : 0;
}

} // namespace

void TarnDBConnPoolMgrImpl::shutdown()
{
    if (m_ShutdownStarted.exchange(true))
        return;
    const std::chrono::steady_clock::time_point returnsDue =
        std::chrono::steady_clock::now() + std::chrono::seconds(shutdownWaitSeconds());

    // No tick runs from here on, so none can meet a pool that is going.
    stopTimer();

    // Under the lock, so that no creation registers a pool after the snapshot
    // that is closed here.
    const Registry* closing = nullptr;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_PoolMapLock);
        m_State.store(CLOSING, std::memory_order_seq_cst);
        closing = m_pRegistry.load(std::memory_order_relaxed);
    }

    // Waiting and later borrowers get null; returns are still taken.
    for (const auto& entry : closing->m_Pools)
        entry.second->m_pImpl->close();
    for (const auto& entry : closing->m_Pools) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(returnsDue -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        entry.second->m_pImpl->awaitReturns(ACE_Time_Value(static_cast<time_t>(left.count() / 1000000),
                                                           static_cast<suseconds_t>(left.count() % 1000000)));
    }

    // From here on every call leaves at once; the ones that came in earlier are
    // short now (a return, a walk, a borrower on its way out of a closed pool).
    m_State.store(CLOSED, std::memory_order_seq_cst);
    ManagerCallCount::awaitCallsInside();

    // Deleting a pool stops its worker, which deletes the handles still lent with
    // a failure line each.
    for (const auto& entry : closing->m_Pools)
        delete entry.second;
    m_pRegistry.store(nullptr, std::memory_order_release);
    for (const Registry* snapshot = closing; snapshot != nullptr;) {
        const Registry* replaced = snapshot->m_pReplaced;
        delete snapshot;
        snapshot = replaced;
    }
}
