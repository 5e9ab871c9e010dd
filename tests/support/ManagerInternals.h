#ifndef TARN_TESTS_MANAGERINTERNALS_H
#define TARN_TESTS_MANAGERINTERNALS_H

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnDBConnPoolMgrImpl.h>

#include <ace/Guard_T.h>
#include <ace/Thread_Manager.h>
#include <ace/Timer_Heap.h>

#include <cstddef>
#include <functional>
#include <string>

// Reads the private state of the pool manager for tests: its thread, its
// maintenance timer, its switch, its stage and its registry. The registry is
// read as a published snapshot, valid while the manager is not shut down.
struct TarnManagerInspector {
    static TarnDBConnPoolMgrImpl& impl(TarnDBConnPoolMgr* mgr) { return *mgr->m_pImpl; }

    static bool timingSwitch(TarnDBConnPoolMgr* mgr) { return impl(mgr).m_TimingPolicySwitch.load(); }
    static std::size_t threadCount(TarnDBConnPoolMgr* mgr)
    {
        ACE_Thread_Manager* threads = impl(mgr).thr_mgr();
        return threads ? threads->count_threads() : 0;
    }

    // The maintenance timer as the reactor holds it: whether it is still pending,
    // its repeat interval, and the seconds until it is next due.
    struct Timer {
        bool pending = false;
        long intervalSeconds = 0;
        double dueInSeconds = 0;
    };
    static Timer timer(TarnDBConnPoolMgr* mgr)
    {
        Timer t;
        // The select reactor keeps its timers in a heap guarded by its own mutex,
        // which the reactor's thread takes for every change.
        auto* heap = dynamic_cast<ACE_Timer_Heap*>(impl(mgr).m_Reactor.timer_queue());
        if (heap == nullptr)
            return t;
        ACE_Guard<ACE_SYNCH_RECURSIVE_MUTEX> guard(heap->mutex());
        if (heap->is_empty())
            return t;
        ACE_Timer_Node_T<ACE_Event_Handler*>* node = heap->get_first();
        t.pending = node != nullptr;
        if (node != nullptr) {
            t.intervalSeconds = node->get_interval().sec();
            ACE_Time_Value left = node->get_timer_value() - heap->gettimeofday();
            t.dueInSeconds = static_cast<double>(left.sec()) + static_cast<double>(left.usec()) / 1e6;
        }
        return t;
    }

    static std::size_t registered(TarnDBConnPoolMgr* mgr)
    {
        const auto* registry = impl(mgr).m_pRegistry.load();
        return registry == nullptr ? 0 : registry->m_Pools.size();
    }
    // The registered pool whose handles carry dbName, or null.
    static TarnDBConnPool* poolByDBName(TarnDBConnPoolMgr* mgr, const std::string& dbName)
    {
        const auto* registry = impl(mgr).m_pRegistry.load();
        if (registry == nullptr)
            return nullptr;
        return registry->m_PoolsByDBName.find(dbName);
    }
    // The manager's stage: OPEN, CLOSING or CLOSED.
    static int stage(TarnDBConnPoolMgr* mgr) { return impl(mgr).m_State.load(); }

    // Runs f while the registry's insertion lock is held, as a creator holds it.
    static void withRegistryLocked(TarnDBConnPoolMgr* mgr, const std::function<void()>& f)
    {
        ACE_Guard<ACE_Thread_Mutex> guard(impl(mgr).m_PoolMapLock);
        f();
    }
    // One tick, on the calling thread.
    static int tick(TarnDBConnPoolMgr* mgr) { return impl(mgr).handle_timeout(ACE_Time_Value::zero, nullptr); }
};

#endif
