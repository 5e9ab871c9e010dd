// The snapshot of a pool's counters, and the guards it runs.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"

#include <ace/Guard_T.h>

TarnPoolStats TarnDBConnPoolImpl::getStats()
{
    TarnPoolStats stats;
    PoolStatsRecorder::Copy copy;
    {
        // Borrowers do not wait for it: what a borrow counts, it counts in its
        // slot, summed here.
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        stats.name = m_DBName;
        stats.maxConnections = m_MaxConnCount.load(std::memory_order_relaxed);
        // The recorder first: a slow borrow is in the lender's counts before it is
        // in the recorder's.
        copy = m_pWatch->stats.copy(0);
        // The slots' kept times before the lender's returns, for the same reason:
        // a return is counted before its time is kept.
        m_pWatch->addKeptLentTimes(copy);
        if (m_pLender) {
            const SlotLender::Snapshot s = m_pLender->snapshot();
            stats.waiters = static_cast<unsigned int>(s.waiting);
            if (!m_Controller.empty()) {
                stats.lent = static_cast<unsigned int>(s.held);
                stats.idle = static_cast<unsigned int>(s.idle);
            }
            const std::uint64_t counted = copy.locked.slowBorrows + copy.locked.quickBorrows;
            copy.quickInFlight = s.lends > counted ? s.lends - counted : 0;
            copy.locked.returns = s.returns;
            copy.locked.peakLent = static_cast<unsigned int>(s.peakHeld);
        }
        stats.connectionsOpened =
            m_pDataSource != nullptr ? static_cast<std::uint64_t>(m_pDataSource->connectionsOpened()) : 0;
    }
    PoolStatsRecorder::fill(copy, stats);
    return stats;
}

void TarnDBConnPoolImpl::setGuards(const TarnPoolGuards& guards)
{
    bool wake = false;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        const bool leakWasOn = m_pWatch->leakSeconds.load() > 0;
        m_pWatch->setGuards(guards);
        m_pWatch->guardsGiven = true;
        // The guards stamp every lending and return, and a statement time-out is
        // set on every lending: no quick path from now on.
        if (m_pWatch->everGuarded || m_pWatch->statementTimeoutMs.load() != 0)
            m_QuickLend.store(false);
        wake = !leakWasOn && m_pWatch->leakSeconds.load() > 0;
    }
    // A worker asleep without a time limit starts its scans.
    if (wake)
        wakeWorker();
}

TarnPoolGuards TarnDBConnPoolImpl::getGuards()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    return m_pWatch->guards;
}
