// Lending and taking back handles: the order of slots, growth to the maximum,
// the repair of dead connections, the USE statement, and every failure a pass
// can meet, on the scripted driver and on real databases.

#include "RealPool.h"
#include "RunQueueDelay.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- main paths

class PoolLendingOn : public ::testing::TestWithParam<RealPool::Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == RealPool::Postgres) {
            TARN_REQUIRE_PG();
        }
        p = std::make_unique<RealPool>(GetParam());
    }
    // A limit of 0 tries once and does not wait. A null limit has no end, so on a pool with every
    // handle lent it would block this single thread, which is also the one that would have to give
    // a handle back.
    TarnTransaction* borrowNow()
    {
        ACE_Time_Value none(0);
        return p->pool.getTransaction(&none);
    }
    // gtest builds a new fixture for each test and each back end, so no slot state passes from one
    // test to the next.
    std::unique_ptr<RealPool> p;
};

TEST_P(PoolLendingOn, LendsIdleHandlesFromSlotZeroUpwards)
{
    // The arguments are the maximum, the handles made at set-up and the kept count. Here slots 0
    // to 2 hold handles and slots 3 and 4 are empty, so the three borrows below need no growth.
    ASSERT_EQ(p->setUp(5, 3, 0), 0);
    std::vector<TarnTransaction*> lent;
    for (std::size_t i = 0; i < 3; ++i) {
        TarnTransaction* t = p->pool.getTransaction(nullptr);
        ASSERT_EQ(t, TarnPoolInspector::handle(p->pool, i)) << i;
        EXPECT_EQ(TarnPoolInspector::slotStatus(p->pool, i), SLOT_BUSY);
        EXPECT_EQ(RealPool::selectOne(*t), 1);
        lent.push_back(t);
    }
    EXPECT_EQ(p->pool.getUsedTransCount(), 3);
    // Giving back the middle handle leaves slot 1 idle between two lent ones. The next borrow must
    // then take it, although slots 3 and 4 still have room for a new handle.
    p->pool.releaseTransaction(*lent[1]);
    EXPECT_EQ(p->pool.getUsedTransCount(), 2);
    EXPECT_EQ(TarnPoolInspector::slotStatus(p->pool, 1), SLOT_IDLE);
    // The lowest idle slot goes first.
    EXPECT_EQ(p->pool.getTransaction(nullptr), lent[1]);
    // The borrow just above lent lent[1] again, so the vector once more names three lent handles,
    // and one return of each brings the count from 3 to 0.
    for (TarnTransaction* t : lent)
        p->pool.releaseTransaction(*t);
    EXPECT_EQ(p->pool.getUsedTransCount(), 0);
}

TEST_P(PoolLendingOn, GrowsIntoEmptySlotsUpToTheMaximum)
{
    TraceCapture trace;
    // Only slot 0 is filled at set-up. The second and third borrows find no idle handle and must
    // make one, in slots 1 and 2.
    ASSERT_EQ(p->setUp(3, 1, 0), 0);
    std::vector<TarnTransaction*> lent;
    for (std::size_t i = 0; i < 3; ++i) {
        lent.push_back(p->pool.getTransaction(nullptr));
        ASSERT_NE(lent.back(), nullptr);
        // A handle's name is the index of its slot, so this also shows that growth fills the
        // lowest empty slot first.
        EXPECT_EQ(TarnPoolInspector::impl(*lent.back())->getName(), i);
        EXPECT_EQ(RealPool::selectOne(*lent.back()), 1);
    }
    // The line carries the handle's address, which ties it to one object. lent[0] has no such
    // check because set-up made it, not a borrow.
    EXPECT_EQ(trace.count(2, "getTransaction: new TarnTransaction " + pointerText(lent[1])), 1);
    EXPECT_EQ(trace.count(2, "getTransaction: new TarnTransaction " + pointerText(lent[2])), 1);
    EXPECT_EQ(p->pool.getUsedTransCount(), 3);
    EXPECT_EQ(p->pool.getCurrentTransCount(), 3);

    const TarnTest::Stopwatch took;
    // The maximum of 3 is reached and no handle is idle, so this fourth borrow can neither reuse
    // nor grow. With a limit of 0 it must give null at once and trace one time-out.
    EXPECT_EQ(borrowNow(), nullptr);
    EXPECT_LT(took.elapsed(), std::chrono::seconds(1));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction timeout."), 1);
    // One connection from set-up and two from growth. The borrow that failed must not have opened
    // a fourth.
    EXPECT_EQ(p->pool.getDatabase()->connectionsOpened(), 3);
    for (TarnTransaction* t : lent)
        p->pool.releaseTransaction(*t);
}

