// destroy() with borrowers about: waiters are woken with null, nothing is lent
// once the shutdown began, handles may come back through instance() for the
// grace period, and handles never given back are deleted after it.

#include "ManagerInternals.h"
#include "MustFinish.h"
#include "PoolInternals.h"
#include "RunQueueDelay.h"
#include "TempDir.h"
#include "TraceCapture.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays a shutdown against borrowers of a single SQLite pool and checks what each side gets and
// how long destroy() takes. The fixture starts each test with a fresh manager. Most tests lend
// handles, start destroy() on a second thread and, once the manager has left its OPEN stage,
// borrow from it or return handles to it. The returns are what let destroy() finish early, so
// elapsed time tells an early end from a grace period that ran out. The text below is looked for
// in the trace to tell whether a handle was still out at the end.
const char* const kStillLentLine = "still lent";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        // The condition is asked once more at the deadline, so a thread that was held up between
        // the two checks does not fail a condition that has meanwhile come true.
        if (Clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ManagerShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable is cleared first, so a test that does not set it runs with the default
        // grace period.
        unsetenv("DBPOOL_SHUTDOWN_WAIT");
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
        m_Name = m_Dir.file("shut.db");
    }
    void TearDown() override
    {
        // With no grace period, a handle left lent by a failed assertion does not slow the
        // clean-up.
        setenv("DBPOOL_SHUTDOWN_WAIT", "0", 1);
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_SHUTDOWN_WAIT");
    }

    // Passes max as the initial size too, so the pool starts at its full size.
    TarnDBConnPool* pool(unsigned int max)
    {
        return m_Mgr->createDBConnPool(m_Name, "", "tester", "", "sqlite", max, max, 0, "", 0);
    }
    // A zero limit asks without waiting, whereas a null limit would wait until a handle came back.
    TarnTransaction* borrowNow()
    {
        ACE_Time_Value none(0);
        return m_Mgr->getTransaction(m_Name, &none);
    }
    // destroy() on a thread of its own, so that the test can act while it runs.
    std::future<void> destroyInBackground()
    {
        // The future comes from std::async, so its destructor blocks until destroy() ends. Callers
        // have to keep it while they act on the closing manager.
        std::future<void> done = std::async(std::launch::async, [] { TarnDBConnPoolMgr::destroy(); });
        // The closing stage begins once the timer thread is joined: at once.
        EXPECT_TRUE(waitUntil([&] { return TarnManagerInspector::stage(m_Mgr) != TarnDBConnPoolMgrImpl::OPEN; },
                              5000ms));
        return done;
    }

    // TearDown destroys the manager before the members go, so the database file outlives the pool
    // that uses it.
    TempDir m_Dir{"tarn-mgr-shut"};
    std::string m_Name;
    TarnDBConnPoolMgr* m_Mgr = nullptr;
};

TEST_F(ManagerShutdown, WaitersGetNullAndHandlesComeBackThroughInstanceDuringTheGracePeriod)
{
    // Eight seconds is twice the bound checked at the end, so finishing in under four shows that
    // the last return ended the wait.
    setenv("DBPOOL_SHUTDOWN_WAIT", "8", 1);
    TarnDBConnPool* p = pool(4);
    ASSERT_NE(p, nullptr);
    std::vector<TarnTransaction*> lent;
    for (int i = 0; i < 4; ++i) {
        lent.push_back(borrowNow());
        ASSERT_NE(lent.back(), nullptr);
    }

    // Eight waiters, half without a limit, half with one longer than the test.
    const int kWaiters = 8;
    std::vector<std::future<TarnTransaction*>> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(std::async(std::launch::async, [this, i] {
            // The limit lives in the waiter's own frame for the whole call. At 60 s it cannot run
            // out within the 5 s allowed below, so a null comes from the shutdown and not from a
            // timeout.
            ACE_Time_Value longer(60);
            return TarnDBConnPoolMgr::instance()->getTransaction(m_Name, i % 2 == 0 ? nullptr : &longer);
        }));
    // All eight have to be in the pool before destroy() starts. A late one would be refused on
    // arrival and prove nothing about waking waiters.
    ASSERT_TRUE(waitUntil([&] { return TarnPoolInspector::borrowers(*p) == kWaiters; }, 5000ms));
    TraceCapture trace;

    Clock::time_point start = Clock::now();
    std::future<void> destroying = destroyInBackground();
    for (std::future<TarnTransaction*>& w : waiters)
        EXPECT_EQ(mustFinish(w, 5s, "a waiter woken by destroy"), nullptr)
            << "a handle was lent after the shutdown began";
    EXPECT_EQ(destroying.wait_for(0ms), std::future_status::timeout) << "the grace period was not given";

    // Given back through whatever instance() says now: the closing manager.
    for (TarnTransaction* t : lent) {
        // Checked before each return: at the fourth check one handle is still out, so destroy()
        // cannot have finished on the returns. After the last one, instance() may already give a
        // new manager.
        ASSERT_EQ(TarnDBConnPoolMgr::instance(), m_Mgr);
        TarnDBConnPoolMgr::instance()->releaseTransaction(*t);
    }
    mustFinish(destroying, 10s, "destroy after every handle came back");
    EXPECT_LT(secondsSince(start), 4.0) << "destroy waited on after the last return";
    EXPECT_EQ(trace.count(5, kStillLentLine), 0);
    EXPECT_NE(TarnDBConnPoolMgr::instance(), m_Mgr);
}

