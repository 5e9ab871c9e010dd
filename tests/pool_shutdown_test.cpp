// A pool deleted while borrowers wait in it: they are woken and get null, later
// borrowers get null at once, and the pool's memory goes only after all of them
// have left (the sanitizer builds catch any touch of it afterwards).

#include "PgTestEnv.h"
#include "RunQueueDelay.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PoolShutdown, WakesEveryWaitingBorrowerWithNull)
{
    TraceCapture trace;
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    auto pool = std::make_unique<TarnDBConnPool>();
    ASSERT_EQ(pool->database("pooldb", "srv", "u", "p", "oracle", 1, 1, 0, ""), 0);
    TarnTransaction* held = pool->getTransaction(nullptr);
    ASSERT_NE(held, nullptr);

    // Without limit and with a long one: neither would ever end on its own.
    ACE_Time_Value longLimit(3600);
    std::vector<std::future<TarnTransaction*>> waiters;
    for (int i = 0; i < 6; ++i) {
        const ACE_Time_Value* limit = i % 2 ? &longLimit : nullptr;
        TarnDBConnPool* target = pool.get();
        waiters.push_back(std::async(std::launch::async, [target, limit] { return target->getTransaction(limit); }));
    }
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return TarnPoolInspector::borrowers(*pool) == 6; }, seconds(5)));

    // The handle is never given back: deleting the pool takes it too.
    auto deleted = std::async(std::launch::async, [&] { pool.reset(); });
    ASSERT_EQ(deleted.wait_for(seconds(10)), std::future_status::ready);
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_EQ(w.get(), nullptr);
    }
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction timeout."), 0);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction pool is closing"), 6);
    EXPECT_EQ(driver->openConnections(), 0);
}

TEST(PoolShutdown, ABorrowerOfAClosingPoolGetsNullAtOnceEvenWithIdleHandles)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(3, 3, 0), 0);
    TarnPoolInspector::setClosing(p.pool);
    const TarnTest::Stopwatch took;
    EXPECT_EQ(p.pool.getTransaction(nullptr), nullptr);
    EXPECT_LT(took.elapsed(), milliseconds(500));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction pool is closing"), 1);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
}

TEST(PoolShutdown, FinalizeMarksThePoolClosedBeforeTheWorkerStops)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 1, 0), 0);
    EXPECT_FALSE(TarnPoolInspector::closing(p.pool));
    ASSERT_EQ(p.impl().finalize(), 0);
    EXPECT_TRUE(TarnPoolInspector::closing(p.pool));
    EXPECT_EQ(TarnPoolInspector::borrowers(p.pool), 0u);
}

// Borrowers whose limits run out around the moment of the deletion: the ones that
// time out and the ones that are woken must all be out before the memory goes.
TEST(PoolShutdown, BorrowersTimingOutDuringTheDeletionAllLeaveFirst)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto driver = std::make_shared<ScriptedDriver>();
        ScopedDriverInstall install(SA_Client_Oracle, driver);
        auto pool = std::make_unique<TarnDBConnPool>();
        ASSERT_EQ(pool->database("pooldb", "srv", "u", "p", "oracle", 1, 1, 0, ""), 0);
        ASSERT_NE(pool->getTransaction(nullptr), nullptr);

        const int kWaiters = 8;
        std::vector<ACE_Time_Value> limits;
        for (int i = 0; i < kWaiters; ++i)
            limits.emplace_back(0, 20000 + 5000 * i);
        std::atomic<int> finished{0};
        std::vector<std::future<TarnTransaction*>> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            TarnDBConnPool* target = pool.get();
            const ACE_Time_Value* limit = &limits[static_cast<std::size_t>(i)];
            waiters.push_back(std::async(std::launch::async, [target, limit, &finished] {
                TarnTransaction* t = target->getTransaction(limit);
                ++finished;
                return t;
            }));
        }
        // Every one is inside or has left: none can still be on its way in.
        ASSERT_TRUE(PgTestEnv::waitUntil(
            [&] { return static_cast<int>(TarnPoolInspector::borrowers(*pool)) + finished.load() == kWaiters; },
            seconds(5)));
        pool.reset();
        for (auto& w : waiters) {
            ASSERT_EQ(w.wait_for(seconds(10)), std::future_status::ready);
            EXPECT_EQ(w.get(), nullptr);
        }
    }
}

} // namespace

// A borrower admitted before the shutdown, still connecting when it begins, gets
// null and its new connection is closed: a handle lent then would be deleted with
// the pool while the borrower uses it.
struct ConnectingCase {
    const char* name;
    bool throughManager; // destroy() with a wait shorter than the connect, or delete
    int connectMs;
};

class ShutdownDuringConnect : public ::testing::TestWithParam<ConnectingCase> {};

TEST_P(ShutdownDuringConnect, TheBorrowerGetsNullAndItsConnectionIsClosed)
{
    const ConnectingCase& c = GetParam();
    TraceCapture trace;
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    setenv("DBPOOL_SHUTDOWN_WAIT", "1", 1);
    TarnDBConnPoolMgr::destroy();

    std::unique_ptr<TarnDBConnPool> owned;
    TarnDBConnPool* pool = nullptr;
    if (c.throughManager) {
        pool = TarnDBConnPoolMgr::instance()->createDBConnPool("pooldb", "srv", "u", "p", "oracle", 1, 0, 0, "", 0);
    } else {
        owned = std::make_unique<TarnDBConnPool>();
        ASSERT_EQ(owned->database("pooldb", "srv", "u", "p", "oracle", 1, 0, 0, ""), 0);
        pool = owned.get();
    }
    ASSERT_NE(pool, nullptr);
    driver->setConnectDelayMillis(c.connectMs);
    const long before = driver->connectsStarted();
    auto borrowed = std::async(std::launch::async, [&] {
        return c.throughManager ? TarnDBConnPoolMgr::instance()->getTransaction("pooldb", nullptr)
                                : pool->getTransaction(nullptr);
    });
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return driver->connectsStarted() > before; }, seconds(5)));

    auto shutdown = std::async(std::launch::async, [&] {
        if (c.throughManager)
            TarnDBConnPoolMgr::destroy();
        else
            owned.reset();
    });
    ASSERT_EQ(borrowed.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(borrowed.get(), nullptr);
    ASSERT_EQ(shutdown.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(driver->openConnections(), 0);
    EXPECT_GE(trace.count(5, "TarnDBConnPoolImpl::getTransaction pool is closing"), 1);
    TarnDBConnPoolMgr::destroy();
    unsetenv("DBPOOL_SHUTDOWN_WAIT");
}

INSTANTIATE_TEST_SUITE_P(Shutdowns, ShutdownDuringConnect,
                         ::testing::Values(ConnectingCase{"PoolDeleted", false, 500},
                                           ConnectingCase{"ManagerDestroyedPastItsWait", true, 1500}),
                         [](const ::testing::TestParamInfo<ConnectingCase>& info) { return info.param.name; });
