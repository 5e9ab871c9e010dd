// Raising a running pool's counts and time-out, and releasing its idle handles at once.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "PoolWatch.h"
#include "SlotTable.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SAPooledConnection.h>

#include <ace/Guard_T.h>

#include <algorithm>

void TarnDBConnPoolImpl::resizePoolSize(unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                                        unsigned int dbKeepConnCount, int dbTimeout)
{
    if (dbInitConnCount > dbMaxConnCount || dbKeepConnCount > dbMaxConnCount) {
        DBPOOL_TRACE(5, "resizePoolSize param error,dbMaxConnCount=%d,dbInitConnCount=%d,dbKeepConnCount=%d",
                     static_cast<int>(dbMaxConnCount), static_cast<int>(dbInitConnCount),
                     static_cast<int>(dbKeepConnCount));
        return;
    }
    DBPOOL_TRACE(2, "TarnDBConnPoolImpl::resizePoolSize dbname=%s, max=%d,init=%d,keep=%d", m_DBName.c_str(),
                 static_cast<int>(dbMaxConnCount), static_cast<int>(dbInitConnCount),
                 static_cast<int>(dbKeepConnCount));

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);

    // Counts only ever rise: slots are never removed, handles never closed here.
    const unsigned int oldMax = m_MaxConnCount.load();
    if (dbMaxConnCount > oldMax) {
        m_Controller.insert(m_Controller.end(), dbMaxConnCount - oldMax, TransSlot{SLOT_EMPTY, 0, nullptr});
        m_MaxConnCount.store(dbMaxConnCount);
    }

    if (dbInitConnCount > m_InitConnCount) {
        m_InitConnCount = dbInitConnCount;
        const std::size_t limit = std::min<std::size_t>(m_Controller.size(), m_MaxConnCount.load());
        unsigned int held = 0;
        for (std::size_t i = 0; i < limit; ++i)
            if (m_Controller[i].m_pTransaction != nullptr)
                ++held;

        if (held < m_InitConnCount) {
            const unsigned int needed = m_InitConnCount - held;
            unsigned int made = 0;
            for (std::size_t i = 0; i < limit && made < needed; ++i) {
                TransSlot& slot = m_Controller[i];
                if (slot.m_pTransaction != nullptr)
                    continue;
                SAPooledConnection conn;
                try {
                    conn = getDatabase()->GetPooledConnection(SA_AutoCommitOn, true);
                } catch (SAException& e) {
                    // What is raised so far stays; the kept count and time-out are not raised.
                    DBPOOL_TRACE(5, "resizePoolSize exception:%s", DBExeptionToStr(e).c_str());
                    return;
                }
                // Not tested: lending repairs an empty or dead connection later.
                TarnTransaction* trans = new TarnTransaction(conn);
                trans->m_pImpl->setName(static_cast<unsigned int>(i));
                trans->m_pImpl->setDBName(m_DBName);
                // The old release stamp stays, so the next pass sees the handle as expired.
                slot.m_Status = SLOT_IDLE;
                slot.m_pTransaction = trans;
                connectionOpened(m_pWatch->slot(i), guardClockNs(), m_pWatch->random);
                DBPOOL_TRACE(2, "resizePoolSize:new TarnTransaction %p", static_cast<const void*>(trans));
                ++made;
            }
        }
    }

    if (dbKeepConnCount > m_KeepConnCount)
        m_KeepConnCount = dbKeepConnCount;

    if (dbTimeout > m_Timeout) {
        m_Timeout = dbTimeout;
        char text[64] = {0};
        _itoa(dbTimeout, text, 10);
        m_pDataSource->setOption("TIMEOUT", text);
    }
}

int TarnDBConnPoolImpl::ForceReleaseConnection(int mode)
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // Compared below with the kept count: the number of slots, not of handles, and
    // noted once, so deletions during the walk do not change the decision.
    const std::size_t slots = m_Controller.size();
    if (slots == 0)
        return 0;

    const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
    for (std::size_t i = 0; i < limit; ++i) {
        TransSlot& slot = m_Controller[i];
        if (slot.m_Status != SLOT_IDLE)
            continue;
        if (mode != 1 && !(slots > m_KeepConnCount))
            break;
        DBPOOL_TRACE(2, "ForceReleaseConnection: delete TarnTransaction %p",
                     static_cast<const void*>(slot.m_pTransaction));
        closeSlot(i, CloseReason::Trimmed);
    }
    return 0;
}