TEST_P(PoolLendingOn, APoolWithoutInitialHandlesNamesNewOnesBySlot)
{
    // With no handle made at set-up, both borrows go through growth. A limit of 0 still allows the
    // one connect that each of them needs.
    ASSERT_EQ(p->setUp(2, 0, 0), 0);
    TarnTransaction* first = borrowNow();
    TarnTransaction* second = borrowNow();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*first)->getName(), 0u);
    EXPECT_EQ(TarnPoolInspector::impl(*second)->getName(), 1u);
    // A handle made by growth must carry the pool's database name, just as one made at set-up
    // would.
    EXPECT_EQ(TarnPoolInspector::impl(*second)->getDBName(), TarnPoolInspector::dbName(p->pool));
    EXPECT_EQ(borrowNow(), nullptr);
    p->pool.releaseTransaction(*first);
    p->pool.releaseTransaction(*second);
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolLendingOn, ::testing::Values(RealPool::SQLite, RealPool::Postgres),
                         [](const ::testing::TestParamInfo<RealPool::Backend>& info) {
                             // gtest appends this text to each test's name, so it must be unique
                             // among the back ends and hold nothing but letters, digits and
                             // underscores.
                             return std::string(RealPool::name(info.param));
                         });

// ---------------------------------------------------------- returns

TEST(PoolReturn, StampsTheSlotAndCountsADoubleReturnOnce)
{
    // The stamps are calendar seconds, so the test shifts the clock instead of waiting. Moving the
    // offset from 1000 to 2000 puts the two returns far enough apart to tell a renewed stamp from
    // the first one.
    ClockOffset clock(1000);
    ScriptedPool p;
    ASSERT_EQ(p.setUp(3, 2, 0), 0);
    TarnTransaction* t = p.borrow();
    TarnTransaction* u = p.borrow();
    ASSERT_EQ(p.pool.getUsedTransCount(), 2);

    p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.pool.getUsedTransCount(), 1);
    EXPECT_EQ(p.slot(0).m_ReleaseTime, TarnCompat::calendarSeconds());
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);

    clock.set(2000);
    // t is already idle here, but u is still lent. A count lowered again would show 0 instead of
    // 1, and the return of u would then lower it once too often. The stamp, however, is renewed by
    // the second return.
    p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.pool.getUsedTransCount(), 1);
    EXPECT_EQ(p.slot(0).m_ReleaseTime, TarnCompat::calendarSeconds());
    p.pool.releaseTransaction(*u);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

TEST(PoolReturn, IgnoresAHandleThisPoolDidNotLend)
{
    ClockOffset clock(5000);
    ScriptedPool mine;
    ScriptedPool other;
    ASSERT_EQ(mine.setUp(2, 2, 0), 0);
    // The sizes differ on purpose: names in `other` run from 0 to 7, while the table of `mine`
    // ends at 1. That gives one foreign handle whose name fits the table and one whose name does
    // not.
    ASSERT_EQ(other.setUp(8, 8, 0), 0);
    TarnTransaction* lent = mine.borrow();
    ASSERT_NE(lent, nullptr);

    // Slot 0 of `other`'s handles has a name inside mine's table but is another
    // object; slot 5 has a name outside it.
    TarnTransaction* sameName = other.borrow();
    TarnTransaction* outside = TarnPoolInspector::handle(other.pool, 5);
    // Started after the set-ups and borrows, so that the two lines counted below can only come
    // from the two foreign returns.
    TraceCapture trace;
    for (TarnTransaction* foreign : {sameName, outside}) {
        mine.pool.releaseTransaction(*foreign);
        EXPECT_EQ(mine.pool.getUsedTransCount(), 1);
        EXPECT_EQ(mine.slot(0).m_Status, SLOT_BUSY);
        // 0 is the stamp of a handle not yet given back, so any other value would mean that the
        // foreign return had reached this slot.
        EXPECT_EQ(mine.slot(0).m_ReleaseTime, 0);
        EXPECT_EQ(mine.slot(1).m_ReleaseTime, 0);
    }
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::releaseTransaction"), 2);
    EXPECT_EQ(trace.lines().size(), 2u);

    // `other` still counts sameName as lent, so it goes back to its own pool. `outside` was read
    // through the inspector and not borrowed, so it needs no return.
    mine.pool.releaseTransaction(*lent);
    other.pool.releaseTransaction(*sameName);
    EXPECT_EQ(mine.pool.getUsedTransCount(), 0);
}

