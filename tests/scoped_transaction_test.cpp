// The scoped classes: a guard that settles a connection's transaction when its
// scope ends, and a holder that borrows a handle for the length of a scope.

#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnAutoTransaction.h>
#include <tarndbmgr/TarnTransGuard.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A connection of the scripted driver with a transaction open, so that Commit
// and Rollback reach the driver's counters.
class GuardedConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The source is built after the scripted driver has been installed, because members are
        // initialised before SetUp runs.
        source = std::make_unique<SADataSource>("srv", "db", "u", "p", SA_Client_Oracle, "", 0);
        conn = source->GetPooledConnection(1, true);
        conn->BeginTrans();
    }
    void TearDown() override
    {
        // Assigning an empty handle lets go of the pooled connection before the source it came
        // from is destroyed.
        conn = SAPooledConnection();
        source.reset();
    }

    // Declaration order matters here: install takes driver in its initialiser, and members are
    // destroyed in reverse, so the install ends while this pointer still holds the driver.
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install{SA_Client_Oracle, driver};
    std::unique_ptr<SADataSource> source;
    SAPooledConnection conn;
};

// What the test calls on the guard inside its scope; None leaves the outcome to the guard's
// destructor.
enum class Call { None, Commit, Rollback, Release };

// One row of the table: the action given to the guard's constructor, the call made in the scope,
// and the driver's totals expected once the scope has closed.
struct GuardCase {
    int action;
    Call call;
    long commits, rollbacks;
};

class GuardActions : public GuardedConnection, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardActions, SettleTheTransactionExactlyOnce)
{
    const GuardCase c = GetParam();
    {
        TarnTransGuard guard(conn.ptr(), c.action);
        // Building the guard settles nothing by itself, whatever the action.
        EXPECT_EQ(driver->commits() + driver->rollbacks(), 0);
        switch (c.call) {
        case Call::None: break;
        case Call::Commit: guard.commit(); break;
        case Call::Rollback: guard.rollback(); break;
        case Call::Release: guard.release(); break;
        }
    }
    // Read after the inner block has closed, so the totals include what the destructor did. In the
    // row {2, Commit, 1, 0} a guard that still acted after its commit would show up as one
    // rollback.
    EXPECT_EQ(driver->commits(), c.commits);
    EXPECT_EQ(driver->rollbacks(), c.rollbacks);
}

// With no call, action 1 commits at the end of the scope, 2 rolls back, and 0, 3 and -1 leave the
// transaction alone. An explicit call overrides the action, and commit works even under action 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardActions,
    ::testing::Values(GuardCase{1, Call::None, 1, 0}, GuardCase{2, Call::None, 0, 1}, GuardCase{0, Call::None, 0, 0},
                      GuardCase{3, Call::None, 0, 0}, GuardCase{-1, Call::None, 0, 0},
                      GuardCase{1, Call::Commit, 1, 0}, GuardCase{2, Call::Commit, 1, 0},
                      GuardCase{1, Call::Rollback, 0, 1}, GuardCase{2, Call::Rollback, 0, 1},
                      GuardCase{1, Call::Release, 0, 0}, GuardCase{2, Call::Release, 0, 0},
                      GuardCase{0, Call::Commit, 1, 0}));

TEST_F(GuardedConnection, ACommitThatThrowsLeavesTheGuardArmed)
{
    {
        // Action 2 makes the outcome visible: the failed commit is not counted, and the guard,
        // still armed, rolls back once when the block closes.
        TarnTransGuard guard(conn.ptr(), 2);
        driver->failCommit(true);
        EXPECT_THROW(guard.commit(), SAException);
    }
    EXPECT_EQ(driver->commits(), 0);
    EXPECT_EQ(driver->rollbacks(), 1);
}

TEST_F(GuardedConnection, AFailureAtTheEndOfTheScopeIsWrittenAndSwallowed)
{
    TraceCapture trace;
    driver->failCommit(true);
    // The guard is built and destroyed inside the macro's block, so the failing commit happens in
    // the destructor. By default an exception leaving a destructor ends the program, so the guard
    // has to catch it there.
    EXPECT_NO_THROW({ TarnTransGuard guard(conn.ptr(), 1); });
    EXPECT_EQ(trace.count(5, "TarnTransGuard::TarnTransGuard ErroClass=4,nativeCode=1,Msg:scripted commit failure"), 1);
    EXPECT_EQ(trace.count(0), 1);
}

