#ifndef TARN_TESTS_POOLINTERNALS_H
#define TARN_TESTS_POOLINTERNALS_H

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolImpl.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Guard_T.h>

#include <cstddef>
#include <string>

// Reads, and where a test needs it sets, the private state of a pool and of a
// handle. Every function takes the facade or the implementation. Slot and count
// reads take the pool's lock, so they wait while the pool is inside an operation.
struct TarnPoolInspector {
    static TarnDBConnPoolImpl& impl(TarnDBConnPool& pool) { return *pool.m_pImpl; }
    static TarnDBConnPoolImpl& impl(TarnDBConnPoolImpl& pool) { return pool; }
    static TarnTransactionImpl* impl(TarnTransaction& trans) { return trans.m_pImpl; }

    template <class Pool>
    static std::size_t slotCount(Pool& pool)
    {
        TarnDBConnPoolImpl& p = impl(pool);
        ACE_Guard<ACE_Thread_Mutex> guard(p.m_Mutex);
        return p.m_Controller.size();
    }
    // Slot i as it is now: status (as the pool's lender has it), release stamp, handle.
    template <class Pool>
    static TransSlot slot(Pool& pool, std::size_t i)
    {
        TarnDBConnPoolImpl& p = impl(pool);
        ACE_Guard<ACE_Thread_Mutex> guard(p.m_Mutex);
        TransSlot s = p.m_Controller.at(i);
        s.m_Status = p.slotStatus(i);
        return s;
    }
    template <class Pool>
    static int slotStatus(Pool& pool, std::size_t i) { return slot(pool, i).m_Status; }
    template <class Pool>
    static __int64 releaseTime(Pool& pool, std::size_t i) { return slot(pool, i).m_ReleaseTime; }
    template <class Pool>
    static TarnTransaction* handle(Pool& pool, std::size_t i) { return slot(pool, i).m_pTransaction; }
    template <class Pool>
    static void setReleaseTime(Pool& pool, std::size_t i, __int64 stamp)
    {
        TarnDBConnPoolImpl& p = impl(pool);
        ACE_Guard<ACE_Thread_Mutex> guard(p.m_Mutex);
        p.m_Controller.at(i).m_ReleaseTime = stamp;
    }

    template <class Pool>
    static bool initialized(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_Initialized; }); }
    template <class Pool>
    static unsigned int initConnCount(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_InitConnCount; }); }
    template <class Pool>
    static unsigned int keepConnCount(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_KeepConnCount; }); }
    template <class Pool>
    static void setKeepConnCount(Pool& pool, unsigned int keep)
    {
        locked(pool, [keep](TarnDBConnPoolImpl& p) { return p.m_KeepConnCount = keep; });
    }
    template <class Pool>
    static int timeout(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_Timeout; }); }
    // Read once at construction and not changed afterwards: no lock.
    template <class Pool>
    static int timeInterval(Pool& pool) { return impl(pool).m_TimeInterval; }
    template <class Pool>
    static void setTimeInterval(Pool& pool, int seconds)
    {
        locked(pool, [seconds](TarnDBConnPoolImpl& p) { return p.m_TimeInterval = seconds; });
    }
    template <class Pool>
    static std::string dbName(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_DBName; }); }
    template <class Pool>
    static SAClient_t dbClient(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_DBClient; }); }
    template <class Pool>
    static unsigned int usedTransCount(Pool& pool) { return static_cast<unsigned int>(impl(pool).getUsedTransCount()); }
    template <class Pool>
    static unsigned int maxConnCount(Pool& pool) { return impl(pool).m_MaxConnCount.load(); }
    template <class Pool>
    static bool svcStarted(Pool& pool) { return impl(pool).m_SvcStarted.load(); }
    // Threads inside getTransaction now, and whether finalize has closed the pool.
    template <class Pool>
    static unsigned int borrowers(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_Borrowers.load(); }); }
    // Borrowers waiting in the queue for a handle.
    template <class Pool>
    static unsigned int waiters(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.waitingBorrowers(); }); }
    // The longest waiter asleep, with no wake-up on its way, while a slot holds an
    // idle handle.
    template <class Pool>
    static bool idleBesideWaiter(Pool& pool)
    {
        return locked(pool, [](TarnDBConnPoolImpl& p) { return p.idleBesideWaiter(); });
    }
    // From the lender's own record of who sleeps: 0 when no slot that a waiter may
    // take lies beside waiters that cannot take it now, 1 when those that could are
    // woken and not running yet, 2 when they sleep with no wake-up on its way, 3
    // when they sleep beside an empty slot only.
    template <class Pool>
    static int neglectedWaiters(Pool& pool)
    {
        return locked(pool, [](TarnDBConnPoolImpl& p) { return p.neglectedWaiters(); });
    }
    // The lender's longest waiter, in one look: when it joined the queue (0: none
    // waits), whether it sleeps, and the returns counted so far.
    struct QueueHead {
        std::int64_t queuedAtNs = 0;
        bool asleep = false;
        std::uint64_t returns = 0;
    };
    template <class Pool>
    static QueueHead queueHead(Pool& pool)
    {
        return locked(pool, [](TarnDBConnPoolImpl& p) {
            QueueHead h;
            p.lookAtQueueHead(h.queuedAtNs, h.asleep, h.returns);
            return h;
        });
    }
    template <class Pool>
    static bool closing(Pool& pool) { return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_Closing.load(); }); }
    // Closes the pool as the manager's shutdown does, without waiting for anything.
    template <class Pool>
    static void setClosing(Pool& pool)
    {
        impl(pool).close();
    }
    template <class Pool>
    static SADataSource* dataSource(Pool& pool)
    {
        return locked(pool, [](TarnDBConnPoolImpl& p) { return p.m_pDataSource; });
    }

private:
    template <class Pool, class F>
    static auto locked(Pool& pool, F f) -> decltype(f(impl(pool)))
    {
        TarnDBConnPoolImpl& p = impl(pool);
        ACE_Guard<ACE_Thread_Mutex> guard(p.m_Mutex);
        return f(p);
    }
};

#endif
