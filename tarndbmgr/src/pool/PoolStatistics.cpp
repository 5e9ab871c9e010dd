// The snapshot of a pool's counters, and the guards it runs.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"

#include <ace/Guard_T.h>

namespace {

// The type's name as GetDBType takes it.
const char* typeName(SAClient_t client)
{
    switch (client) {
    case SA_Client_SQLServer:
        return "sqlserver";
    case SA_Client_Sybase:
        return "sybase";
    case SA_Client_DB2:
        return "db2";
    case SA_Client_Oracle:
        return "oracle";
    case SA_Client_PostgreSQL:
        return "postgres";
    case SA_Client_SQLite:
        return "sqlite";
    default:
        return "";
    }
}

} // namespace

void TarnDBConnPoolImpl::watchConnects(SADataSource& source)
{
    // The watch outlives the data source: the pool deletes the source first.
    AtomicDurations* times = &m_pWatch->connectTimes;
    source.setConnectObserver([times](std::int64_t ns) { times->record(static_cast<std::uint64_t>(ns > 0 ? ns : 0)); });
}

TarnPoolStats TarnDBConnPoolImpl::getStats()
{
    TarnPoolStats stats;
    PoolStatsRecorder::Copy copy;
    {
        // Borrowers do not wait for it: what a borrow counts, it counts in its
        // slot, summed here.
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        stats.name = m_DBName;
        stats.type = typeName(m_DBClient);
        stats.maxConnections = m_MaxConnCount.load(std::memory_order_relaxed);
        stats.initConnections = m_InitConnCount;
        stats.keepConnections = m_KeepConnCount;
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
            const std::int64_t now = statsClockNs();
            SlotLender& lender = *m_pLender;
            stats.recentPeakLent = m_pWatch->stats.recentPeak(
                now, [&lender] { return lender.takeRecentPeak(); }, [&lender] { return lender.recentPeak(); });
            if (s.oldestQueuedAtNs != 0 && now > s.oldestQueuedAtNs)
                stats.oldestWaiterSeconds = static_cast<double>(now - s.oldestQueuedAtNs) * 1e-9;
        }
        if (m_pDataSource != nullptr) {
            stats.connectionsOpened = static_cast<std::uint64_t>(m_pDataSource->connectionsOpened());
            stats.statementTimeouts = static_cast<std::uint64_t>(m_pDataSource->statementTimeouts());
        }
    }
    PoolStatsRecorder::fill(copy, stats);
    stats.connectTime = m_pWatch->connectTimes.summary();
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
        if (m_pLender)
            m_pLender->setAffinity(m_pWatch->guards.threadAffinity);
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
