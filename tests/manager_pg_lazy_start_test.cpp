// A pool that starts before its server (TarnPoolGuards::lazyStart, DBPOOL_LAZY_START=1),
// on a PostgreSQL server of the test's own that is stopped at set-up and started
// later: the pool is registered anyway, borrowers get the server's reason within
// their limit while it is down, the pool serves within a second of the server
// coming up, and its worker makes the initial connections. Without the option the
// set-up fails as it always did.

#include "PgCluster.h"
#include "PoolInternals.h"
#include "QuietFreshManager.h"
#include "RunQueueDelay.h"

#include <tarndbmgr/tarndbmgr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LazyStartOnPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(false);
        m_Server = &m_Cluster.startPrimary();
        m_Cluster.halt(*m_Server, "fast");
    }
    void TearDown() override { unsetenv("DBPOOL_LAZY_START"); }

    TarnDBConnPool* create(const std::string& name)
    {
        return TarnDBConnPoolMgr::instance()->createDBConnPool(name, m_Server->spec(), m_Server->superuser, "",
                                                               "postgres", 4, 2, 0,
                                                               "dbname=" + m_Server->database, 2);
    }

    PgCluster m_Cluster;
    QuietFreshManager m_Manager;
    PgCluster::Server* m_Server = nullptr;
};

TEST_F(LazyStartOnPostgres, WithoutTheOptionTheSetUpFailsAsBefore)
{
    EXPECT_EQ(create("tarn_lazy_off"), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::ServerError);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("Connection refused"), std::string::npos)
        << TarnDBConnPoolMgr::lastError();
    EXPECT_EQ(TarnDBConnPoolMgr::instance()->getDBConnPool("tarn_lazy_off"), nullptr);
}

TEST_F(LazyStartOnPostgres, ServesWithinASecondOfTheServerComingUp)
{
    setenv("DBPOOL_LAZY_START", "1", 1);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    TarnDBConnPool* pool = create("tarn_lazy");
    ASSERT_NE(pool, nullptr) << TarnDBConnPoolMgr::lastError();
    EXPECT_EQ(mgr->getDBConnPool("tarn_lazy"), pool);
    EXPECT_EQ(pool->getCurrentTransCount(), 0);

    // While the server is down a borrow ends within its limit with the server's reason.
    {
        const ACE_Time_Value limit(0, 500000);
        TarnTest::Stopwatch watch;
        TarnTransaction* t = nullptr;
        try {
            t = mgr->getTransaction("tarn_lazy", &limit);
        } catch (SAException&) {
        }
        EXPECT_EQ(t, nullptr);
        EXPECT_LT(watch.seconds(), 1.5);
        EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::DatabaseError);
        EXPECT_NE(TarnDBConnPoolMgr::lastError().find("refused"), std::string::npos) << TarnDBConnPoolMgr::lastError();
    }

    // A borrower keeps trying, as a service would, while the server starts.
    std::atomic<bool> stop{false};
    std::atomic<long long> servedAtNs{0};
    std::thread borrower([&] {
        const ACE_Time_Value limit(1);
        while (!stop.load() && servedAtNs.load() == 0) {
            TarnTransaction* t = nullptr;
            try {
                t = mgr->getTransaction("tarn_lazy", &limit);
            } catch (SAException&) {
            }
            if (t == nullptr) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            SACommand cmd(t->getConnPtr()->ptr(), "SELECT current_database()");
            cmd.Execute();
            if (cmd.FetchNext() && cmd.Field(1).asString().str() == m_Server->database)
                servedAtNs.store(Clock::now().time_since_epoch().count());
            mgr->releaseTransaction(*t);
        }
    });
    std::this_thread::sleep_for(300ms);
    m_Cluster.resume(*m_Server);
    const Clock::time_point up = Clock::now();
    TarnTest::Stopwatch sinceUp;
    const bool served = PgTestEnv::waitUntil([&] { return servedAtNs.load() != 0; }, 10s);
    stop = true;
    borrower.join();
    ASSERT_TRUE(served);
    const double servedAfter =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(servedAtNs.load())) - up).count();
    std::cout << "[  figures ] first borrow served " << static_cast<long>(servedAfter * 1000)
              << " ms after the server was up" << std::endl;
    // Less what this thread waited for a CPU meanwhile, on a loaded machine.
    EXPECT_LT(servedAfter - (std::chrono::duration<double>(Clock::now() - up).count() - sinceUp.seconds()), 1.0);

    // The worker makes the initial connections once the server answers.
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return pool->getCurrentTransCount() >= 2; }, 5s))
        << pool->getCurrentTransCount();
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

TEST_F(LazyStartOnPostgres, TheInitialConnectionsAreMadeWithoutABorrower)
{
    TarnDBConnPool pool;
    TarnPoolGuards guards;
    guards.lazyStart = true;
    pool.setGuards(guards);
    ASSERT_EQ(TarnPoolInspector::impl(pool).database("tarn_direct", m_Server->spec(), m_Server->superuser, "",
                                                     "postgres", 3, 3, 0, "dbname=" + m_Server->database, 2),
              0);
    EXPECT_EQ(pool.getCurrentTransCount(), 0);
    std::this_thread::sleep_for(500ms);
    m_Cluster.resume(*m_Server);
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return pool.getCurrentTransCount() == 3; }, 5s))
        << pool.getCurrentTransCount();
    EXPECT_EQ(PgTestEnv::countBackends(m_Server->admin(), "tarndbmgr"), 3);
    const ACE_Time_Value limit(1);
    TarnTransaction* t = pool.getTransaction(&limit);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*t)->getDBName(), "tarn_direct");
    pool.releaseTransaction(*t);
}

} // namespace
