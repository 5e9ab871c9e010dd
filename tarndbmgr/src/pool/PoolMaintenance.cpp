// The maintenance pass that trims idle handles, and the pool's slot counters.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "PoolWatch.h"
#include "SlotTable.h"

#include <tarndbmgr/SAException.h>

#include <ace/Guard_T.h>

#include <vector>

namespace {

// Takes the connection out of a handle, which is left empty; empty when it had none.
SAPooledConnection takeConnection(TarnTransaction& trans)
{
    SAPooledConnection taken;
    try {
        taken.swap(*trans.getConnPtr());
    } catch (SAException&) {
    }
    return taken;
}

} // namespace

int TarnDBConnPoolImpl::handle()
{
    // Connections past their lifetime are closed here, after the lock is let go.
    std::vector<SAPooledConnection> expired;
    struct Summary {
        unsigned int lent, idle, waiters;
        PoolStatsRecorder::TickFigures since;
    } summary{};
    std::string pool;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (m_Controller.empty())
            return 0;
        closeExpired(expired);
        trim();

        pool = m_DBName;
        summary.waiters = m_pWatch->stats.waiters();
        summary.since = m_pWatch->stats.tick();
        const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
        for (std::size_t i = 0; i < limit; ++i) {
            if (m_Controller[i].m_Status == SLOT_BUSY)
                ++summary.lent;
            else if (m_Controller[i].m_Status == SLOT_IDLE)
                ++summary.idle;
        }
    }
    DBPOOL_TRACE(2, "TarnDBConnPoolImpl::handle pool %s: lent %u, idle %u, waiters %u, borrows %llu, timeouts %llu since the last tick",
                 pool.c_str(), summary.lent, summary.idle, summary.waiters,
                 static_cast<unsigned long long>(summary.since.borrows),
                 static_cast<unsigned long long>(summary.since.timeouts));
    return 0;
}

// The trimming of the maintenance pass, with m_Mutex held.
void TarnDBConnPoolImpl::trim()
{
    const unsigned int used = m_UsedTransCount.load();
    if (used >= m_KeepConnCount) {
        // Lent handles alone reach the kept count: every expired idle one may go.
        disconnectTransactions(0);
        return;
    }

    unsigned int staying = used;
    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        TransSlot& slot = m_Controller[i];
        if (slot.m_Status == SLOT_IDLE && getDiff(slot.m_ReleaseTime) < m_TimeInterval)
            ++staying;
    }
    // Zero or negative when lent and fresh handles already reach the kept count.
    disconnectTransactions(static_cast<int>(m_KeepConnCount) - static_cast<int>(staying));
}

// Idle connections past their lifetime leave their handles, which stay idle and
// get a new connection when next lent. With m_Mutex held; the caller closes them.
void TarnDBConnPoolImpl::closeExpired(std::vector<SAPooledConnection>& closing)
{
    const int lifetime = m_pWatch->guards.maxLifetimeSeconds;
    if (lifetime <= 0)
        return;
    const std::int64_t now = guardClockNs();
    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        TransSlot& slot = m_Controller[i];
        SlotWatch& watch = m_pWatch->slot(i);
        if (slot.m_Status != SLOT_IDLE || slot.m_pTransaction == nullptr || watch.expired ||
            !outlived(watch, lifetime, now))
            continue;
        closing.push_back(takeConnection(*slot.m_pTransaction));
        watch.expired = true;
        m_pWatch->stats.closed(CloseReason::Expired);
    }
}

void TarnDBConnPoolImpl::disconnectTransactions(int spare)
{
    int spared = 0;
    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        TransSlot& slot = m_Controller[i];
        if (slot.m_Status != SLOT_IDLE || getDiff(slot.m_ReleaseTime) < m_TimeInterval)
            continue;
        if (spared < spare) {
            ++spared;
            continue;
        }
        DBPOOL_TRACE(2, "disconnectTransactions: delete TarnTransaction %p",
                     static_cast<const void*>(slot.m_pTransaction));
        closeSlot(i, CloseReason::Trimmed);
    }
}

// Deletes the handle of slot i, counting its connection as closed for reason
// unless it had been closed already. With m_Mutex held.
void TarnDBConnPoolImpl::closeSlot(std::size_t i, CloseReason reason)
{
    TransSlot& slot = m_Controller[i];
    SlotWatch& watch = m_pWatch->slot(i);
    if (slot.m_pTransaction != nullptr && !watch.expired)
        m_pWatch->stats.closed(reason);
    watch = SlotWatch();
    emptySlot(slot);
}

long TarnDBConnPoolImpl::getDiff(__int64& stamp) const { return static_cast<long>(_time64(NULL) - stamp); }

int TarnDBConnPoolImpl::getCurrentTransCount()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    int count = 0;
    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        const int status = m_Controller[i].m_Status;
        if (status == SLOT_IDLE || status == SLOT_BUSY)
            ++count;
    }
    return count;
}

void TarnDBConnPoolImpl::printAll() const {}
