// What a destroyed manager leaves behind: a few bytes for its facade, however many
// instance()/destroy() cycles a process runs, while every pointer to an old manager
// stays safe to call and answers at once, even one that was in the middle of a
// call, or of a pool creation, when its manager went.

#include "ManagerInternals.h"
#include "MustFinish.h"
#include "RunQueueDelay.h"
#include "ScriptedDriver.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstddef>
// The sanitizers' allocator keeps its own count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes the process has allocated and not freed.
long long liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void cycle()
{
    TarnDBConnPoolMgr::instance()->setTimingPolicySwitch(false);
    TarnDBConnPoolMgr::destroy();
}

class ManagerRetirement : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("DBPOOL_SHUTDOWN_WAIT", "0", 1);
        // Whatever a first retirement sets up once for the process is done here.
        for (int i = 0; i < 20; ++i)
            cycle();
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        unsetenv("DBPOOL_SHUTDOWN_WAIT");
    }
};

// Every call of the facade, on a manager that is gone: each answers at once with
// nothing done.
void expectClosed(TarnDBConnPoolMgr* mgr, const std::string& name)
{
    ACE_Time_Value second(1);
    const TarnTest::Stopwatch took;
    EXPECT_EQ(mgr->getTransaction(name, nullptr), nullptr);
    EXPECT_EQ(mgr->getTransaction(name, &second), nullptr);
    EXPECT_EQ(mgr->getDBConnPool(name), nullptr);
    EXPECT_EQ(mgr->getMaxConnSize(), 0);
    EXPECT_EQ(mgr->ForceReleaseConnection(1), 0);
    EXPECT_TRUE(mgr->getAllStats().empty());
    mgr->setTimingPolicySwitch(true);
    EXPECT_LT(took.seconds(), 0.5);
}

} // namespace

TEST_F(ManagerRetirement, ManyCyclesKeepAFewBytesEach)
{
    const int cycles = 1000;
    const long long before = liveHeapBytes();
    for (int i = 0; i < cycles; ++i)
        cycle();
    const long long perCycle = (liveHeapBytes() - before) / cycles;
    RecordProperty("bytes_per_cycle", std::to_string(perCycle));
    // The facade and its record (and a list that grows by doubling); a shut-down
    // manager kept whole is some 10 kB.
    EXPECT_LE(perCycle, 128) << perCycle << " bytes kept per instance()/destroy() cycle";
}

TEST_F(ManagerRetirement, PointersTakenDuringDestroyAnswerAfterItWhileCallsRaceTheRetirement)
{
    TempDir dir("tarn-retire");
    const std::string name = dir.file("retire.db");
    std::atomic<bool> stop{false};
    std::atomic<TarnDBConnPoolMgr*> current{nullptr};
    std::atomic<long> calls{0};
    // Callers that keep calling whatever manager they last saw, across its
    // destroy() and long after it.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                TarnDBConnPoolMgr* mgr = current.load();
                if (mgr == nullptr)
                    continue;
                ACE_Time_Value none(0);
                if (TarnTransaction* t = mgr->getTransaction(name, &none))
                    mgr->releaseTransaction(*t);
                (void)mgr->getDBConnPool(name);
                (void)mgr->getMaxConnSize();
                (void)mgr->getAllStats();
                calls.fetch_add(1);
            }
        });
    }

    std::vector<TarnDBConnPoolMgr*> old;
    for (int i = 0; i < 30; ++i) {
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        mgr->setTimingPolicySwitch(false);
        ASSERT_NE(mgr->createDBConnPool(name, "", "tester", "", "sqlite", 2, 1, 0, "", 0), nullptr);
        current.store(mgr);
        const long seen = calls.load();
        ASSERT_TRUE(waitUntil([&] { return calls.load() > seen + 4; }));
        std::future<void> destroying = std::async(std::launch::async, [] { TarnDBConnPoolMgr::destroy(); });
        // Taken while destroy() runs: the closing manager until it is over.
        TarnDBConnPoolMgr* during = TarnDBConnPoolMgr::instance();
        mustFinish(destroying, 10s, "destroy");
        old.push_back(during);
    }
    stop.store(true);
    for (std::thread& t : callers)
        t.join();
    for (TarnDBConnPoolMgr* mgr : old)
        expectClosed(mgr, name);
}

TEST_F(ManagerRetirement, ACreationUnderWayWhenItsManagerGoesEndsWithNullAndFreesItAfterwards)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    driver->setConnectDelayMillis(400);
    // Returns the bytes still allocated afterwards that were not before.
    auto creationDuringDestroy = [&]() -> long long {
        const long started = driver->connectsStarted();
        const long long before = liveHeapBytes();
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        mgr->setTimingPolicySwitch(false);
        std::future<TarnDBConnPool*> creating = std::async(std::launch::async, [mgr] {
            return mgr->createDBConnPool("slowdb", "scripted-server", "user", "secret", "oracle", 1, 1, 0, "", 0);
        });
        EXPECT_TRUE(waitUntil([&] { return driver->connectsStarted() > started; }));
        const TarnTest::Stopwatch took;
        TarnDBConnPoolMgr::destroy();
        // destroy() does not wait for a creation's connect.
        EXPECT_LT(took.seconds(), 0.3);
        EXPECT_EQ(mustFinish(creating, 10s, "the creation"), nullptr);
        expectClosed(mgr, "slowdb");
        EXPECT_EQ(driver->openConnections(), 0);
        return liveHeapBytes() - before;
    };
    // The first run also sets up what a process sets up once (a pool's worker
    // thread, a caller thread of its own); the second is measured.
    creationDuringDestroy();
    const long long kept = creationDuringDestroy();
    // Its implementation went once the creation left it: the facade is what stays.
    RecordProperty("bytes_kept", std::to_string(kept));
    EXPECT_LT(kept, 1024) << kept << " bytes kept by a manager retired during a creation";
}
