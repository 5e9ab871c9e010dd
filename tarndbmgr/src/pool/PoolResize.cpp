// Raising a running pool's counts and time-out, and releasing its idle handles at once.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SAPooledConnection.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

void TarnDBConnPoolImpl::resizePoolSize(unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                                        unsigned int dbKeepConnCount, int dbTimeout)
{
    if (dbInitConnCount > dbMaxConnCount || dbKeepConnCount > dbMaxConnCount) {
        DBPOOL_TRACE(5, "resizePoolSize param error,dbMaxConnCount=%d,dbInitConnCount=%d,dbKeepConnCount=%d",
                     static_cast<int>(dbMaxConnCount), static_cast<int>(dbInitConnCount),
                     static_cast<int>(dbKeepConnCount));
        return;
    }
    if (dbMaxConnCount > kMaxSlots) {
        DBPOOL_TRACE(5, "resizePoolSize cannot allocate a table of %u slots", dbMaxConnCount);
        return;
    }
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (!m_Initialized || m_Closing.load()) {
            DBPOOL_TRACE(5, "resizePoolSize: the pool %s is not set up or is closing", m_DBName.c_str());
            return;
        }
    }
    DBPOOL_TRACE(2, "TarnDBConnPoolImpl::resizePoolSize dbname=%s, max=%d,init=%d,keep=%d", m_DBName.c_str(),
                 static_cast<int>(dbMaxConnCount), static_cast<int>(dbInitConnCount),
                 static_cast<int>(dbKeepConnCount));

    // Counts only ever rise: slots are never removed, handles never closed here.
    unsigned int needed = 0;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        const unsigned int oldMax = m_MaxConnCount.load();
        if (dbMaxConnCount > oldMax) {
            try {
                // The slots' records first: attaching them afterwards cannot fail.
                m_pWatch->slot(dbMaxConnCount - 1);
                // Appended at the end: the slots there stay where they are.
                m_Controller.insert(m_Controller.end(), dbMaxConnCount - oldMax,
                                    TransSlot{SLOT_EMPTY, 0, nullptr, false, nullptr});
                m_pWatch->attachSlots(m_Controller);
                m_pLender->reserveSlots(dbMaxConnCount);
            } catch (std::bad_alloc&) {
                DBPOOL_TRACE(5, "resizePoolSize cannot allocate a table of %u slots", dbMaxConnCount);
                return;
            }
            m_MaxConnCount.store(dbMaxConnCount);
            // Waiters are served from the new slots at once.
            attachToLender(oldMax, dbMaxConnCount);
        }
        if (dbInitConnCount > m_InitConnCount) {
            m_InitConnCount = dbInitConnCount;
            const unsigned int held = heldHandles();
            needed = held < m_InitConnCount ? m_InitConnCount - held : 0;
        }
    }

    if (needed > 0 && !openHandles(needed, true))
        return; // what is raised so far stays; the kept count and time-out are not raised

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    if (dbKeepConnCount > m_KeepConnCount)
        m_KeepConnCount = dbKeepConnCount;

    if (dbTimeout > m_Timeout) {
        m_Timeout = dbTimeout;
        char text[64] = {0};
        _itoa(dbTimeout, text, 10);
        m_pDataSource->setOption("TIMEOUT", text);
    }
}

// The connections are opened without the lock and placed one by one in the
// lowest free slots; borrowers may have filled some meanwhile. needed counts
// down as handles are placed.
bool TarnDBConnPoolImpl::openHandles(unsigned int& needed, bool forResize)
{
    while (needed > 0) {
        if (m_Closing.load())
            return true;
        SAPooledConnection conn;
        try {
            conn = getDatabase()->GetPooledConnection(SA_AutoCommitOn, true);
        } catch (SAException& e) {
            if (forResize)
                DBPOOL_TRACE(5, "resizePoolSize exception:%s", DBExeptionToStr(e).c_str());
            return false;
        }
        // Not tested: lending repairs an empty or dead connection later.
        std::unique_ptr<TarnTransaction> trans(new TarnTransaction(conn));
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (heldHandles() >= m_InitConnCount || m_Closing.load())
            return true;
        // The lowest empty slot, claimed as a borrower claims one to grow into.
        const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
        std::size_t i = 0;
        while (i < limit && !m_pLender->claimEmpty(i))
            ++i;
        if (i >= limit)
            return true;
        trans->m_pImpl->setName(static_cast<unsigned int>(i));
        trans->m_pImpl->setDBName(m_DBName);
        // The old release stamp stays, so the next pass sees the handle as expired.
        TransSlot& slot = m_Controller[i];
        slot.m_pTransaction = trans.release();
        connectionOpened(m_pWatch->slot(i), guardClockNs(), m_pWatch->random);
        if (forResize)
            DBPOOL_TRACE(2, "resizePoolSize:new TarnTransaction %p", static_cast<const void*>(slot.m_pTransaction));
        else
            DBPOOL_TRACE(2, "prepareTransactions:new TarnTransaction %p",
                         static_cast<const void*>(slot.m_pTransaction));
        // To the longest waiter, if one waits.
        m_pLender->giveBack(i);
        --needed;
    }
    return true;
}

// Handles in the table, lent and idle, and new ones being opened for a borrower.
unsigned int TarnDBConnPoolImpl::heldHandles() const
{
    const SlotLender::Snapshot s = m_pLender->snapshot();
    return static_cast<unsigned int>(s.idle + s.held);
}

int TarnDBConnPoolImpl::ForceReleaseConnection(int mode)
{
    std::vector<TarnTransaction*> doomed;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        // Compared below with the kept count: the number of slots, not of handles, and
        // noted once, so deletions during the walk do not change the decision.
        const std::size_t slots = m_Controller.size();
        if (slots == 0 || !m_Initialized)
            return 0;

        const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
        for (std::size_t i = 0; i < limit; ++i) {
            if (slotStatus(i) != SLOT_IDLE)
                continue;
            if (mode != 1 && !(slots > m_KeepConnCount))
                break;
            // A borrower may take it first; then it stays.
            if (!m_pLender->claimIdle(i))
                continue;
            doomed.push_back(closeSlot(i, CloseReason::Trimmed));
            m_pLender->giveBackEmpty(i);
        }
    }
    for (TarnTransaction* trans : doomed) {
        DBPOOL_TRACE(2, "ForceReleaseConnection: delete TarnTransaction %p", static_cast<const void*>(trans));
        delete trans;
    }
    return 0;
}
