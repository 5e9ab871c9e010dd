// The maintenance pass that trims idle handles, and the pool's slot counters.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "SlotTable.h"

#include <ace/Guard_T.h>

#include <vector>

int TarnDBConnPoolImpl::handle()
{
    // Closed after the lock is let go: closing a connection may wait for the server.
    std::vector<TarnTransaction*> doomed;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (m_Controller.empty() || !m_Initialized)
            return 0;

        const unsigned int used = m_UsedTransCount.load();
        if (used >= m_KeepConnCount) {
            // Lent handles alone reach the kept count: every expired idle one may go.
            disconnectTransactions(0, doomed);
        } else {
            unsigned int staying = used;
            const std::size_t limit = walkLimit(m_Controller, m_MaxConnCount.load());
            for (std::size_t i = 0; i < limit; ++i) {
                TransSlot& slot = m_Controller[i];
                if (slot.m_Status == SLOT_IDLE && getDiff(slot.m_ReleaseTime) < m_TimeInterval)
                    ++staying;
            }
            // Zero or negative when lent and fresh handles already reach the kept count.
            disconnectTransactions(static_cast<int>(m_KeepConnCount) - static_cast<int>(staying), doomed);
        }
    }
    for (TarnTransaction* trans : doomed) {
        DBPOOL_TRACE(2, "disconnectTransactions: delete TarnTransaction %p", static_cast<const void*>(trans));
        delete trans;
    }
    return 0;
}

void TarnDBConnPoolImpl::disconnectTransactions(int spare, std::vector<TarnTransaction*>& doomed)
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
        doomed.push_back(takeHandle(slot));
    }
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