// ---------------------------------------------------------- failures of a pass

TEST(PoolLending, OnAPoolNeverSetUpReportsTheEmptyTable)
{
    TraceCapture trace;
    TarnDBConnPool pool;
    // Ten seconds, and no limit at all in the second call: if either waited for a handle, the
    // check on one second would fail or the test would hang. With no slots, no return could ever
    // end such a wait.
    ACE_Time_Value limit(10);
    const TarnTest::Stopwatch took;
    EXPECT_EQ(pool.getTransaction(&limit), nullptr);
    EXPECT_EQ(pool.getTransaction(nullptr), nullptr);
    EXPECT_LT(took.elapsed(), std::chrono::seconds(1));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction Controller is empty"), 2);
}

TEST(PoolLending, RepairsADeadIdleConnectionBeforeLendingIt)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 1, 0), 0);
    TarnTransaction* handle = p.slot(0).m_pTransaction;
    int dead = ScriptedDriver::idOf(handle->getConnPtr()->ptr());
    p.driver->kill(dead);

    TarnTransaction* t = p.borrow();
    // The repair swaps the connection inside the handle. The handle object and its slot stay the
    // same, so the pool's table needs no change.
    ASSERT_EQ(t, handle);
    int fresh = ScriptedDriver::idOf(t->getConnPtr()->ptr());
    EXPECT_NE(fresh, dead);
    EXPECT_TRUE(t->getConnPtr()->ptr()->isConnected());
    // The dead connection went with the handle's old reference.
    EXPECT_EQ(p.driver->openConnections(), 1);
    EXPECT_EQ(trace.count(5), 0);
    p.pool.releaseTransaction(*t);
}

TEST(PoolLending, KeepsADeadHandleIdleWhenItsReplacementIsNotConnectedEither)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 1, 0), 0);
    TarnTransaction* handle = p.slot(0).m_pTransaction;
    int dead = ScriptedDriver::idOf(handle->getConnPtr()->ptr());
    p.driver->kill(dead);
    // Only the next connect comes back not connected. The repair of slot 0 uses it up, and the
    // connect that growth makes for slot 1 succeeds.
    p.driver->unconnectedConnects(1);

    // Not an error of the pass: growth opens slot 1. A second connect in one call
    // needs a limit that has not passed yet.
    ACE_Time_Value limit(10);
    TarnTransaction* t = p.impl().getTransaction(&limit);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, handle);
    EXPECT_EQ(TarnPoolInspector::impl(*t)->getName(), 1u);
    EXPECT_EQ(trace.count(5, "obtain connection failed"), 1);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    // The useless replacement is dropped and the handle keeps its old connection, so slot 0 is
    // left as it was before the pass.
    EXPECT_EQ(ScriptedDriver::idOf(handle->getConnPtr()->ptr()), dead);
    p.pool.releaseTransaction(*t);
}

TEST(PoolLending, LendsAHandleWhoseReplacementCameBackEmpty)
{
    ScriptedPool p;
    // With a maximum of 1 there is no room to grow, so the borrow can only return this handle or
    // nothing.
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    p.driver->killAll();
    p.driver->emptyConnects(1);

    TarnTransaction* t = p.borrow();
    ASSERT_EQ(t, p.slot(0).m_pTransaction);
    // The borrower meets the empty connection itself.
    EXPECT_THROW(t->getConn(), SAException);
    // begin reports the missing connection through its result, where getConn throws.
    EXPECT_FALSE(t->begin(""));
    p.pool.releaseTransaction(*t);
}

TEST(PoolLending, AnIdleHandleWithoutConnectionIsPassedOverForANewOne)
{
    TraceCapture trace;
    ScriptedPool p;
    // Set before set-up, so that the handle of slot 0 is made without a connection. Set-up still
    // succeeds.
    p.driver->emptyConnects(1);
    ASSERT_EQ(p.setUp(2, 1, 0), 0);

    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*t)->getName(), 1u);
    // The error of slot 0 is traced but not thrown, because the same pass went on to lend a new
    // handle from slot 1.
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction ErroClass=1,nativeCode=-1,"
                             "Msg:TarnTransactionImpl::getConn: not enough connections."),
              1);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    p.pool.releaseTransaction(*t);
}

