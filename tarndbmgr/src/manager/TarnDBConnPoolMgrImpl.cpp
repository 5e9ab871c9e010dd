#include "tarndbmgr/TarnDBConnPoolMgrImpl.h"

#include <tarndbmgr/TarnCommonUtils.h>
#include <TarnAceUse.h>

#include <ace/High_Res_Timer.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <ace/Timer_Queue.h>

#include <cstdlib>
#include <string>

namespace {

// Seconds between ticks when DBPOOL_TIMEINTERVAL says nothing.
const int kDefaultTickSeconds = 600;

int tickIntervalSeconds()
{
    std::string text = TarnCommonUtils::Tarngetenv("DBPOOL_TIMEINTERVAL");
    return text.empty() ? kDefaultTickSeconds : std::atoi(text.c_str());
}

} // namespace

TarnDBConnPoolMgrImpl::TarnDBConnPoolMgrImpl()
    // A thread manager of our own, so that shutdown joins exactly the manager's thread.
    : ACE_Task<ACE_MT_SYNCH>(new ACE_Thread_Manager(), 0),
      m_pRegistry(new Registry()),
      m_TimingPolicySwitch(true),
      m_TimerId(-1),
      m_Reactor(),
      m_PoolMapLock(),
      m_State(OPEN),
      m_ShutdownStarted(false)
{
    // Before the manager's thread, its first ACE thread.
    TarnCompat::useAce();
    // Pools start their worker threads on ACE's process-wide thread manager, which
    // ACE makes at its first use without a safe publication. Creations now run
    // side by side: make it here, where the instance lock orders it before them.
    ACE_Thread_Manager::instance();
    int interval = tickIntervalSeconds();
    // Ticks keep their pace when the calendar clock is set.
    m_Reactor.timer_queue()->gettimeofday(ACE_High_Res_Timer::gettimeofday_hr);
    // Due at once; an interval of 0 or less makes ACE fire it only that once.
    m_TimerId = m_Reactor.schedule_timer(this, 0, ACE_Time_Value::zero, ACE_Time_Value(interval, 0));
    activate();
}

TarnDBConnPoolMgrImpl::~TarnDBConnPoolMgrImpl()
{
    try {
        shutdown();
    } catch (...) {
    }
}

void TarnDBConnPoolMgrImpl::stopTimer()
{
    m_Reactor.cancel_timer(m_TimerId, 0, 1);
    m_Reactor.end_reactor_event_loop();
    if (ACE_Thread_Manager* threads = thr_mgr()) {
        threads->wait();
        thr_mgr(0);
        delete threads;
    }
    ACE_Event_Handler::reactor(0);
    // Its notification pipe and timer heap go now, not when this object does.
    m_Reactor.close();
}

int TarnDBConnPoolMgrImpl::svc()
{
    // A reactor serves only its owner's event loop.
    m_Reactor.owner(ACE_Thread::self());
    m_Reactor.run_reactor_event_loop();
    return 0;
}

int TarnDBConnPoolMgrImpl::handle_timeout(const ACE_Time_Value& /*current_time*/, const void* /*act*/)
{
    if (!m_TimingPolicySwitch.load())
        return 0;
    // Pools and snapshots outlive the manager's thread, which the shutdown joins
    // before it deletes either: the walk needs no lock and no count.
    const Registry* current = m_pRegistry.load(std::memory_order_acquire);
    if (current == nullptr)
        return 0;
    for (const auto& entry : current->m_Pools) {
        // Nothing may unwind into the reactor: it would end the manager's thread,
        // and maintenance with it. One pool's failure must not cost the others
        // their pass either.
        try {
            entry.second->m_pImpl->handle();
        } catch (...) {
        }
    }
    return 0;
}

void TarnDBConnPoolMgrImpl::setTimingPolicySwitch(bool on) { m_TimingPolicySwitch.store(on); }
