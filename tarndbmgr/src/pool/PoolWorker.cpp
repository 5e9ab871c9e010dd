#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "../common/ThreadMarks.h"
#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value_T.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex s_ClientMutex;

// How often the worker looks for handles held too long while leak detection is on.
const long kLeakScanMicros = 250000;

// When a lazily started pool's worker tries its initial connects again: 100 ms
// after the failed set-up, then after pauses that double up to a second.
class LazyFillClock {
public:
    using Clock = std::chrono::steady_clock;

    bool due() const { return Clock::now() >= m_Due; }
    long microsLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_Due - Clock::now()).count();
        return left > 0 ? static_cast<long>(left) : 0;
    }
    void failed()
    {
        m_Due = Clock::now() + std::chrono::microseconds(m_PauseUs);
        m_PauseUs = std::min(m_PauseUs * 2, kLongestPauseUs);
    }

private:
    static constexpr long kFirstPauseUs = 100000;
    static constexpr long kLongestPauseUs = 1000000;
    Clock::time_point m_Due = Clock::now() + std::chrono::microseconds(kFirstPauseUs);
    long m_PauseUs = kFirstPauseUs * 2;
};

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
    LazyFillClock fill;
    while (stop == nullptr) {
        ACE_Message_Block* block = nullptr;
        // A lazily started pool makes its initial handles here, trying again
        // after a growing pause while the server does not answer.
        const bool fills = m_LazyFill.load(std::memory_order_acquire);
        if (fills && fill.due()) {
            if (lazyFill()) {
                m_LazyFill.store(false);
                fill = LazyFillClock();
            } else {
                fill.failed();
            }
            continue;
        }
        // With leak detection on, the wait ends in time for the next scan.
        const bool scans = m_pWatch->leakSeconds.load(std::memory_order_relaxed) > 0;
        ACE_Time_Value until;
        if (scans || fills) {
            long micros = scans ? kLeakScanMicros : LONG_MAX;
            if (fills)
                micros = std::min(micros, fill.microsLeft());
            until = ACE_OS::gettimeofday() + ACE_Time_Value(0, micros);
        }
        if (getq(block, scans || fills ? &until : nullptr) == -1) {
            if (errno != EWOULDBLOCK)
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::svc: getq failed");
            else if (scans)
                reportLeaks();
            continue;
        }
        int* data = reinterpret_cast<int*>(block->base());
        block->release();
        // Anything but the stop message is dropped; finalize is the only sender.
        if (data != nullptr && *data == 0)
            stop = data;
    }

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    // Borrows and returns from now on find no table.
    m_pReady.store(nullptr);
    // Lent handles go too: a borrower that still holds one has outstayed the shutdown.
    for (std::size_t i = 0; i < m_Controller.size(); ++i)
        if (m_pLender && m_pLender->isHeld(i) && m_Controller[i].m_pTransaction != nullptr)
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::svc: pool %s deletes TarnTransaction %p, still lent",
                         m_DBName.c_str(), static_cast<const void*>(m_Controller[i].m_pTransaction));
    for (std::size_t i = 0; i < m_Controller.size(); ++i)
        delete closeSlot(i, CloseReason::Shutdown);
    m_Controller.clear();
    delete stop;
    return 0;
}

void TarnDBConnPoolImpl::close()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    m_Closing = true;
    // Every waiting and later borrower gets null; one that claimed before cannot
    // finish its lending.
    if (m_pLender)
        m_pLender->close();
}

bool TarnDBConnPoolImpl::awaitReturns(const ACE_Time_Value& limit)
{
    SlotLender* lender = nullptr;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        if (m_Controller.empty() || !m_pLender)
            return true;
        lender = m_pLender.get();
    }
    // The lender outlives the pool's stop; the wait holds no lock of the pool's.
    ACE_Time_Value_T<ACE_Monotonic_Time_Policy> deadline = ACE_Monotonic_Time_Policy()();
    deadline += limit;
    const std::int64_t deadlineNs = static_cast<std::int64_t>(deadline.sec()) * 1000000000 +
                                    static_cast<std::int64_t>(deadline.usec()) * 1000;
    return lender->awaitNoneHeld(deadlineNs);
}

int TarnDBConnPoolImpl::finalize()
{
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        m_Closing = true;
        if (m_pLender)
            m_pLender->close();
        // Nobody may still be inside getTransaction, or rolling a returned handle
        // back, when the pool's memory goes. Borrowers on the quick path are marked
        // on their threads; they leave within a few instructions. The marks come
        // first: a borrower counts itself in m_Borrowers before it leaves its mark.
        ThreadMarks::Inside quick(ThreadMarks::Lending);
#ifndef TARN_MUTANT_SHUTDOWN_NO_WAIT
        while (quick.any() || m_Borrowers.load() > 0 || m_Returners > 0) {
#else
        while (m_Returners > 0) {
#endif
            guard.release();
            ACE_OS::sleep(ACE_Time_Value(0, 1000));
            guard.acquire();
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

// Writes a line for each handle held past the leak limit that has not had one in
// this lending. The lines are written after the lock is let go.
void TarnDBConnPoolImpl::reportLeaks()
{
    std::vector<LeakFinding> found;
    std::string pool;
    int limit = 0;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
        limit = m_pWatch->guards.leakSeconds;
        if (limit <= 0)
            return;
        // Read a tick late, so that a handle is never reported before it was held
        // its whole limit: the lending's stamp may lag its moment by up to a tick.
        findLeaks(m_Controller, m_pWatch->slots, guardClockNs() - guardClockLagNs(), limit, found,
                  [this](std::size_t i) { return m_pLender && m_pLender->isHeld(i); });
        if (found.empty())
            return;
        m_pWatch->stats.leaksFound(found.size());
        pool = m_DBName;
    }
    for (const LeakFinding& f : found)
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::svc pool %s: TarnTransaction %p held by thread %ld for %.1f s, longer than the leak limit of %d s",
                     pool.c_str(), f.handle, f.thread, f.heldSeconds, limit);
}

// Makes the worker look at its settings again: a message that is not the stop
// message, which the loop drops. Its data is a constant the block does not own.
void TarnDBConnPoolImpl::wakeWorker()
{
    static const int s_Wake = 1;
    if (thr_count() == 0)
        return; // a worker started later reads the settings as it starts
    std::unique_ptr<ACE_Message_Block> block(
        new ACE_Message_Block(reinterpret_cast<const char*>(&s_Wake), sizeof(int), 0));
    if (putq(block.get()) != -1)
        block.release();
}
