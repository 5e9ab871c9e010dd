// Counts no table can hold, and pools whose set-up never ran or failed: every
// operation fails plainly (-1, null or nothing done, with a level-5 line where it
// says so) and none crashes, throws or lends from a table that is not set up.

#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct HugeCase {
    const char* name;
    unsigned int max;
};

// googletest prints a parameter through this operator when a check fails, so the log shows the
// case's name instead of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const HugeCase& c) { return os << c.name; }

class PoolHugeTable : public ::testing::TestWithParam<HugeCase> {};

TEST_P(PoolHugeTable, FailsSetUpWithALineInsteadOfAnException)
{
    TraceCapture trace;
    ScriptedPool p;
    // Starts at 0, the value of a successful set-up: if setUp threw before assigning, the check
    // for -1 would fail as well.
    int result = 0;
    EXPECT_NO_THROW(result = p.setUp(GetParam().max, 0, 0));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::database cannot allocate a table of " +
                                 std::to_string(GetParam().max) + " slots"),
              1);
    EXPECT_FALSE(TarnPoolInspector::initialized(p.pool));
    EXPECT_EQ(p.slots(), 0u);
    // No connect was tried and no thread started, so the table has to be allocated before either;
    // a failure here leaves nothing to undo.
    EXPECT_EQ(p.driver->connectCalls(), 0);
    EXPECT_EQ(p.impl().thr_count(), 0u);
}

TEST_P(PoolHugeTable, IsRefusedByAResizeThatChangesNothing)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(4, 2, 1), 0);
    // Started after the set-up, so that the single line expected below can come from nothing but
    // the resize.
    TraceCapture trace;
    EXPECT_NO_THROW(p.impl().resizePoolSize(GetParam().max, 3, 2, 30));
    EXPECT_EQ(trace.count(5, "resizePoolSize cannot allocate a table of " + std::to_string(GetParam().max) +
                                 " slots"),
              1);
    EXPECT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(p.slots(), 4u);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 4);
    // Still the 2 of the set-up, not the 3 passed to the resize: the table must be obtained before
    // any other setting is stored.
    EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 2u);
    EXPECT_EQ(p.driver->connectCalls(), 2);
}

// 4294967295 is what -1 becomes as a 32-bit unsigned, and 2147483648 is the first count an int
// cannot hold. 16777216 fits an int easily, so a check for a negative count alone would let it
// through.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolHugeTable,
                         ::testing::Values(HugeCase{"UnsignedMinusOne", 4294967295u},
                                           HugeCase{"TwoToThe31", 2147483648u},
                                           HugeCase{"SixteenMillion", 16777216u}),
                         [](const ::testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

// A pool never set up, and one whose set-up failed after making a handle.
enum class NotSetUp { Never, Failed };

class PoolNotSetUp : public ::testing::TestWithParam<NotSetUp> {
protected:
    // In the Failed state one connect works and a later one does not, so set-up returns -1 with an
    // idle handle left in slot 0. That handle is what makes the state worth testing: the table
    // holds something that looks lendable. A failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        if (GetParam() == NotSetUp::Failed) {
            p.driver->failConnectsAfter(1, 1, "server went away");
            ASSERT_EQ(p.setUp(4, 3, 0), -1);
            ASSERT_EQ(p.slot(0).m_Status, SLOT_IDLE);
        }
        // The baseline is read after the failed set-up, whose own connects and slots would
        // otherwise count as changes.
        connects = p.driver->connectCalls();
        open = p.driver->openConnections();
        slots = p.slots();
    }
    // Compares with the baseline of SetUp. For the Failed state an equal number of open
    // connections also means that the leftover idle handle kept its connection.
    void expectUntouched()
    {
        EXPECT_EQ(p.driver->connectCalls(), connects);
        EXPECT_EQ(p.driver->openConnections(), open);
        EXPECT_EQ(p.slots(), slots);
        EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    }
    ScriptedPool p;
    long connects = 0;
    long open = 0;
    std::size_t slots = 0;
};

TEST_P(PoolNotSetUp, LendsNothingAndReportsTheEmptyTable)
{
    TraceCapture trace;
    ACE_Time_Value limit(10);
    // Asked once with a time limit and once with null, as the two could take different paths; each
    // call writes its own line, hence the 2 below.
    EXPECT_EQ(p.impl().getTransaction(&limit), nullptr);
    EXPECT_EQ(p.impl().getTransaction(nullptr), nullptr);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction Controller is empty"), 2);
    EXPECT_EQ(trace.lines().size(), 2u);
    expectUntouched();
}

TEST_P(PoolNotSetUp, ResizeWritesALineAndChangesNothing)
{
    TraceCapture trace;
    p.impl().resizePoolSize(8, 4, 2, 30);
    EXPECT_EQ(trace.count(5, "resizePoolSize: the pool"), 1);
    EXPECT_EQ(trace.lines().size(), 1u);
    // The resize passed 30; a time-out still at 0 shows that the refusal comes before any setting
    // is stored.
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), 0);
    expectUntouched();
}

TEST_P(PoolNotSetUp, MaintenanceAndForcedReleaseDoNothing)
{
    TraceCapture trace;
    TarnPoolInspector::setTimeInterval(p.pool, 0);
    EXPECT_EQ(p.impl().handle(), 0);
    // Mode 1 deletes idle handles on a working pool, yet here the one left by the failed set-up
    // must stay, and no delete line is written.
    EXPECT_EQ(p.impl().ForceReleaseConnection(1), 0);
    EXPECT_EQ(p.impl().ForceReleaseConnection(0), 0);
    EXPECT_TRUE(trace.lines().empty());
    expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(States, PoolNotSetUp, ::testing::Values(NotSetUp::Never, NotSetUp::Failed),
                         [](const ::testing::TestParamInfo<NotSetUp>& info) {
                             return std::string(info.param == NotSetUp::Never ? "Never" : "Failed");
                         });

// What a failed set-up made is never lent, so a second attempt that clears it
// away frees no handle a borrower holds.
TEST(PoolSetUpRetry, NeverFreesAHandleLentBeforeIt)
{
    ScriptedPool p;
    p.driver->failConnectsAfter(1, 1, "server went away");
    ASSERT_EQ(p.setUp(3, 2, 0), -1);
    // Slot 0 does hold a handle, so the null from the borrow below comes from the pool not being
    // set up, not from a lack of handles.
    ASSERT_NE(p.slot(0).m_pTransaction, nullptr);
    EXPECT_EQ(p.borrow(), nullptr);

    ASSERT_EQ(p.setUp(3, 2, 0), 0);
    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, p.slot(0).m_pTransaction);
    EXPECT_TRUE(t->getConnPtr()->ptr()->isConnected());
    p.pool.releaseTransaction(*t);
    // Two connections are open, the two initial ones of the retry. The one made by the failed
    // attempt would be a third if the retry had not closed it.
    EXPECT_EQ(p.driver->openConnections(), 2);
}

} // namespace
