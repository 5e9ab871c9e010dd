// The manager's singleton, its timer thread and tick, the switch, and shutdown.

#include "ScriptedDriver.h"
#include "ManagerInternals.h"
#include "TempDir.h"
#include "TraceCapture.h"

#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char* const kTrimLine = "disconnectTransactions: delete TarnTransaction";

bool waitUntil(const std::function<bool()>& condition, double seconds)
{
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (Clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string pointerText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

class ManagerLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_TIMEINTERVAL");
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_TIMEINTERVAL");
        TarnCompat::setCalendarOffset(0);
    }

    // A registered SQLite pool on a file of the test's folder.
    TarnDBConnPool* sqlitePool(TarnDBConnPoolMgr* mgr, const std::string& name, unsigned int max = 1,
                               unsigned int init = 1, unsigned int keep = 0)
    {
        return mgr->createDBConnPool(m_Dir.file(name), "", "tester", "", "sqlite", max, init, keep, "", 0);
    }

    // Borrows the one handle of a pool through the manager and gives it back.
    TarnTransaction* borrowAndGiveBack(TarnDBConnPoolMgr* mgr, const std::string& name)
    {
        ACE_Time_Value limit(5);
        TarnTransaction* t = mgr->getTransaction(m_Dir.file(name), &limit);
        EXPECT_NE(t, nullptr);
        if (t != nullptr)
            mgr->releaseTransaction(*t);
        return t;
    }
    // Waits until the tick that is due at once has come and its pass over the (still
    // empty) registry is over, so that later passes are the test's own.
    void waitForFirstTick(TarnDBConnPoolMgr* mgr)
    {
        ASSERT_TRUE(waitUntil(
            [&] {
                TarnManagerInspector::Timer t = TarnManagerInspector::timer(mgr);
                return !t.pending || t.dueInSeconds > 0.5;
            },
            2.0));
        // The timer is rescheduled just before its handler runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Moves the calendar clock so far ahead that every idle handle counts as idle too long.
    void ageEverything() { TarnCompat::setCalendarOffset(TarnCompat::calendarOffset() + 1000); }

    TempDir m_Dir{"tarn-mgr-life"};
};

TEST_F(ManagerLifecycle, ConcurrentFirstCallsBuildOneManagerWithOneThread)
{
    const int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<TarnDBConnPoolMgr*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            seen[static_cast<std::size_t>(i)] = TarnDBConnPoolMgr::instance();
        });
    go.store(true);
    for (std::thread& t : threads)
        t.join();

    ASSERT_NE(seen[0], nullptr);
    for (TarnDBConnPoolMgr* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(TarnDBConnPoolMgr::instance(), seen[0]);
    EXPECT_EQ(TarnManagerInspector::threadCount(seen[0]), 1u);
}

TEST_F(ManagerLifecycle, DestroyIsSafeWithoutManagerAndTwiceInARow)
{
    TarnDBConnPoolMgr::destroy();
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    ASSERT_NE(sqlitePool(mgr, "twice.db"), nullptr);
    TarnDBConnPoolMgr::destroy();
    TarnDBConnPoolMgr::destroy();

    // A fresh manager, usable as the first was.
    mgr = TarnDBConnPoolMgr::instance();
    EXPECT_EQ(TarnManagerInspector::threadCount(mgr), 1u);
    EXPECT_NE(sqlitePool(mgr, "again.db"), nullptr);
}

TEST_F(ManagerLifecycle, DestroyClosesEveryPoolAndANewManagerStartsEmptyWithTheSwitchOn)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    waitForFirstTick(mgr);
    ASSERT_NE(mgr->createDBConnPool("first", "srv", "u", "p", "oracle", 4, 2, 2, "", 0), nullptr);
    ASSERT_NE(mgr->createDBConnPool("second", "srv", "u", "p", "oracle", 4, 1, 1, "", 0), nullptr);
    ACE_Time_Value limit(5);
    TarnTransaction* lent = mgr->getTransaction("second", &limit);
    ASSERT_NE(lent, nullptr);
    mgr->setTimingPolicySwitch(false);
    EXPECT_EQ(driver->openConnections(), 3);

    setenv("DBPOOL_SHUTDOWN_WAIT", "0", 1);
    TraceCapture trace;
    TarnDBConnPoolMgr::destroy(); // the lent handle goes with its pool, at once
    unsetenv("DBPOOL_SHUTDOWN_WAIT");
    EXPECT_EQ(driver->openConnections(), 0);
    EXPECT_EQ(trace.count(5, "still lent"), 1);

    mgr = TarnDBConnPoolMgr::instance();
    EXPECT_EQ(TarnManagerInspector::registered(mgr), 0u);
    EXPECT_EQ(mgr->getDBConnPool("first"), nullptr);
    EXPECT_EQ(mgr->getMaxConnSize(), 0);
    EXPECT_TRUE(TarnManagerInspector::timingSwitch(mgr));
}

struct IntervalCase {
    const char* value; // null: the variable is not set
    long interval;     // 0: the timer fires once and is gone
};