TEST_F(ManagerShutdown, WaiterWithoutLimitIsWokenAndTheHoldersReturnEndsTheDefaultGracePeriod)
{
    ASSERT_NE(pool(1), nullptr);
    TarnTransaction* held = borrowNow();
    ASSERT_NE(held, nullptr);
    std::future<TarnTransaction*> waiter = std::async(
        std::launch::async, [this] { return TarnDBConnPoolMgr::instance()->getTransaction(m_Name, nullptr); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the borrower did not wait";

    Clock::time_point start = Clock::now();
    std::future<void> destroying = destroyInBackground();
    EXPECT_EQ(mustFinish(waiter, 5s, "the waiter woken by destroy"), nullptr);

    // The return runs on another thread than the borrow, and its wait can be bounded.
    std::future<void> giving =
        std::async(std::launch::async, [held] { TarnDBConnPoolMgr::instance()->releaseTransaction(*held); });
    mustFinish(giving, 5s, "the return during destroy");
    mustFinish(destroying, 5s, "destroy after the return");
    EXPECT_LT(secondsSince(start), 4.0);
    // instance() after destroy: a fresh manager, usable at once.
    TarnDBConnPoolMgr* fresh = TarnDBConnPoolMgr::instance();
    EXPECT_NE(fresh, m_Mgr);
    // Pools do not carry over: the new manager starts with none registered.
    EXPECT_EQ(TarnManagerInspector::registered(fresh), 0u);
}

TEST_F(ManagerShutdown, ClosingManagerAnswersAtOnceAndStaysSafeToCallAfterwards)
{
    TarnDBConnPool* p = pool(1);
    ASSERT_NE(p, nullptr);
    TarnTransaction* held = borrowNow();
    ASSERT_NE(held, nullptr);

    std::future<void> destroying = destroyInBackground();
    ASSERT_EQ(TarnDBConnPoolMgr::instance(), m_Mgr);
    ACE_Time_Value fiveSeconds(5);
    const TarnTest::Stopwatch took;
    // The only handle is lent, so an open manager would wait 5 s here and without end in the next
    // call. One second for all five calls shows that none of them waited.
    EXPECT_EQ(m_Mgr->getTransaction(m_Name, &fiveSeconds), nullptr);
    EXPECT_EQ(m_Mgr->getTransaction(m_Name, nullptr), nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool(m_Name), nullptr);
    EXPECT_EQ(m_Mgr->createDBConnPool(m_Dir.file("late.db"), "", "tester", "", "sqlite", 1, 1, 0, "", 0), nullptr);
    EXPECT_EQ(m_Mgr->createDBConnPool(m_Name, "", "tester", "", "sqlite", 3, 1, 0, "", 0), nullptr);
    EXPECT_LT(took.seconds(), 1.0);
    // The pool may be read here because the lent handle still holds destroy() back. It is not
    // touched after the return below.
    EXPECT_EQ(p->getTransactionPoolSize(), 1); // the closing pool was not resized

    // A second destroy meanwhile waits for the first, and deletes nothing twice.
    std::future<void> second = std::async(std::launch::async, [] { TarnDBConnPoolMgr::destroy(); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    // This one return lets both destroy() calls finish.
    m_Mgr->releaseTransaction(*held);
    mustFinish(destroying, 5s, "the first destroy");
    mustFinish(second, 5s, "the second destroy");

    // The old pointer is still safe to call: every call answers at once.
    EXPECT_EQ(m_Mgr->getTransaction(m_Name, nullptr), nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool(m_Name), nullptr);
    EXPECT_EQ(m_Mgr->createDBConnPool(m_Dir.file("later.db"), "", "tester", "", "sqlite", 1, 1, 0, "", 0),
              nullptr);
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 0);
    EXPECT_TRUE(m_Mgr->getAllStats().empty());
    EXPECT_EQ(m_Mgr->ForceReleaseConnection(1), 0);
    EXPECT_NE(TarnDBConnPoolMgr::instance(), m_Mgr);
}

// The lower bound shows that the wait was given, the upper that it ended: "1" must take from 0.9 s
// to under 3 s. "-4" has the same bounds as "0", so a negative value means no wait.
struct GraceCase {
    const char* wait; // DBPOOL_SHUTDOWN_WAIT
    double atLeast, atMost; // seconds destroy takes
};

class ManagerShutdownGrace : public ManagerShutdown, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(ManagerShutdownGrace, HandleNeverGivenBackIsDeletedWithAFailureLineAfterTheWait)
{
    const GraceCase& c = GetParam();
    setenv("DBPOOL_SHUTDOWN_WAIT", c.wait, 1);
    ASSERT_NE(pool(2), nullptr);
    ASSERT_NE(borrowNow(), nullptr); // kept for ever
    TraceCapture trace;

    Clock::time_point start = Clock::now();
    TarnDBConnPoolMgr::destroy();
    double took = secondsSince(start);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
    // One of the two handles is lent and the other idle, and exactly one line is expected.
    EXPECT_EQ(trace.count(5, kStillLentLine), 1);
}

INSTANTIATE_TEST_SUITE_P(DBPOOL_SHUTDOWN_WAIT, ManagerShutdownGrace,
                         ::testing::Values(GraceCase{"0", 0.0, 1.0}, GraceCase{"1", 0.9, 3.0},
                                           GraceCase{"-4", 0.0, 1.0}));

} // namespace
