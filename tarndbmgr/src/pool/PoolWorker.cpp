#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "SlotTable.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include <memory>
#include <mutex>

namespace {

std::mutex s_ClientMutex;

// Initialises the database client on the process's one client connection, which
// the first worker creates and nobody deletes. Workers of several pools may start
// at once: the lock makes one object and keeps their setClient calls apart.
void initialiseClient()
{
    std::lock_guard<std::mutex> guard(s_ClientMutex);
    static SAConnection* s_pClient = nullptr;
    if (s_pClient == nullptr)
        s_pClient = new SAConnection();
    s_pClient->setClient(SA_Client_SQLServer);
}

} // namespace

int TarnDBConnPoolImpl::svc()
{
    if (!m_SvcStarted.load()) {
        try {
            initialiseClient();
        } catch (SAException& e) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::setClient: %s", DBExeptionToStr(e).c_str());
        }
        m_SvcStarted.store(true);
    }

    int* stop = nullptr;
    while (stop == nullptr) {
        ACE_Message_Block* block = nullptr;
        if (getq(block) == -1) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::svc: getq failed");
            continue;
        }
        int* data = reinterpret_cast<int*>(block->base());
        block->release();
        // Anything but the stop message is dropped; finalize is the only sender.
        if (data != nullptr && *data == 0)
            stop = data;
    }

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // Lent handles go too: a borrower that still holds one has outstayed the shutdown.
    for (const TransSlot& slot : m_Controller)
        if (slot.m_Status == SLOT_BUSY && slot.m_pTransaction != nullptr)
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::svc: pool %s deletes TarnTransaction %p, still lent",
                         m_DBName.c_str(), static_cast<const void*>(slot.m_pTransaction));
    deleteAllSlots(m_Controller);
    delete stop;
    return 0;
}

void TarnDBConnPoolImpl::close()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    m_Closing = true;
    wakeAll();
    m_Cond.broadcast();
}

bool TarnDBConnPoolImpl::awaitReturns(const ACE_Time_Value& limit)
{
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> deadline = ACE_Monotonic_Time_Policy()();
    deadline += limit;
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // A return during the close broadcasts, so this wait cannot take a borrower's wake-up.
    while (m_UsedTransCount.load(std::memory_order_relaxed) > 0 && !m_Controller.empty())
        if (m_Cond.wait(&deadline) == -1)
            break;
    return m_UsedTransCount.load(std::memory_order_relaxed) == 0 || m_Controller.empty();
}

int TarnDBConnPoolImpl::finalize()
{
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        m_Closing = true;
        wakeAll();
        m_Cond.broadcast();
        // Nobody may still be inside getTransaction, or rolling a returned handle
        // back, when the pool's memory goes. The last to leave with the lock
        // broadcasts; one that leaves with a handle cannot, so the wait polls.
        while (m_Borrowers.load() > 0 || m_Returners > 0) {
            ACE_Time_Value_T<ACE_Monotonic_Time_Policy> soon = ACE_Monotonic_Time_Policy()();
            soon += ACE_Time_Value(0, 10000);
            m_Cond.wait(&soon);
        }
    }

    // No worker, no message: one queued for nobody would never be freed.
    if (thr_count() > 0) {
        std::unique_ptr<int> stop(new int(0));
        std::unique_ptr<ACE_Message_Block> block(
            new ACE_Message_Block(reinterpret_cast<const char*>(stop.get()), sizeof(int), 0));
        if (putq(block.get()) != -1) {
            block.release();
            stop.release();
        }
    }
    wait();
    return 0;
}
