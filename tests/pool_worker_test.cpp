// The pool's worker thread: it initialises the database client when it starts,
// and on the stop message deletes every handle before it ends.

#include "ScriptedPool.h"
#include "RunQueueDelay.h"
#include "TraceCapture.h"

#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using Clock = std::chrono::steady_clock;

// The worker initialises the client type 3 whatever the pool's own type; a
// scripted driver there counts those calls and can make them fail.
struct ClientDriver {
    // The driver stands before the install because members are built in the order they are
    // declared: the other way round, the install would be handed an empty pointer.
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install{SA_Client_SQLServer, driver};
};

TEST(PoolWorker, EveryWorkerInitialisesTheClientOnceWhenItStarts)
{
    // Installed before any pool exists, since the worker makes its call as soon as a set-up starts
    // it, and kept past the inner block so that the count can still be read once both pools are
    // gone.
    ClientDriver client;
    {
        ScriptedPool first;
        ASSERT_EQ(first.setUp(2, 1, 0), 0);
        EXPECT_EQ(client.driver->initializeCalls(), 1);
        // A second set-up of the same pool starts no second thread.
        ASSERT_EQ(first.setUp(2, 1, 0), 0);
        EXPECT_EQ(client.driver->initializeCalls(), 1);

        ScriptedPool second;
        ASSERT_EQ(second.setUp(2, 1, 0), 0);
        EXPECT_EQ(client.driver->initializeCalls(), 2);
    }
    // Ending the two pools adds no call: the count stays at one for each worker started.
    EXPECT_EQ(client.driver->initializeCalls(), 2);
}

TEST(PoolWorker, AFailingClientInitialisationIsWrittenAndSetUpGoesOn)
{
    TraceCapture trace;
    ClientDriver client;
    // Set before the set-up, because the worker initialises the client at its start and a later
    // switch would come too late for it.
    client.driver->failInitialize(true, "client library missing");
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 1, 0), 0);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::setClient: "), 1);
    EXPECT_EQ(trace.count(5, "client library missing"), 1);
    // A failed client initialisation does not disable the pool: a handle can still be borrowed and
    // given back.
    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    p.pool.releaseTransaction(*t);
}

TEST(PoolWorker, StoppingDeletesLentAndIdleHandlesAndEmptiesTheTable)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(4, 3, 0), 0);
    TarnTransaction* a = p.borrow();
    TarnTransaction* b = p.borrow();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The set-up opened three connections of at most four, and both borrows were served from those
    // three, so two are lent and one is idle when the stop comes.
    ASSERT_EQ(p.driver->openConnections(), 3);

    EXPECT_EQ(p.impl().finalize(), 0);
    // No worker is left once finalize() has returned, so the slot table can be read here without a
    // race.
    EXPECT_EQ(p.impl().thr_count(), 0u);
    EXPECT_EQ(p.slots(), 0u);
    EXPECT_EQ(p.driver->openConnections(), 0);
    // Counts keep their last values.
    EXPECT_EQ(p.pool.getUsedTransCount(), 2);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 4);
    EXPECT_TRUE(TarnPoolInspector::initialized(p.pool));
}

TEST(PoolWorker, AfterTheStopThePoolLendsNothingAndCountsNoHandles)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    ASSERT_EQ(p.impl().finalize(), 0);
    ACE_Time_Value limit(10);
    // The borrow may take 10 s by its own limit, so a result within one second shows that it does
    // not wait on a stopped pool. The stopwatch leaves out waits for a CPU, which keeps a loaded
    // machine from breaking the bound.
    const TarnTest::Stopwatch took;
    EXPECT_EQ(p.impl().getTransaction(&limit), nullptr);
    EXPECT_LT(took.elapsed(), std::chrono::seconds(1));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction Controller is empty"), 1);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 0);
    EXPECT_EQ(p.impl().handle(), 0);
    // Finalizing again (the facade's destructor will) is harmless.
    EXPECT_EQ(p.impl().finalize(), 0);
}

TEST(PoolWorker, FinalizingAPoolNeverSetUpReturnsAtOnce)
{
    TarnDBConnPool pool;
    // The call runs on a second thread so that the wait for it can be bounded. It captures the
    // pool by reference, which holds because the pool is declared before the future and so
    // outlives it.
    auto done = std::async(std::launch::async, [&] { return TarnPoolInspector::impl(pool).finalize(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
}

TEST(PoolWorker, DeletingThePoolClosesEveryConnection)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    {
        TarnDBConnPool pool;
        ASSERT_EQ(pool.database("pooldb", "srv", "u", "p", "oracle", 5, 2, 0, ""), 0);
        ACE_Time_Value none(0);
        TarnTransaction* a = pool.getTransaction(&none);
        TarnTransaction* b = pool.getTransaction(&none);
        // Two connections were opened by the set-up; with both lent, the third borrow makes the
        // pool grow to three of its five.
        TarnTransaction* c = pool.getTransaction(&none);
        ASSERT_NE(c, nullptr);
        pool.releaseTransaction(*a);
        pool.releaseTransaction(*b);
        pool.releaseTransaction(*c);
        // Giving handles back closes nothing, so the closes counted below come from the pool's
        // destructor.
        ASSERT_EQ(driver->openConnections(), 3);
    }
    EXPECT_EQ(driver->openConnections(), 0);
    EXPECT_EQ(driver->closedConnections(), 3);
}

} // namespace
