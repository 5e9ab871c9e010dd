// A PostgreSQL server of the test's own restarted, or stopped for five seconds and
// started again, under 16 threads over a pool of 8 through the manager: no borrow
// outlasts its limit by more than a second, work succeeds again within 2 s of the
// server being back, every acknowledged commit is in the table, nothing stays
// lent, and the shutdown leaves no backend behind.

#include "CommitLoad.h"
#include "PgCluster.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = CommitLoad::Clock;

struct Outage {
    const char* name;
    std::function<void(PgCluster&, PgCluster::Server&)> breakAndRepair;
};

const Outage kOutages[] = {
    {"RestartFast", [](PgCluster& c, PgCluster::Server& s) { c.restart(s, "fast"); }},
    {"StoppedFiveSeconds",
     [](PgCluster& c, PgCluster::Server& s) {
         c.halt(s, "fast");
         std::this_thread::sleep_for(5s);
         c.resume(s);
     }},
};

class ManagerOutageOnPostgres : public ::testing::TestWithParam<Outage> {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(false);
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        // Every failed borrow during the outage writes a failure line.
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
        m_Server = &m_Cluster.startPrimary();
        m_App = PgTestEnv::uniqueName("tarn_outage");
        m_Table = PgTestEnv::uniqueName("tarn_outage_rows");
        PgTestEnv::exec(m_Server->admin(), CommitLoad::createTable(m_Table));
        TarnDBConnPoolMgr::destroy();
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
    }

    PgCluster m_Cluster;
    PgCluster::Server* m_Server = nullptr;
    std::string m_App;
    std::string m_Table;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
};

TEST_P(ManagerOutageOnPostgres, BorrowsKeepTheirLimitsWorkResumesAndNoCommitIsLost)
{
    const Outage& outage = GetParam();
    const auto limit = 2000ms;
    TarnDBConnPool* pool = TarnDBConnPoolMgr::instance()->createDBConnPool(
        m_Server->database, m_Server->spec(), m_Server->superuser, "", "postgres", 8, 2, 2,
        "application_name=" + m_App, 2);
    ASSERT_NE(pool, nullptr);

    CommitLoad load({m_Server->database, m_Table, 16, limit});
    load.start();
    std::this_thread::sleep_for(1500ms);
    const Clock::time_point broken = Clock::now();
    outage.breakAndRepair(m_Cluster, *m_Server);
    const Clock::time_point up = Clock::now();
    std::this_thread::sleep_for(3s);
    load.stop();

    std::cout << "[  figures ] " << outage.name << ": " << load.summary() << ", outage of the server "
              << msOf(up - broken) << " ms, first commit " << msOf(load.firstCommitAfter(up))
              << " ms after it was up" << std::endl;

    EXPECT_GT(load.commits(), 100);
    EXPECT_LE(load.longestBorrow(), limit + 1s) << msOf(load.longestBorrow()) << " ms";
    EXPECT_LE(load.firstCommitAfter(up), 2s) << msOf(load.firstCommitAfter(up)) << " ms";
    const std::vector<CommitLoad::Attempt> late = load.failuresFrom(up + 2s);
    EXPECT_TRUE(late.empty()) << late.size() << " transactions failed more than 2 s after the server was up; "
                              << "the first, " << msOf(late.front().start - up)
                              << " ms after: " << late.front().error;
    const std::vector<std::pair<int, int>> missing = load.missingCommits(m_Server->admin());
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged commits are not in the table";
    EXPECT_EQ(pool->getUsedTransCount(), 0);

    TarnDBConnPoolMgr::destroy();
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_Server->admin(), m_App) == 0; }, 5s))
        << PgTestEnv::countBackends(m_Server->admin(), m_App) << " backends of the pool are still there";
}

INSTANTIATE_TEST_SUITE_P(Outages, ManagerOutageOnPostgres, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

} // namespace
