// A primary with a synchronous streaming standby, both of the test's own, under 16
// threads over a read-write pool of 8 that lists both servers: the primary dies
// (immediate stop) and the standby is promoted. Every borrow keeps its limit
// within a second, commits succeed again within 3 s of the promotion, every
// acknowledged commit is on the new primary, and no connection is lent to a
// standby, nor to the old primary once it is back as one or while it stays down.

#include "CommitLoad.h"
#include "PgCluster.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = CommitLoad::Clock;

struct Aftermath {
    const char* name;
    bool oldPrimaryBackAsStandby;
};

const Aftermath kAftermaths[] = {
    {"OldPrimaryBackAsStandby", true},
    {"OldPrimaryLeftStopped", false},
};

class ManagerFailoverOnPostgres : public ::testing::TestWithParam<Aftermath> {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(false);
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        // Every failed borrow while no primary is up writes a failure line.
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
        m_Primary = &m_Cluster.startPrimary();
        m_Standby = &m_Cluster.addStandby(*m_Primary, true);
        m_App = PgTestEnv::uniqueName("tarn_failover");
        m_Table = PgTestEnv::uniqueName("tarn_failover_rows");
        PgTestEnv::exec(m_Primary->admin(), CommitLoad::createTable(m_Table));
        TarnDBConnPoolMgr::destroy();
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
    }

    // Both servers, the primary first, as an application lists them.
    std::string bothServers() const
    {
        return "postgres://" + m_Primary->spec() + "," + m_Standby->spec() + "/" + m_Primary->database;
    }

    PgCluster m_Cluster;
    PgCluster::Server* m_Primary = nullptr;
    PgCluster::Server* m_Standby = nullptr;
    std::string m_App;
    std::string m_Table;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
};

TEST_P(ManagerFailoverOnPostgres, ThePoolFollowsThePromotedStandbyAndLosesNoCommit)
{
    const Aftermath& after = GetParam();
    const auto limit = 2000ms;
    ASSERT_EQ(PgTestEnv::scalar(m_Primary->admin(), "SELECT string_agg(sync_state, ',') FROM pg_stat_replication"),
              "sync");
    TarnDBConnPool* pool = TarnDBConnPoolMgr::instance()->createDBConnPool(
        m_Primary->database, bothServers(), m_Primary->superuser, "", "postgres", 8, 2, 2,
        "application_name=" + m_App + " target_session_attrs=read-write", 2);
    ASSERT_NE(pool, nullptr);
    const int newPort = m_Standby->port;

    CommitLoad::Options options{m_Primary->database, m_Table, 16, limit};
    options.probeServer = true;
    CommitLoad load(options);
    load.start();
    std::this_thread::sleep_for(1500ms);
    const Clock::time_point died = Clock::now();
    m_Cluster.halt(*m_Primary, "immediate");
    // A while without any primary, as before someone or something promotes.
    std::this_thread::sleep_for(1s);
    const Clock::time_point promoting = Clock::now();
    m_Cluster.promote(*m_Standby);
    const Clock::time_point promoted = Clock::now();
    Clock::time_point rejoined = Clock::time_point::max();
    if (after.oldPrimaryBackAsStandby) {
        m_Cluster.rejoin(*m_Primary, *m_Standby);
        rejoined = Clock::now();
        ASSERT_EQ(PgTestEnv::scalar(m_Primary->admin(), "SELECT pg_is_in_recovery()"), "t");
    }
    // Past the 3 s the pool has to follow, so that borrows start after it too.
    std::this_thread::sleep_for(4s);
    load.stop();

    const std::vector<std::pair<int, int>> missing = load.missingCommits(m_Standby->admin());
    std::cout << "[  figures ] failover, " << after.name << ": " << load.summary() << "; primary down "
              << msOf(promoting - died) << " ms before the promotion, which took " << msOf(promoted - promoting)
              << " ms; first commit " << msOf(load.firstCommitAfter(promoting)) << " ms after the promotion began, "
              << msOf(load.firstCommitAfter(promoted)) << " ms after it ended; lost commits " << missing.size()
              << ", committed but not acknowledged " << load.unacknowledgedButCommitted(m_Standby->admin())
              << std::endl;

    EXPECT_GT(load.commits(), 100);
    EXPECT_LE(load.longestBorrow(), limit + 1s) << msOf(load.longestBorrow()) << " ms";
    EXPECT_LE(load.firstCommitAfter(promoted), 3s) << msOf(load.firstCommitAfter(promoted)) << " ms";
    const std::vector<CommitLoad::Attempt> late = load.failuresFrom(promoted + 3s);
    EXPECT_TRUE(late.empty()) << late.size() << " transactions failed more than 3 s after the promotion; "
                              << "the first, " << msOf(late.front().start - promoted)
                              << " ms after: " << late.front().error;
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged commits are not on the new primary";

    // Once the new primary serves (and from the old one's return as a standby), every
    // connection lent is one to the new primary.
    int lentToStandby = 0, lentAfterPromotion = 0, lentElsewhere = 0;
    for (const CommitLoad::Attempt& a : load.attempts()) {
        if (!a.lent || a.serverPort == 0)
            continue;
        lentToStandby += a.standby ? 1 : 0;
        if (a.start >= promoted + 3s || a.start >= rejoined) {
            ++lentAfterPromotion;
            lentElsewhere += a.serverPort != newPort ? 1 : 0;
        }
    }
    EXPECT_EQ(lentToStandby, 0) << "a read-write pool lent connections to a standby";
    EXPECT_EQ(lentElsewhere, 0) << "of " << lentAfterPromotion << " lent after the failover, on 127.0.0.1:" << newPort;
    EXPECT_GT(lentAfterPromotion, 0);
    EXPECT_EQ(pool->getUsedTransCount(), 0);

    TarnDBConnPoolMgr::destroy();
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_Standby->admin(), m_App) == 0; }, 5s))
        << PgTestEnv::countBackends(m_Standby->admin(), m_App) << " backends of the pool are still there";
    if (after.oldPrimaryBackAsStandby) {
        EXPECT_EQ(PgTestEnv::countBackends(m_Primary->admin(), m_App), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Failover, ManagerFailoverOnPostgres, ::testing::ValuesIn(kAftermaths),
                         [](const ::testing::TestParamInfo<Aftermath>& info) { return std::string(info.param.name); });

} // namespace
