// On a real PostgreSQL server: an idle handle whose backend the server has
// terminated is given a new working connection before it is lent again.

#include "RealPool.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::seconds;

// Kills server backends under idle pool handles and checks what the next lending hands out. Each
// test borrows handles to note their raw connections and backend pids, gives them back, terminates
// one backend and polls until the client object itself reports the loss. Only after that wait does
// it borrow again and compare the handle, its connection and its query result with what was noted.
int backendPid(TarnTransaction& t)
{
    SACommand cmd(t.getConnPtr()->ptr(), "SELECT pg_backend_pid()");
    cmd.Execute();
    return cmd.FetchNext() ? static_cast<int>(cmd.Field(1).asLong()) : 0;
}

TEST(PoolRepairOnPostgres, ATerminatedBackendIsReplacedBeforeTheHandleIsLent)
{
    TARN_REQUIRE_PG();
    TraceCapture trace;
    RealPool p(RealPool::Postgres);
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    auto backends = [&] { return PgTestEnv::countBackends(p.app); };
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return backends() == 1; }, seconds(10))) << backends();

    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    const int oldPid = backendPid(*t);
    SAConnection* oldConn = t->getConnPtr()->ptr();
    p.pool.releaseTransaction(*t);

    ASSERT_TRUE(PgTestEnv::terminateBackend(oldPid));
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return backends() == 0; }, seconds(10)));
    // The connection notices by itself, without a round trip.
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return !oldConn->isConnected(); }, seconds(10)));

    TarnTransaction* again = p.pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    // The handle object stays the same while the connection inside it is exchanged, so callers may
    // not keep a raw connection pointer across a release.
    EXPECT_NE(again->getConnPtr()->ptr(), oldConn);
    EXPECT_EQ(RealPool::selectOne(*again), 1);
    EXPECT_NE(backendPid(*again), oldPid);
    EXPECT_EQ(backends(), 1);
    EXPECT_EQ(trace.count(5), 0);
    p.pool.releaseTransaction(*again);
}

TEST(PoolRepairOnPostgres, OnlyTheDeadHandlesAreReplaced)
{
    TARN_REQUIRE_PG();
    RealPool p(RealPool::Postgres);
    ASSERT_EQ(p.setUp(3, 3, 0), 0);
    TarnTransaction* h[3];
    int pid[3];
    SAConnection* conn[3];
    for (int i = 0; i < 3; ++i) {
        h[i] = p.pool.getTransaction(nullptr);
        ASSERT_NE(h[i], nullptr);
        pid[i] = backendPid(*h[i]);
        conn[i] = h[i]->getConnPtr()->ptr();
    }
    for (TarnTransaction* t : h)
        p.pool.releaseTransaction(*t);

    ASSERT_TRUE(PgTestEnv::terminateBackend(pid[1]));
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return !conn[1]->isConnected(); }, seconds(10)));

    for (int i = 0; i < 3; ++i) {
        // Handles stay lent until the loop ends, so each turn gets the next slot and h[i] comes
        // back at turn i.
        TarnTransaction* t = p.pool.getTransaction(nullptr);
        ASSERT_EQ(t, h[i]) << i;
        EXPECT_EQ(t->getConnPtr()->ptr() == conn[i], i != 1) << i;
        EXPECT_EQ(RealPool::selectOne(*t), 1) << i;
    }
    // Three connections from set-up plus one replacement for conn[1] make 4; the two live handles
    // cost no new connection.
    EXPECT_EQ(p.pool.getDatabase()->connectionsOpened(), 4);
    for (TarnTransaction* t : h)
        p.pool.releaseTransaction(*t);
}

} // namespace