TEST(TransGuard, WithoutConnectionDoesNothing)
{
    TraceCapture trace;
    {
        // Three chances to touch the null connection: both calls, then the end of the scope with
        // action 1.
        TarnTransGuard guard(nullptr, 1);
        guard.commit();
        guard.rollback();
    }
    {
        TarnTransGuard guard(nullptr, 2);
        guard.release();
    }
    EXPECT_EQ(trace.count(0), 0);
}

// ------------------------------------------------------------ TarnAutoTransaction

TEST(AutoTransaction, WithoutPoolHoldsNothing)
{
    TraceCapture trace;
    {
        TarnAutoTransaction scoped(nullptr);
        EXPECT_EQ(scoped.getTrans(), nullptr);
        // The first round asks getConn, the second getConnPtr; both throw the same text, which
        // names getConn.
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0)
                    scoped.getConn();
                else
                    scoped.getConnPtr();
                FAIL() << "no exception";
            } catch (SAException& e) {
                EXPECT_EQ(e.ErrNativeCode(), -1);
                EXPECT_STREQ(e.ErrText(), "TarnAutoTransaction::getConn: not enough connections.");
            }
        }
    }
    // The constructor's line is the only one written: the two exceptions add nothing to the trace.
    EXPECT_EQ(trace.count(5, "TarnAutoTransaction ::TarnAutoTransaction poll is NUL"), 1);
    EXPECT_EQ(trace.count(0), 1);
}

TEST(AutoTransaction, HoldsAHandleForTheScopeAndGivesItBackOnce)
{
    ClockOffset clock(4242);
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    {
        TarnAutoTransaction scoped(&p.pool);
        ASSERT_EQ(scoped.getTrans(), p.slot(0).m_pTransaction);
        EXPECT_EQ(p.pool.getUsedTransCount(), 1);
        EXPECT_EQ(scoped.getConnPtr(), scoped.getTrans()->getConnPtr());
        // getConn is compared through ptr(), the connection beneath the handle, where the line
        // above compares addresses of the handle itself.
        EXPECT_EQ(scoped.getConn().ptr(), scoped.getTrans()->getConnPtr()->ptr());
        // The release time stays 0 while the slot is lent and is filled in when the scope gives it
        // back.
        EXPECT_EQ(p.slot(0).m_ReleaseTime, 0);
    }
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.slot(0).m_ReleaseTime, TarnCompat::calendarSeconds());
    EXPECT_EQ(p.slot(1).m_Status, SLOT_IDLE);
}

TEST(AutoTransaction, WhenThePoolLendsNothingItWritesNothingOfItsOwn)
{
    TraceCapture trace;
    // Unlike a null pool, this one exists but has no slots to lend, so the pool writes the reason
    // itself and the scoped object only stays empty.
    TarnDBConnPool neverSetUp;
    {
        TarnAutoTransaction scoped(&neverSetUp);
        EXPECT_EQ(scoped.getTrans(), nullptr);
        EXPECT_THROW(scoped.getConn(), SAException);
        EXPECT_THROW(scoped.getConnPtr(), SAException);
    }
    EXPECT_EQ(trace.count(0, "TarnAutoTransaction"), 0);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction Controller is empty"), 1);
}

TEST(AutoTransaction, ALendingErrorIsWrittenAndLeavesItEmpty)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 0, 0), 0);
    // Armed only after the set-up has succeeded, so that the failure falls on the connect made for
    // the borrow. The expected trace carries nativeCode=-1, not the 53300 given here.
    p.driver->failConnects(1, "no more connections", 53300);
    {
        TarnAutoTransaction scoped(&p.pool);
        EXPECT_EQ(scoped.getTrans(), nullptr);
    }
    EXPECT_EQ(trace.count(5, "TarnAutoTransaction ::TarnAutoTransaction:ErroClass=1,nativeCode=-1,"
                             "Msg:no more connections"),
              1);
    // A lend that failed must not leave its slot counted as used.
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

} // namespace
