// SQLite: a statement still running at the statement time-out is interrupted,
// and the connection goes on working.

#include "RealPool.h"

#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Counts for ever: only an interrupt ends it.
const char* const kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST(SQLiteStatementTimeout, AnEndlessQueryIsInterruptedAtTheDeadlineAndTheConnectionStaysUsable)
{
    RealPool p(RealPool::SQLite);
    TarnPoolGuards guards;
    guards.statementTimeoutMs = 300;
    p.pool.setGuards(guards);
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    // A raw pointer reached through t; it is used only until t is released below.
    SAConnection* conn = t->getConnPtr()->ptr();

    const Clock::time_point start = Clock::now();
    try {
        SACommand cmd(conn, kEndless);
        cmd.Execute();
        // FAIL records a failure and returns from the test instead of throwing, so the catch below
        // does not see it.
        FAIL() << "the endless query ended by itself";
    } catch (SAException& e) {
        // 57014 is the SQLSTATE PostgreSQL gives a cancelled query.
        EXPECT_EQ(e.ErrSQLState().str(), "57014");
        EXPECT_NE(e.ErrText().str().find("time-out of 300 ms passed"), std::string::npos) << e.ErrText().str();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower bound leaves 20 ms of slack under the 300 ms limit; the upper one, 2800 ms, allows
    // for a late interrupt on a busy machine.
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 300 + 2500);
    EXPECT_EQ(p.pool.getStats().statementTimeouts, 1u);

    EXPECT_TRUE(conn->isConnected());
    EXPECT_EQ(RealPool::selectOne(*t), 1);
    ASSERT_TRUE(t->begin(""));
    // Each temporary command is destroyed at its semicolon, so neither outlives its statement into
    // the commit.
    SACommand(conn, "CREATE TABLE rows (id int)").Execute();
    SACommand(conn, "INSERT INTO rows VALUES (1)").Execute();
    EXPECT_TRUE(t->commit(""));
    p.pool.releaseTransaction(*t);
    // Other failures are not time-outs.
    t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_THROW(SACommand(t->getConnPtr()->ptr(), "SELECT * FROM no_such_table").Execute(), SAException);
    p.pool.releaseTransaction(*t);
    // Still 1, from the endless query: the missing table raised an SAException too but did not add
    // to the count.
    EXPECT_EQ(p.pool.getStats().statementTimeouts, 1u);
}

TEST(SQLiteStatementTimeout, OffAtZeroLetsALongStatementFinish)
{
    RealPool p(RealPool::SQLite);
    // No setGuards call comes before this, so the pool runs with its default guards.
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    SACommand cmd(t->getConnPtr()->ptr(),
                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                  "SELECT count(*) FROM c");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    // The rows run from 1 up; x = 2999999 still passes the WHERE and yields 3000000, which does
    // not, so the count is 3000000.
    EXPECT_EQ(cmd.Field(1).asLong(), 3000000);
    p.pool.releaseTransaction(*t);
}

} // namespace