TEST(PoolLending, ThrowsTheLastErrorWhenNothingCouldBeLent)
{
    ScriptedPool p;
    p.driver->emptyConnects(1);
    // The same fault as in the test before, but with a maximum of 1. Growth cannot make up for the
    // idle handle, so its error reaches the caller.
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    try {
        p.borrow();
        FAIL() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_STREQ(e.ErrText(), "TarnTransactionImpl::getConn: not enough connections.");
    }
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

TEST(PoolLending, AFailedRepairIsAnErrorOfThePass)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    p.driver->killAll();
    p.driver->failEveryConnect(true, "connection refused", 111);
    // Far longer than the five seconds allowed below, so a pass that waited for its limit after
    // the error would be noticed.
    ACE_Time_Value limit(30);
    auto start = Clock::now();
    try {
        p.impl().getTransaction(&limit);
        FAIL() << "no exception";
    } catch (SAException& e) {
        // The caller gets the driver's text but not its code: the exception carries -1, and 111
        // appears only in the trace line.
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_STREQ(e.ErrText(), "connection refused");
    }
    // An error is thrown at once, not waited out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction ErroClass=3,nativeCode=111,Msg:connection refused"),
              1);
}

TEST(PoolLending, AFailedNewConnectionThrowsWithTheDatabaseText)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 0, 0), 0);
    p.driver->failConnects(1, "too many clients already", 53300);
    try {
        p.borrow();
        FAIL() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_STREQ(e.ErrText(), "too many clients already");
    }
    // The digit in "getTransaction1" marks a failure while making a new handle. Failures on an
    // idle handle are traced as "getTransaction" without it.
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction1 ErroClass=3,nativeCode=53300,"), 1);
    // The failure was the driver's, not the pool's: the next call lends.
    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    p.pool.releaseTransaction(*t);
}

TEST(PoolLending, AnEmptyOrUnconnectedNewConnectionIsNoErrorButLendsNothing)
{
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty" : "unconnected");
        TraceCapture trace;
        // Pool and driver are made afresh for each case, so the connect setting of the first does
        // not reach the second.
        ScriptedPool p;
        ASSERT_EQ(p.setUp(2, 0, 0), 0);
        if (empty)
            p.driver->emptyEveryConnect(true);
        else
            p.driver->unconnectedEveryConnect(true);
        EXPECT_EQ(p.borrow(), nullptr);
        EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction timeout."), 1);
        // The time-out is the only error line: unlike a connect that throws, an unusable
        // connection leaves no error of its own.
        EXPECT_EQ(trace.count(5), 1);
        // No handle may stay behind in the slot, or a later borrow would find it idle and without
        // a usable connection.
        EXPECT_EQ(p.slot(0).m_pTransaction, nullptr);
    }
}

// ---------------------------------------------------------- the USE statement

struct UseCase {
    const char* type;
    // Must be the client that the pool connects with for `type`, as the scripted driver is
    // installed for this one alone.
    SAClient_t client;
    bool sendsUse;
};

class PoolUseStatement : public ::testing::TestWithParam<UseCase> {};

TEST_P(PoolUseStatement, IsSentOnEveryLendingForSqlServerAndSybaseOnly)
{
    auto driver = std::make_shared<ScriptedDriver>();
    // Declared before the pool and so destroyed after it: the driver stays installed for as long
    // as the pool can open or close connections.
    ScopedDriverInstall install(GetParam().client, driver);
    TarnDBConnPool pool;
    ASSERT_EQ(TarnPoolInspector::impl(pool).database("pooldb", "srv", "u", "p", GetParam().type, 2, 1, 0, "", 0), 0);
    ACE_Time_Value none(0);
    TarnTransaction* idle = pool.getTransaction(&none);
    TarnTransaction* grown = pool.getTransaction(&none);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(grown, nullptr);
    pool.releaseTransaction(*idle);
    ASSERT_EQ(pool.getTransaction(&none), idle);

    std::vector<std::string> expected;
    if (GetParam().sendsUse)
        expected.assign(3, "USE pooldb");
    // Three lendings, three statements: the idle handle, the new one, and the idle one again,
    // whose connection had already sent its USE. For the other databases the list must be empty,
    // so no other statement may be sent either.
    EXPECT_EQ(driver->statements(), expected);
    pool.releaseTransaction(*idle);
    pool.releaseTransaction(*grown);
}

// "SQLServer" and "sybase15" must behave like the plain spellings, so the type is not matched by
// exact comparison with "sqlserver" and "sybase".
INSTANTIATE_TEST_SUITE_P(Table, PoolUseStatement,
                         ::testing::Values(UseCase{"sqlserver", SA_Client_SQLServer, true},
                                           UseCase{"SQLServer", SA_Client_SQLServer, true},
                                           UseCase{"sybase", SA_Client_Sybase, true},
                                           UseCase{"sybase15", SA_Client_Sybase, true},
                                           UseCase{"oracle", SA_Client_Oracle, false},
                                           UseCase{"db2", SA_Client_DB2, false},
                                           UseCase{"postgres", SA_Client_PostgreSQL, false}));

