// The maintenance pass that trims idle handles, and the pool's slot counters.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"

#include <ace/Guard_T.h>

#include <vector>

int TarnDBConnPoolImpl::handle()
{
    // Closed after the lock is let go: closing a connection may wait for the server.
    std::vector<TarnTransaction*> doomed;
    std::vector<SAPooledConnection> expired;
    std::string pool;
    unsigned int lent = 0, idle = 0, waiters = 0;
    PoolStatsRecorder::TickFigures since{};
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (m_Controller.empty() || !m_Initialized)
            return 0;

        closeExpired(expired);

        const unsigned int used = static_cast<unsigned int>(m_pLender->heldCount());
        if (used >= m_KeepConnCount) {
            // Lent handles alone reach the kept count: every expired idle one may go.
            disconnectTransactions(0, doomed);
        } else {
            unsigned int staying = used;
            const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
            for (std::size_t i = 0; i < limit; ++i) {
                TransSlot& slot = m_Controller[i];
                if (slotStatus(i) == SLOT_IDLE && getDiff(slot.m_ReleaseTime) < m_TimeInterval)
                    ++staying;
            }
            // Zero or negative when lent and fresh handles already reach the kept count.
            disconnectTransactions(static_cast<int>(m_KeepConnCount) - static_cast<int>(staying), doomed);
        }

        pool = m_DBName;
        const SlotLender::Snapshot s = m_pLender->snapshot();
        waiters = static_cast<unsigned int>(s.waiting);
        // Borrows lent at once are counted by the lender only.
        const std::uint64_t counted = m_pWatch->stats.borrowsCounted();
        since = m_pWatch->stats.tick(s.lends > counted ? s.lends - counted : 0);
        lent = static_cast<unsigned int>(s.held);
        idle = static_cast<unsigned int>(s.idle);
    }
    for (TarnTransaction* trans : doomed) {
        DBPOOL_TRACE(2, "disconnectTransactions: delete TarnTransaction %p", static_cast<const void*>(trans));
        delete trans;
    }
    expired.clear();
    DBPOOL_TRACE(2, "TarnDBConnPoolImpl::handle pool %s: lent %u, idle %u, waiters %u, borrows %llu, timeouts %llu since the last tick",
                 pool.c_str(), lent, idle, waiters, static_cast<unsigned long long>(since.borrows),
                 static_cast<unsigned long long>(since.timeouts));
    return 0;
}

// Idle connections past their lifetime leave their handles, which stay idle and
// get a new connection when next lent. With m_Mutex held; the caller lets the
// connections go once the lock is free.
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
        if (slotStatus(i) != SLOT_IDLE || slot.m_pTransaction == nullptr || watch.expired ||
            !outlived(watch, lifetime, now))
            continue;
        // Claimed like any borrower's, so no borrower meets the handle half closed.
        if (!m_pLender->claimIdle(i))
            continue;
        closing.push_back(takeConnection(*slot.m_pTransaction));
        watch.expired = true;
        m_pWatch->stats.closed(CloseReason::Expired);
        m_pLender->giveBack(i);
    }
}

// Takes slot i's handle out for the caller to delete once the lock is free, and
// counts its connection as closed for reason, unless it had been closed already.
// With m_Mutex held, and slot i held by the caller (or the pool stopping).
TarnTransaction* TarnDBConnPoolImpl::closeSlot(std::size_t i, CloseReason reason)
{
    TransSlot& slot = m_Controller[i];
    SlotWatch& watch = m_pWatch->slot(i);
    if (slot.m_pTransaction != nullptr && !watch.expired)
        m_pWatch->stats.closed(reason);
    watch.reset();
    return takeHandle(slot);
}

void TarnDBConnPoolImpl::disconnectTransactions(int spare, std::vector<TarnTransaction*>& doomed)
{
    int spared = 0;
    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        TransSlot& slot = m_Controller[i];
        if (slotStatus(i) != SLOT_IDLE || getDiff(slot.m_ReleaseTime) < m_TimeInterval)
            continue;
        if (spared < spare) {
            ++spared;
            continue;
        }
        // A borrower may take it first; then it is not trimmed.
        if (!m_pLender->claimIdle(i))
            continue;
        doomed.push_back(closeSlot(i, CloseReason::Trimmed));
        m_pLender->giveBackEmpty(i);
    }
}

// The stamp is written by a returner without the lock.
long TarnDBConnPoolImpl::getDiff(const TarnStamp& stamp) const
{
    return static_cast<long>(TarnCompat::calendarSeconds() - releaseStamp(stamp));
}

int TarnDBConnPoolImpl::getCurrentTransCount()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    if (m_Controller.empty() || !m_pLender)
        return 0;
    const SlotLender::Snapshot s = m_pLender->snapshot();
    return static_cast<int>(s.idle + s.held);
}

void TarnDBConnPoolImpl::printAll() const {}
