// A handle given back with a transaction still open: the pool rolls it back on the
// returner's thread before anyone can borrow it, so the next borrower's statements
// commit on their own as they should; a connection whose rollback fails is
// replaced at the next lending.

#include "RunSql.h"
#include "RealPool.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class ReturnedTransactionOn : public ::testing::TestWithParam<RealPool::Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == RealPool::Postgres) {
            TARN_REQUIRE_PG();
        }
        p = std::make_unique<RealPool>(GetParam());
        table = PgTestEnv::uniqueName("tarn_left_open");
    }
    void TearDown() override
    {
        // The pool goes first: a transaction it kept open would block the drop.
        const bool drop = p && GetParam() == RealPool::Postgres;
        p.reset();
        if (drop)
            PgTestEnv::exec("DROP TABLE IF EXISTS " + table);
    }
    std::unique_ptr<RealPool> p;
    std::string table;
};

TEST_P(ReturnedTransactionOn, IsRolledBackSoTheNextBorrowersWorkCommits)
{
    ASSERT_EQ(p->setUp(1, 1, 0), 0);
    TarnTransaction* t = p->pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    run(t->getConnPtr()->ptr(), "CREATE TABLE " + table + " (v VARCHAR(16))");
    ASSERT_TRUE(t->begin(""));
    run(t->getConnPtr()->ptr(), "INSERT INTO " + table + " VALUES ('left')");

    TraceCapture trace;
    p->pool.releaseTransaction(*t);
    const std::string pool = "pool " + TarnPoolInspector::dbName(p->pool);
    EXPECT_EQ(trace.count(5, pool), 1);
    EXPECT_EQ(trace.count(5, "rolled back"), 1);
    EXPECT_EQ(trace.lines().size(), 1u);

    TarnTransaction* next = p->pool.getTransaction(nullptr);
    ASSERT_EQ(next, t);
    EXPECT_FALSE(next->getConnPtr()->ptr()->isInTransaction());
    run(next->getConnPtr()->ptr(), "INSERT INTO " + table + " VALUES ('next')");
    p->pool.releaseTransaction(*next);
    // Nothing was open this time: no rollback, no line.
    EXPECT_EQ(trace.lines().size(), 1u);

    // Seen from another connection: the auto-committed row is there, the one left
    // in the abandoned transaction is not.
    SAPooledConnection elsewhere = p->pool.getDatabase()->GetPooledConnection(SA_AutoCommitOn, true);
    EXPECT_EQ(countRows(elsewhere.ptr(), "SELECT COUNT(*) FROM " + table + " WHERE v = 'next'"), 1);
    EXPECT_EQ(countRows(elsewhere.ptr(), "SELECT COUNT(*) FROM " + table + " WHERE v = 'left'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReturnedTransactionOn, ::testing::Values(RealPool::SQLite, RealPool::Postgres),
                         [](const ::testing::TestParamInfo<RealPool::Backend>& info) {
                             return std::string(RealPool::name(info.param));
                         });

TEST(ReturnedTransaction, AFailedRollbackReplacesTheConnectionAtTheNextLending)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    const int first = ScriptedDriver::idOf(t->getConnPtr()->ptr());
    ASSERT_TRUE(t->begin(""));

    p.driver->failRollback(true);
    TraceCapture trace;
    p.pool.releaseTransaction(*t);
    EXPECT_EQ(trace.count(5, std::string("pool ") + ScriptedPool::kDBName), 1);
    EXPECT_EQ(trace.count(5, "rollback failed"), 1);
    EXPECT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    // The connection that kept its transaction is gone already.
    EXPECT_EQ(p.driver->openConnections(), 0);
    p.driver->failRollback(false);

    TarnTransaction* next = p.borrow();
    ASSERT_EQ(next, t);
    EXPECT_NE(ScriptedDriver::idOf(next->getConnPtr()->ptr()), first);
    EXPECT_TRUE(next->getConnPtr()->ptr()->isConnected());
    EXPECT_FALSE(next->getConnPtr()->ptr()->isInTransaction());
    EXPECT_EQ(p.driver->openConnections(), 1);
    p.pool.releaseTransaction(*next);
}

TEST(ReturnedTransaction, AHandleGivenBackTwiceIsRolledBackOnce)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    TarnTransaction* t = p.borrow();
    ASSERT_TRUE(t->begin(""));
    p.pool.releaseTransaction(*t);
    p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.driver->rollbacks(), 1);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
}

} // namespace
