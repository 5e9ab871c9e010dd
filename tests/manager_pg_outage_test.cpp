// A PostgreSQL server of the test's own restarted, or stopped for five seconds and
// started again, in the clear or over TLS (sslmode=verify-full), under 16 threads
// over a pool of 8 through the manager: no borrow
// outlasts its limit by more than a second, work succeeds again within 2 s of the
// server being back, every acknowledged commit is in the table, nothing stays
// lent, and the shutdown leaves no backend behind.

#include "CommitLoad.h"
#include "PgCluster.h"
#include "QuietFreshManager.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Outage {
    const char* name;
    std::function<void(PgCluster&, PgCluster::Server&)> breakAndRepair;
    bool tls;
};

void restartFast(PgCluster& c, PgCluster::Server& s) { c.restart(s, "fast"); }

const Outage kOutages[] = {
    {"RestartFast", restartFast, false},
    {"StoppedFiveSeconds",
     [](PgCluster& c, PgCluster::Server& s) {
         c.halt(s, "fast");
         std::this_thread::sleep_for(5s);
         c.resume(s);
     },
     false},
    {"RestartFastOverTls", restartFast, true},
};

class ManagerOutageOnPostgres : public ::testing::TestWithParam<Outage> {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS_FOR(false, GetParam().tls);
        m_Server = &m_Cluster.startPrimary(GetParam().tls);
        m_App = PgTestEnv::uniqueName("tarn_outage");
        m_Table = PgTestEnv::uniqueName("tarn_outage_rows");
        PgTestEnv::exec(m_Server->admin(), CommitLoad::createTable(m_Table));
    }

    PgCluster m_Cluster;
    QuietFreshManager m_Manager;
    PgCluster::Server* m_Server = nullptr;
    std::string m_App;
    std::string m_Table;
};

TEST_P(ManagerOutageOnPostgres, BorrowsKeepTheirLimitsWorkResumesAndNoCommitIsLost)
{
    const Outage& outage = GetParam();
    const auto limit = 2000ms;
    TarnDBConnPool* pool = TarnDBConnPoolMgr::instance()->createDBConnPool(
        m_Server->database, m_Server->spec(), m_Server->superuser, "", "postgres", 8, 2, 2,
        m_Server->tlsExtra() + " application_name=" + m_App, 2);
    ASSERT_NE(pool, nullptr);

    CommitLoad load({m_Server->database, m_Table, 16, limit});
    const CommitLoad::Window w = load.runAround([&] { outage.breakAndRepair(m_Cluster, *m_Server); }, 1500ms, 3s);

    std::cout << "[  figures ] " << outage.name << ": " << load.summary() << ", outage of the server "
              << msOf(w.repaired - w.broken) << " ms, first commit " << msOf(load.firstCommitAfter(w.repaired))
              << " ms after it was up" << std::endl;

    load.expectRecovered(w.repaired, 2s, limit + 1s, m_Server->admin());
    EXPECT_EQ(pool->getUsedTransCount(), 0);

    TarnDBConnPoolMgr::destroy();
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_Server->admin(), m_App) == 0; }, 5s))
        << PgTestEnv::countBackends(m_Server->admin(), m_App) << " backends of the pool are still there";
}

INSTANTIATE_TEST_SUITE_P(Outages, ManagerOutageOnPostgres, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

} // namespace
