// A primary and a streaming standby of the test's own, both listed in a pool's
// server: target_session_attrs decides where the pool's connections go, whichever
// server comes first in the list. A read pool (standby, prefer-standby) lends
// connections to the standby only, a read-write or primary pool never does; and
// a prefer-standby pool falls back to the primary while the standby is down. A
// read-write pool leaves a primary that turned read-only for the promoted standby:
// each connection it held there fails one write (25006) and is never lent again.

#include "PgCluster.h"
#include "QuietFreshManager.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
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
        m_Primary = &m_Cluster.startPrimary();
        m_Standby = &m_Cluster.addStandby(*m_Primary, false);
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

    // All four handles of the pool at once, so that each is a connection of its
    // own; a failed borrow is a test failure.
    std::vector<TarnTransaction*> borrowAll()
    {
        std::vector<TarnTransaction*> held;
        ACE_Time_Value limit(2);
        for (int i = 0; i < 4; ++i) {
            TarnTransaction* t = nullptr;
            try {
                t = TarnDBConnPoolMgr::instance()->getTransaction(m_Primary->database, &limit);
            } catch (SAException& e) {
                ADD_FAILURE() << "borrow " << i << ": " << e.ErrText().GetString();
            }
            if (t == nullptr)
                break;
            held.push_back(t);
        }
        EXPECT_EQ(held.size(), 4u);
        return held;
    }

    static void releaseAll(const std::vector<TarnTransaction*>& held)
    {
        for (TarnTransaction* t : held)
            TarnDBConnPoolMgr::instance()->releaseTransaction(*t);
    }

    // Where each of the four connections is.
    std::vector<Lent> lendAll(TarnDBConnPool& pool)
    {
        const std::vector<TarnTransaction*> held = borrowAll();
        std::vector<Lent> where;
        for (TarnTransaction* t : held)
            where.push_back(probe(*t));
        releaseAll(held);
        EXPECT_EQ(pool.getUsedTransCount(), 0);
        return where;
    }

    PgCluster m_Cluster;
    QuietFreshManager m_Manager;
    PgCluster::Server* m_Primary = nullptr;
    PgCluster::Server* m_Standby = nullptr;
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

TEST_F(ReadPoolOnPostgres, AReadWritePoolLeavesAPrimaryTurnedReadOnlyForThePromotedStandby)
{
    const std::string table = PgTestEnv::uniqueName("tarn_switchover_rows");
    PgTestEnv::exec(m_Primary->admin(), "CREATE TABLE " + table + " (n INTEGER)");
    ASSERT_TRUE(PgTestEnv::waitUntil(
        [&] { return !PgTestEnv::scalar(m_Standby->admin(), "SELECT to_regclass('" + table + "')").empty(); }, 10s));
    TarnDBConnPool* pool = createPool(servers(*m_Primary, *m_Standby, HostList), "read-write");
    ASSERT_NE(pool, nullptr);
    for (const Lent& l : lendAll(*pool))
        EXPECT_EQ(l.port, m_Primary->port);

    // A switchover: the old primary stops taking writes, the standby takes over.
    // The pool's connections to the old primary stay open and look healthy.
    PgTestEnv::exec(m_Primary->admin(), "ALTER SYSTEM SET default_transaction_read_only = on");
    PgTestEnv::exec(m_Primary->admin(), "SELECT pg_reload_conf()");
    m_Cluster.promote(*m_Standby);

    // An idle backend tells its client of the change only with its next answer:
    // the first write on each old connection fails (25006) and condemns it; none
    // is lent again, and from then on every lending is on the new primary.
    int readOnlyFailures = 0, otherFailures = 0, inserted = 0;
    auto writeOnEach = [&](int round) {
        const std::vector<TarnTransaction*> held = borrowAll();
        for (std::size_t i = 0; i < held.size(); ++i) {
            try {
                SACommand insert(held[i]->getConnPtr()->ptr(),
                                 SAString(("INSERT INTO " + table + " VALUES (?)").c_str()));
                insert << round * 10 + static_cast<int>(i);
                insert.Execute();
                ++inserted;
                EXPECT_EQ(probe(*held[i]).port, m_Standby->port) << "round " << round << ", handle " << i;
            } catch (SAException& e) {
                const bool readOnly = std::string(e.ErrSQLState().GetString()) == "25006";
                (readOnly ? readOnlyFailures : otherFailures) += 1;
                EXPECT_EQ(round, 1) << "a condemned connection was lent again: " << e.ErrText().GetString();
            }
        }
        releaseAll(held);
    };
    writeOnEach(1);
    writeOnEach(2);
    writeOnEach(3);
    EXPECT_LE(readOnlyFailures, 4);
    EXPECT_EQ(otherFailures, 0);
    EXPECT_EQ(inserted, 12 - readOnlyFailures);
    EXPECT_EQ(PgTestEnv::scalar(m_Standby->admin(), "SELECT count(*) FROM " + table), std::to_string(inserted));
    std::cout << "[  figures ] switchover: " << readOnlyFailures
              << " writes failed read-only on the old primary's open connections" << std::endl;
}

} // namespace
