// A pool set up while its server did not answer (TarnPoolGuards::lazyStart): it
// lends as borrowers come, connecting for each, and its worker makes the initial
// handles once the server answers.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "SlotLender.h"

#include <ace/Guard_T.h>

void TarnDBConnPoolImpl::startLazyFill()
{
    if (m_InitConnCount == 0)
        return;
    m_LazyFill.store(true, std::memory_order_release);
    wakeWorker();
}

bool TarnDBConnPoolImpl::lazyFill()
{
    unsigned int needed = 0;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (m_Closing.load() || !m_pLender)
            return true;
        // Borrowers' own connects count: they may have made the handles already.
        const unsigned int held = heldHandles();
        needed = held < m_InitConnCount ? m_InitConnCount - held : 0;
    }
    return needed == 0 || openHandles(needed, false);
}
