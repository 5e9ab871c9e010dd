// TarnTimedTransaction: a borrow for the length of a scope with a time limit, by
// pool name through the manager or from a pool held directly, on SQLite. It may
// come back empty (and says why), gives back once at the end of its scope, and
// when an exception ends the scope nothing stays lent and nothing of the cut-short
// transaction is committed.

#include "FreshManager.h"
#include "RunQueueDelay.h"
#include "TempDir.h"

#include <tarndbmgr/tarndbmgr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

// Exercises scope-long borrows on a pool with a single connection, so a handle that stays lent
// shows up at once, either in the used count or as the next borrow timing out. Set-up makes the
// pool and its table. Each test then borrows by name or from the pool pointer, ends the scope in
// some way, and checks the used count and the rows that a fresh borrow sees.
class TimedTransaction : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Pool = m_Mgr.get()->createDBConnPool(m_Name, "", "u", "", "sqlite", 1, 1, 0, "", 0);
        ASSERT_NE(m_Pool, nullptr) << TarnDBConnPoolMgr::lastError();
        // This borrow ends with SetUp; were it kept, no test could get the pool's one connection.
        TarnTimedTransaction t(m_Name, ACE_Time_Value(1));
        ASSERT_TRUE(t);
        SACommand(t.conn(), "CREATE TABLE rows (n INTEGER)").Execute();
    }

    // Borrows for itself, so call it with nothing lent. It gives -1 when no handle comes within a
    // second, which tells a leaked handle from an empty table's 0.
    long rows()
    {
        TarnTimedTransaction t(m_Name, ACE_Time_Value(1));
        if (!t)
            return -1;
        SACommand cmd(t.conn(), "SELECT COUNT(*) FROM rows");
        cmd.Execute();
        return cmd.FetchNext() ? cmd.Field(1).asLong() : -1;
    }

    FreshManager m_Mgr;
    TempDir m_Dir{"tarn-timed"};
    // Initialised from m_Dir, so it must stay declared after it.
    std::string m_Name = m_Dir.file("timed.db");
    TarnDBConnPool* m_Pool = nullptr;
};

TEST_F(TimedTransaction, GivesBackOnceAtTheEndOfItsScope)
{
    {
        TarnTimedTransaction byName(m_Name, ACE_Time_Value(1));
        ASSERT_TRUE(byName);
        EXPECT_TRUE(byName.failure().text.empty());
        EXPECT_EQ(m_Pool->getUsedTransCount(), 1);
        byName->begin("timed");
        SACommand(byName.conn(), "INSERT INTO rows VALUES (1)").Execute();
        EXPECT_TRUE(byName->commit("timed"));
    }
    EXPECT_EQ(m_Pool->getUsedTransCount(), 0);
    {
        TarnTimedTransaction fromPool(m_Pool, ACE_Time_Value(1));
        ASSERT_TRUE(fromPool);
        // An early release empties the object, and its destructor then has nothing left to give
        // back.
        fromPool.release();
        EXPECT_FALSE(fromPool);
        EXPECT_EQ(m_Pool->getUsedTransCount(), 0);
    } // released already: nothing is given back twice
    EXPECT_EQ(m_Pool->getUsedTransCount(), 0);
    EXPECT_EQ(rows(), 1);
}

TEST_F(TimedTransaction, AnExceptionLeavesNothingLentAndNothingCommitted)
{
    for (int byName = 0; byName < 2; ++byName) {
        SCOPED_TRACE(byName ? "by name" : "from the pool");
        try {
            TarnTimedTransaction borrowed = byName ? TarnTimedTransaction(m_Name, ACE_Time_Value(1))
                                                   : TarnTimedTransaction(m_Pool, ACE_Time_Value(1));
            ASSERT_TRUE(borrowed);
            ASSERT_TRUE(borrowed->begin("timed"));
            SACommand(borrowed.conn(), "INSERT INTO rows VALUES (2)").Execute();
            // The insert before this one succeeded inside the open transaction, so the 0 rows
            // found later show that its work was dropped. The handle goes back during unwinding,
            // before the catch body runs.
            SACommand(borrowed.conn(), "INSERT INTO no_such_table VALUES (3)").Execute();
            ADD_FAILURE() << "the statement did not throw";
        } catch (SAException&) {
        }
        EXPECT_EQ(m_Pool->getUsedTransCount(), 0);
        EXPECT_EQ(rows(), 0);
    }
}

TEST_F(TimedTransaction, ComesBackEmptyWithinItsLimitAndSaysWhy)
{
    TarnTimedTransaction holder(m_Name, ACE_Time_Value(1));
    ASSERT_TRUE(holder);

    TarnTest::Stopwatch watch;
    // The holder has the only connection, so this waits out its limit: 0 s plus 300000 µs, the 300
    // ms named in the failure text.
    TarnTimedTransaction waiter(m_Name, ACE_Time_Value(0, 300000));
    const double waited = watch.seconds();
    EXPECT_FALSE(waiter);
    EXPECT_EQ(waiter.getTrans(), nullptr);
    EXPECT_EQ(waiter.failure().code, TarnPoolErrorCode::TimedOut);
    EXPECT_NE(waiter.failure().text.find("time-out after 300 ms"), std::string::npos) << waiter.failure().text;
    // 10 ms of slack below the limit and a second above it; the stopwatch has already taken off
    // time spent waiting for a CPU.
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 1.3);
    EXPECT_THROW(waiter.conn(), SAException);

    TarnTimedTransaction unknown("tarn_no_such_pool", ACE_Time_Value(1));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(unknown.failure().code, TarnPoolErrorCode::NoSuchPool);
    // The typed null selects the constructor that takes a pool pointer.
    TarnTimedTransaction noPool(static_cast<TarnDBConnPool*>(nullptr), ACE_Time_Value(1));
    EXPECT_FALSE(noPool);
    EXPECT_EQ(noPool.failure().code, TarnPoolErrorCode::NoSuchPool);
    // Only the holder's borrow counts; the three failed ones left the number alone.
    EXPECT_EQ(m_Pool->getUsedTransCount(), 1);
}

TEST_F(TimedTransaction, TheGuardsNamedActionsAreItsNumbers)
{
    EXPECT_EQ(TarnTransGuard::ACTION_NONE, 0);
    EXPECT_EQ(TarnTransGuard::ACTION_COMMIT, 1);
    EXPECT_EQ(TarnTransGuard::ACTION_ROLLBACK, 2);
    try {
        TarnTimedTransaction t(m_Name, ACE_Time_Value(1));
        ASSERT_TRUE(t);
        t->begin("timed");
        // Declared after the borrow, so destroyed before it: the guard acts while the connection
        // is still lent.
        TarnTransGuard guard(t.conn(), TarnTransGuard::ACTION_ROLLBACK);
        SACommand(t.conn(), "INSERT INTO rows VALUES (4)").Execute();
        throw std::runtime_error("cut short");
    } catch (std::runtime_error&) {
    }
    EXPECT_EQ(rows(), 0);
    {
        TarnTimedTransaction t(m_Name, ACE_Time_Value(1));
        ASSERT_TRUE(t);
        t->begin("timed");
        TarnTransGuard guard(t.conn(), TarnTransGuard::ACTION_COMMIT);
        SACommand(t.conn(), "INSERT INTO rows VALUES (5)").Execute();
    }
    // Just the row with 5: the guard committed it without an explicit commit, and the row with 4
    // stayed rolled back.
    EXPECT_EQ(rows(), 1);
}

} // namespace
