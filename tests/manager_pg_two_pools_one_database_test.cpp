// Two pools on one PostgreSQL database, as a write pool and a read pool would be:
// each names the database in its own way (dbname= in dbExtra, the server URI's
// path), keeps its own name as its registry key and its handles' name, and gets
// its handles back through the manager.

#include "FreshManager.h"
#include "PgTestEnv.h"
#include "PoolInternals.h"

#include <tarndbmgr/tarndbmgr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string currentDatabase(TarnTransaction& t)
{
    SACommand cmd(t.getConnPtr()->ptr(), "SELECT current_database()");
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asString().str() : std::string();
}

TEST(TwoPoolsOneDatabase, EachConnectsToTheNamedDatabaseAndKeepsItsOwnName)
{
    TARN_REQUIRE_PG();
    FreshManager mgr;
    const std::string db = PgTestEnv::database();
    const std::string uri = "postgres://" + PgTestEnv::host() + ":" + std::to_string(PgTestEnv::port()) + "/" + db;
    TarnDBConnPool* writes = mgr.get()->createDBConnPool("tarn_orders_rw", PgTestEnv::serverSpec(),
                                                         PgTestEnv::superuser(), "", "postgres", 2, 1, 0,
                                                         "dbname=" + db, 5);
    ASSERT_NE(writes, nullptr) << TarnDBConnPoolMgr::lastError();
    TarnDBConnPool* reads = mgr.get()->createDBConnPool("tarn_orders_ro", uri, PgTestEnv::superuser(), "",
                                                        "postgres", 2, 1, 0, "", 5);
    ASSERT_NE(reads, nullptr) << TarnDBConnPoolMgr::lastError();
    EXPECT_NE(reads, writes);

    const ACE_Time_Value limit(2);
    TarnTransaction* w = mgr.get()->getTransaction("tarn_orders_rw", &limit);
    TarnTransaction* r = mgr.get()->getTransaction("tarn_orders_ro", &limit);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(currentDatabase(*w), db);
    EXPECT_EQ(currentDatabase(*r), db);
    EXPECT_EQ(TarnPoolInspector::impl(*w)->getDBName(), "tarn_orders_rw");
    EXPECT_EQ(TarnPoolInspector::impl(*r)->getDBName(), "tarn_orders_ro");
    EXPECT_EQ(writes->getUsedTransCount(), 1);
    EXPECT_EQ(reads->getUsedTransCount(), 1);

    mgr.get()->releaseTransaction(*r);
    EXPECT_EQ(reads->getUsedTransCount(), 0);
    EXPECT_EQ(writes->getUsedTransCount(), 1);
    mgr.get()->releaseTransaction(*w);
    EXPECT_EQ(writes->getUsedTransCount(), 0);
}

} // namespace
