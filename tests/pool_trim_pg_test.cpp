// On a real PostgreSQL server: a maintenance pass that trims idle handles really
// closes their backends, and the pool opens a working one again when it is needed.

#include "PgTestEnv.h"
#include "ScriptedPool.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

long selectOne(TarnTransaction& t)
{
    SACommand cmd(t.getConnPtr()->ptr(), "SELECT 1");
    cmd.Execute();
    EXPECT_TRUE(cmd.FetchNext());
    return cmd.Field(1).asLong();
}

TEST(PoolTrimOnPostgres, TrimmedHandlesLeaveTheServerAndComeBackWorking)
{
    TARN_REQUIRE_PG();
    const std::string app = PgTestEnv::uniqueName("tarn_trim");
    auto backends = [&] { return PgTestEnv::countBackends(app); };

    ClockOffset clock;
    TarnDBConnPool pool;
    TarnPoolInspector::setTimeInterval(pool, ScriptedPool::kTimeInterval);
    // The facade drops dbExtra; the name we count backends by travels there.
    ASSERT_EQ(TarnPoolInspector::impl(pool).database(PgTestEnv::database(), PgTestEnv::serverSpec(),
                                                     PgTestEnv::superuser(), "", "postgres", 4, 4, 1,
                                                     "application_name=" + app, 10),
              0);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return backends() == 4; }, seconds(10))) << backends();

    // Every handle lent once and given back now: all fresh, so a pass keeps them.
    std::vector<TarnTransaction*> t;
    for (int i = 0; i < 4; ++i) {
        t.push_back(pool.getTransaction(nullptr));
        ASSERT_NE(t.back(), nullptr);
    }
    for (TarnTransaction* h : t)
        pool.releaseTransaction(*h);
    TarnPoolInspector::impl(pool).handle();
    EXPECT_EQ(pool.getCurrentTransCount(), 4);

    // A limit later all four are expired: the kept one stays, three go.
    clock.set(ScriptedPool::kTimeInterval);
    TarnPoolInspector::impl(pool).handle();
    EXPECT_EQ(pool.getCurrentTransCount(), 1);
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return backends() == 1; }, seconds(10))) << backends();

    // Two borrowers: the kept handle, then one made on a new connection in slot 1.
    TarnTransaction* kept = pool.getTransaction(nullptr);
    TarnTransaction* fresh = pool.getTransaction(nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*fresh)->getName(), 1u);
    try {
        EXPECT_EQ(selectOne(*kept), 1);
        EXPECT_EQ(selectOne(*fresh), 1);
    } catch (SAException& e) {
        ADD_FAILURE() << "SELECT 1 failed: " << e.ErrText().str();
    }
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return backends() == 2; }, seconds(10))) << backends();
    pool.releaseTransaction(*kept);
    pool.releaseTransaction(*fresh);
}

} // namespace