struct QuotingCase {
    const char* dbName;
    const char* statement;
};

class PoolUseQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(PoolUseQuoting, SendsPlainNamesAsTheyAreAndDelimitsEveryOther)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_SQLServer, driver);
    TarnDBConnPool pool;
    ASSERT_EQ(TarnPoolInspector::impl(pool).database(GetParam().dbName, "srv", "u", "p", "sqlserver", 1, 1, 0, "", 0),
              0);
    TarnTransaction* t = pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    // One handle, lent once, gives exactly one statement, so set-up itself sends no USE.
    EXPECT_EQ(driver->statements(), std::vector<std::string>{GetParam().statement});
    pool.releaseTransaction(*t);
}

// A name of letters, digits and underscores that does not start with a digit goes as it is; others
// are put in brackets. A closing bracket inside is doubled so that it does not end the name early,
// an opening one is not: [a] becomes [[a]]].
INSTANTIATE_TEST_SUITE_P(Table, PoolUseQuoting,
                         ::testing::Values(QuotingCase{"pooldb", "USE pooldb"}, QuotingCase{"_Pool_9", "USE _Pool_9"},
                                           QuotingCase{"9pool", "USE [9pool]"},
                                           QuotingCase{"my pool", "USE [my pool]"},
                                           QuotingCase{"pool-db", "USE [pool-db]"},
                                           QuotingCase{"x]; DROP TABLE t; --", "USE [x]]; DROP TABLE t; --]"},
                                           QuotingCase{"[a]", "USE [[a]]]"}, QuotingCase{"", "USE []"}));

TEST(PoolUseStatement, AFailureOnTheOnlyIdleHandleThrowsTheDatabaseText)
{
    TraceCapture trace;
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_SQLServer, driver);
    TarnDBConnPool pool;
    // Both slots are filled at set-up. Once the first handle is lent, slot 1 holds the only idle
    // one and no slot is left for growth.
    ASSERT_EQ(TarnPoolInspector::impl(pool).database("pooldb", "srv", "u", "p", "sqlserver", 2, 2, 0, "", 0), 0);
    TarnTransaction* lent = pool.getTransaction(nullptr);
    ASSERT_NE(lent, nullptr);
    const long connects = driver->connectCalls();
    const long closed = driver->closedConnections();

    // Set after the first lending, whose USE had to succeed, so that only the second borrow fails.
    driver->failStatementsContaining("USE ", "Database 'pooldb' does not exist.", 911);
    try {
        pool.getTransaction(nullptr);
        FAIL() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_STREQ(e.ErrText(), "Database 'pooldb' does not exist.");
    }
    // No connection is opened for growth when no slot is free to hold it.
    EXPECT_EQ(driver->connectCalls(), connects);
    // The failed USE costs the handle neither its connection nor its slot: it stays idle, and the
    // count still shows only the first lending.
    EXPECT_EQ(driver->closedConnections(), closed);
    EXPECT_EQ(TarnPoolInspector::slotStatus(pool, 1), SLOT_IDLE);
    EXPECT_EQ(pool.getUsedTransCount(), 1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction ErroClass=4,nativeCode=911,"), 1);
    pool.releaseTransaction(*lent);
}

TEST(PoolUseStatement, AFailureOnANewHandleThrowsAndKeepsNothing)
{
    TraceCapture trace;
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Sybase, driver);
    TarnDBConnPool pool;
    // No handles at set-up, so the USE that fails is the one sent on a connection just opened for
    // growth.
    ASSERT_EQ(TarnPoolInspector::impl(pool).database("pooldb", "srv", "u", "p", "sybase", 2, 0, 0, "", 0), 0);
    driver->failStatementsContaining("USE ", "no such database", 12);
    EXPECT_THROW(pool.getTransaction(nullptr), SAException);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction1 ErroClass=4,nativeCode=12,"), 1);
    EXPECT_EQ(TarnPoolInspector::handle(pool, 0), nullptr);
    // The connect itself succeeded, so the pool must close that connection again when it gives up
    // the handle. Otherwise it would stay open with no slot to own it.
    EXPECT_EQ(driver->openConnections(), 0);
    EXPECT_EQ(pool.getUsedTransCount(), 0);
}

} // namespace
