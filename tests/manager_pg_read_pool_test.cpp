// A primary and a streaming standby of the test's own, both listed in a pool's
// server: target_session_attrs decides where the pool's connections go, whichever
// server comes first in the list. A read pool (standby, prefer-standby) lends
// connections to the standby only, a read-write or primary pool never does; and
// a prefer-standby pool falls back to the primary while the standby is down.

#include "PgCluster.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Lent {
    int port = 0;
    bool standby = false;
};

Lent probe(TarnTransaction& t)
{
    SACommand q(t.getConnPtr()->ptr(), "SELECT inet_server_port(), pg_is_in_recovery()::int");
    q.Execute();
    Lent l;
    if (q.FetchNext()) {
        l.port = static_cast<int>(q.Field(1).asLong());
        l.standby = q.Field(2).asLong() != 0;
    }
    return l;
}

class ReadPoolOnPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(false);
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_FATAL);
        m_Primary = &m_Cluster.startPrimary();
        m_Standby = &m_Cluster.addStandby(*m_Primary, false);
        TarnDBConnPoolMgr::destroy();
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
    }

    enum Form { HostList, Uri };
    std::string servers(const PgCluster::Server& first, const PgCluster::Server& second, Form form) const
    {
        const std::string list = first.spec() + "," + second.spec();
        return form == HostList ? list : "postgres://" + list + "/" + first.database;
    }

    // A fresh manager with one pool of 4 on the test database.
    TarnDBConnPool* createPool(const std::string& server, const std::string& attrs)
    {
        TarnDBConnPoolMgr::destroy();
        return TarnDBConnPoolMgr::instance()->createDBConnPool(m_Primary->database, server, m_Primary->superuser, "",
                                                               "postgres", 4, 2, 0,
                                                               "target_session_attrs=" + attrs, 2);
    }

    // Holds all four handles of the pool at once, so that each is a connection of
    // its own, and says where each one was.
    std::vector<Lent> lendAll(TarnDBConnPool& pool)
    {
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        std::vector<TarnTransaction*> held;
        std::vector<Lent> where;
        ACE_Time_Value limit(2);
        for (int i = 0; i < 4; ++i) {
            TarnTransaction* t = nullptr;
            try {
                t = mgr->getTransaction(m_Primary->database, &limit);
            } catch (SAException& e) {
                ADD_FAILURE() << "borrow " << i << ": " << e.ErrText().GetString();
            }
            if (t == nullptr)
                break;
            held.push_back(t);
            where.push_back(probe(*t));
        }
        for (TarnTransaction* t : held)
            mgr->releaseTransaction(*t);
        EXPECT_EQ(pool.getUsedTransCount(), 0);
        return where;
    }

    PgCluster m_Cluster;
    PgCluster::Server* m_Primary = nullptr;
    PgCluster::Server* m_Standby = nullptr;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
};

TEST_F(ReadPoolOnPostgres, TargetSessionAttrsDecideWhereEveryConnectionGoes)
{
    struct Case {
        const char* attrs;
        bool standbyFirst;
        Form form;
        bool wantStandby;
    };
    const Case cases[] = {
        {"standby", false, HostList, true},
        {"standby", false, Uri, true},
        {"prefer-standby", false, HostList, true},
        {"read-write", true, HostList, false},
        {"read-write", true, Uri, false},
        {"primary", true, HostList, false},
    };
    for (const Case& c : cases) {
        const PgCluster::Server& first = c.standbyFirst ? *m_Standby : *m_Primary;
        const PgCluster::Server& second = c.standbyFirst ? *m_Primary : *m_Standby;
        const std::string server = servers(first, second, c.form);
        const PgCluster::Server& want = c.wantStandby ? *m_Standby : *m_Primary;
        TarnDBConnPool* pool = createPool(server, c.attrs);
        ASSERT_NE(pool, nullptr) << server << " " << c.attrs;
        const std::vector<Lent> where = lendAll(*pool);
        EXPECT_EQ(where.size(), 4u) << server << " " << c.attrs;
        for (const Lent& l : where) {
            EXPECT_EQ(l.standby, c.wantStandby) << server << " " << c.attrs;
            EXPECT_EQ(l.port, want.port) << server << " " << c.attrs;
        }
    }
}

TEST_F(ReadPoolOnPostgres, AReadWritePoolOverAStandbyAloneIsNotSetUp)
{
    // Its first connection finds no server that takes writes.
    EXPECT_EQ(createPool(m_Standby->spec(), "read-write"), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::instance()->getDBConnPool(m_Primary->database), nullptr);
}

TEST_F(ReadPoolOnPostgres, APreferStandbyPoolFallsBackToThePrimaryWhileTheStandbyIsDown)
{
    TarnDBConnPool* pool = createPool(servers(*m_Primary, *m_Standby, HostList), "prefer-standby");
    ASSERT_NE(pool, nullptr);
    std::vector<Lent> where = lendAll(*pool);
    ASSERT_EQ(where.size(), 4u);
    for (const Lent& l : where)
        EXPECT_EQ(l.port, m_Standby->port);

    m_Cluster.halt(*m_Standby, "fast");
    // The pool replaces its connections to the stopped standby as it lends them.
    where = lendAll(*pool);
    ASSERT_EQ(where.size(), 4u);
    for (const Lent& l : where) {
        EXPECT_EQ(l.port, m_Primary->port);
        EXPECT_FALSE(l.standby);
    }
}

} // namespace
