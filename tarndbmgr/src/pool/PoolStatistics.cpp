// The snapshot of a pool's counters, and the guards it runs.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "PoolWatch.h"
#include "SlotTable.h"

#include <ace/Guard_T.h>

TarnPoolStats TarnDBConnPoolImpl::getStats()
{
    TarnPoolStats stats;
    PoolStatsRecorder::Copy copy;
    {
        // Borrowers wait for a copy and a walk over the slots, nothing more.
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        stats.name = m_DBName;
        stats.maxConnections = m_MaxConnCount.load(std::memory_order_relaxed);
        stats.waiters = m_Waiters;
        const std::size_t limit = walkLimit(m_Controller, stats.maxConnections);
        for (std::size_t i = 0; i < limit; ++i) {
            if (m_Controller[i].m_Status == SLOT_BUSY)
                ++stats.lent;
            else if (m_Controller[i].m_Status == SLOT_IDLE)
                ++stats.idle;
        }
        copy = m_pWatch->stats.copy(m_pWatch->quickInFlight());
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