class ManagerTickInterval : public ManagerLifecycle, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ManagerTickInterval, FirstTickComesAtOnceAndTheNextAfterTheInterval)
{
    const IntervalCase& c = GetParam();
    if (c.value != nullptr)
        setenv("DBPOOL_TIMEINTERVAL", c.value, 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();

    if (c.interval > 0) {
        // Scheduled due at once, the timer is soon rescheduled a whole interval ahead.
        ASSERT_TRUE(waitUntil(
            [&] {
                TarnManagerInspector::Timer t = TarnManagerInspector::timer(mgr);
                return t.pending && t.dueInSeconds > c.interval - 5;
            },
            2.0));
        TarnManagerInspector::Timer t = TarnManagerInspector::timer(mgr);
        EXPECT_EQ(t.intervalSeconds, c.interval);
        EXPECT_LE(t.dueInSeconds, c.interval + 0.5);
    } else {
        // Fired once at start-up, never again.
        EXPECT_TRUE(waitUntil([&] { return !TarnManagerInspector::timer(mgr).pending; }, 2.0));
    }
}

INSTANTIATE_TEST_SUITE_P(DBPOOL_TIMEINTERVAL, ManagerTickInterval,
                         ::testing::Values(IntervalCase{nullptr, 600}, IntervalCase{"", 600},
                                           IntervalCase{"30", 30}, IntervalCase{"45s", 45},
                                           IntervalCase{"0", 0}, IntervalCase{"abc", 0},
                                           IntervalCase{"-3", 0}));

TEST_F(ManagerLifecycle, TicksRepeatEveryIntervalAndRunTheMaintenancePass)
{
    setenv("DBPOOL_TIMEINTERVAL", "1", 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    ASSERT_NE(sqlitePool(mgr, "ticks.db"), nullptr);
    TraceCapture trace;

    // The times the tick wrote its lines, not when this thread saw them: a busy
    // machine may let it look late once and on time the next.
    std::vector<Clock::time_point> trims;
    for (int round = 0; round < 3; ++round) {
        int before = trace.count(2, kTrimLine);
        borrowAndGiveBack(mgr, "ticks.db");
        ageEverything();
        ASSERT_TRUE(waitUntil([&] { return trace.count(2, kTrimLine) > before; }, 5.0)) << "round " << round;
        trims.push_back(trace.timeOf(2, kTrimLine, before));
    }
    for (std::size_t i = 1; i < trims.size(); ++i) {
        double gap = std::chrono::duration<double>(trims[i] - trims[i - 1]).count();
        EXPECT_GE(gap, 0.8);
        EXPECT_LT(gap, 3.0);
    }
}

TEST_F(ManagerLifecycle, ZeroIntervalMaintainsOnlyAtStartUp)
{
    setenv("DBPOOL_TIMEINTERVAL", "0", 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    waitForFirstTick(mgr);
    ASSERT_FALSE(TarnManagerInspector::timer(mgr).pending);
    TraceCapture trace;
    // Its handle was never given back and the idle limit is 0: any pass would trim it.
    ASSERT_NE(sqlitePool(mgr, "once.db"), nullptr);

    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(trace.count(2, kTrimLine), 0);
    TarnManagerInspector::tick(mgr);
    EXPECT_EQ(trace.count(2, kTrimLine), 1);
}

TEST_F(ManagerLifecycle, SwitchOffLeavesPoolsAloneUntilItIsOnAgain)
{
    setenv("DBPOOL_TIMEINTERVAL", "1", 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    waitForFirstTick(mgr);
    mgr->setTimingPolicySwitch(false);
    TraceCapture trace;
    ASSERT_NE(sqlitePool(mgr, "switch.db"), nullptr); // its handle counts as idle too long at once

    EXPECT_EQ(TarnManagerInspector::tick(mgr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(trace.count(2, kTrimLine), 0);

    Clock::time_point on = Clock::now();
    mgr->setTimingPolicySwitch(true);
    ASSERT_TRUE(waitUntil([&] { return trace.count(2, kTrimLine) == 1; }, 5.0));
    EXPECT_LT(secondsSince(on), 2.5);
}

TEST_F(ManagerLifecycle, TickVisitsPoolsInByteOrderOfTheirNames)
{
    setenv("DBPOOL_TIMEINTERVAL", "1", 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    waitForFirstTick(mgr);
    mgr->setTimingPolicySwitch(false);
    // Created out of order; byte order puts upper case first: A, B, a.
    const std::vector<std::string> created = {"B", "a", "A"};
    std::vector<std::string> handleOf(created.size());
    for (std::size_t i = 0; i < created.size(); ++i) {
        ASSERT_NE(sqlitePool(mgr, created[i]), nullptr);
        handleOf[i] = pointerText(borrowAndGiveBack(mgr, created[i]));
    }
    ageEverything();
    TraceCapture trace;
    mgr->setTimingPolicySwitch(true);
    ASSERT_TRUE(waitUntil([&] { return trace.count(2, kTrimLine) == 3; }, 5.0));

    std::vector<std::string> order;
    for (const TraceCapture::Line& line : trace.lines())
        for (std::size_t i = 0; i < created.size(); ++i)
            if (line.text.find(kTrimLine) != std::string::npos && line.text.find(handleOf[i]) != std::string::npos)
                order.push_back(created[i]);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "a"}));
}

} // namespace
