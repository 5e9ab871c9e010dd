// The snapshot of a pool's counters.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "SlotTable.h"

#include <ace/Guard_T.h>

TarnPoolStats TarnDBConnPoolImpl::getStats()
{
    TarnPoolStats stats;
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
    return stats;
}
