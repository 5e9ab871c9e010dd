// Resizing a running pool: counts and the time-out only rise, new handles fill the
// lowest empty slots, and a failed connection stops the resize where it is.

#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how resizePoolSize changes a running pool, by comparing the slot table, the stored
// counts, the time-out, the driver's connect calls and the trace with known values. The Resize
// fixture starts a 5/2/1 pool on a scripted driver and keeps a snapshot of its slots; the tests
// then resize it while handles are idle, lent, released by force or failing to connect. Whole
// trace lines are compared, so their wording and order are part of what is pinned down here.
const std::string kNewLine = "resizePoolSize:new TarnTransaction ";

// Builds the level 2 line of an accepted call. It carries the counts asked for, not those in force
// afterwards: asking the 5/2/1 pool for 3/1/0 is still traced as max=3,init=1,keep=0.
std::string resizeLine(unsigned int max, unsigned int init, unsigned int keep)
{
    return "TarnDBConnPoolImpl::resizePoolSize dbname=" + std::string(ScriptedPool::kDBName) +
           ", max=" + std::to_string(max) + ",init=" + std::to_string(init) + ",keep=" + std::to_string(keep);
}

// Keeps the order in which the lines were written, so comparing the result with an expected vector
// also catches a missing, extra or misplaced line.
std::vector<std::string> texts(const TraceCapture& trace, int level)
{
    std::vector<std::string> out;
    for (const TraceCapture::Line& l : trace.lines())
        if (l.level == level)
            out.push_back(l.text);
    return out;
}

// Maximum 5, initial 2, kept 1, no time-out: handles in slots 0 and 1.
class Resize : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(p.setUp(5, 2, 1), 0);
        // The slots are copied by value, so the snapshot does not follow later changes in the
        // pool.
        for (std::size_t i = 0; i < p.slots(); ++i)
            before.push_back(p.slot(i));
    }

    // Nothing about the pool differs from right after set-up.
    void expectUnchanged()
    {
        // Fatal on a mismatch, because the loop below reads slots 0 to 4.
        ASSERT_EQ(p.slots(), 5u);
        EXPECT_EQ(p.pool.getTransactionPoolSize(), 5);
        EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 2u);
        EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 1u);
        EXPECT_EQ(TarnPoolInspector::timeout(p.pool), 0);
        EXPECT_EQ(std::string(p.pool.getDatabase()->Option("TIMEOUT")), "");
        // Both connects come from set-up; a third would mean that the resize opened something.
        EXPECT_EQ(p.driver->connectCalls(), 2);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(p.slot(i).m_Status, before[i].m_Status) << "slot " << i;
            EXPECT_EQ(p.slot(i).m_pTransaction, before[i].m_pTransaction) << "slot " << i;
        }
    }

    ScriptedPool p;
    std::vector<TransSlot> before;
};

TEST_F(Resize, RaisesEverythingAndFillsTheLowestEmptySlots)
{
    TraceCapture trace;
    // Two handles exist and four are wanted, so two are made, in slots 2 and 3. Slots 4 to 9 only
    // come into being.
    p.impl().resizePoolSize(10, 4, 3, 30);

    ASSERT_EQ(p.slots(), 10u);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 10);
    EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 4u);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 3u);
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), 30);
    EXPECT_EQ(std::string(p.pool.getDatabase()->Option("TIMEOUT")), "30");

    EXPECT_EQ(p.slot(0).m_pTransaction, before[0].m_pTransaction);
    EXPECT_EQ(p.slot(1).m_pTransaction, before[1].m_pTransaction);
    // The resize line comes first, then one line for each new handle in slot order; the loop
    // appends those while it checks the slots.
    std::vector<std::string> expected{resizeLine(10, 4, 3)};
    for (std::size_t i = 2; i < 4; ++i) {
        const TransSlot s = p.slot(i);
        EXPECT_EQ(s.m_Status, SLOT_IDLE);
        ASSERT_NE(s.m_pTransaction, nullptr);
        // A handle is named after the index of its slot.
        EXPECT_EQ(TarnPoolInspector::impl(*s.m_pTransaction)->getName(), i);
        EXPECT_EQ(TarnPoolInspector::impl(*s.m_pTransaction)->getDBName(), ScriptedPool::kDBName);
        // Never given back: the next pass sees it as expired.
        EXPECT_EQ(s.m_ReleaseTime, 0);
        expected.push_back(kNewLine + pointerText(s.m_pTransaction));
    }
    for (std::size_t i = 4; i < 10; ++i) {
        EXPECT_EQ(p.slot(i).m_Status, SLOT_EMPTY) << "slot " << i;
        EXPECT_EQ(p.slot(i).m_pTransaction, nullptr) << "slot " << i;
        EXPECT_EQ(p.slot(i).m_ReleaseTime, 0) << "slot " << i;
    }
    EXPECT_EQ(texts(trace, 2), expected);
    EXPECT_TRUE(texts(trace, 5).empty());
    EXPECT_EQ(p.driver->connectCalls(), 4);
    // The time-out is raised after the new handles are made; it reaches the
    // connections opened from then on.
    EXPECT_EQ(p.driver->lastConnectParams().timeoutSeconds, 0);
    // Four borrows are served by the idle handles. The fifth finds none left and grows the pool,
    // which gives the first connection opened with the new time-out.
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(p.borrow(), nullptr);
    EXPECT_EQ(p.driver->connectCalls(), 5);
    EXPECT_EQ(p.driver->lastConnectParams().timeoutSeconds, 30);
}

// One call that has to leave the pool as it was, with the single trace line it writes: level 2
// when the counts are merely not higher, level 5 when they contradict each other.
struct RejectedOrIgnored {
    const char* name;
    unsigned int max, init, keep;
    int timeout;
    int level;
    std::string line;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const RejectedOrIgnored& c) { return os << c.name; }

// Resize already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ResizeChangesNothing : public Resize, public ::testing::WithParamInterface<RejectedOrIgnored> {};

TEST_P(ResizeChangesNothing, WritesOneLine)
{
    const RejectedOrIgnored& c = GetParam();
    TraceCapture trace;
    p.impl().resizePoolSize(c.max, c.init, c.keep, c.timeout);
    expectUnchanged();
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(trace.lines()[0].level, c.level);
    EXPECT_EQ(trace.lines()[0].text, c.line);
}

// Initial and kept counts are checked against the maximum passed in the same call. An initial
// count of 5 would fit the pool's present maximum of 5, yet it is rejected because the call asks
// for 4. A rejected call applies nothing: in the last row the maximum of 10 and the time-out of 30
// would have been rises on their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeChangesNothing,
    ::testing::Values(
        RejectedOrIgnored{"LowerCountsAreIgnored", 3, 1, 0, 0, 2, resizeLine(3, 1, 0)},
        RejectedOrIgnored{"SameCountsChangeNothing", 5, 2, 1, 0, 2, resizeLine(5, 2, 1)},
        RejectedOrIgnored{"InitAboveMaxIsRejected", 4, 5, 1, 0, 5,
                          "resizePoolSize param error,dbMaxConnCount=4,dbInitConnCount=5,dbKeepConnCount=1"},
        RejectedOrIgnored{"KeepAboveMaxIsRejected", 10, 2, 11, 30, 5,
                          "resizePoolSize param error,dbMaxConnCount=10,dbInitConnCount=2,dbKeepConnCount=11"}),
    [](const ::testing::TestParamInfo<RejectedOrIgnored>& info) { return std::string(info.param.name); });

TEST_F(Resize, CountsLentHandlesTowardsTheInitialCount)
{
    // Slots 0 and 1 lent from idle, slot 2 grown: three handles, all lent.
    std::vector<TarnTransaction*> lent;
    for (int i = 0; i < 3; ++i)
        lent.push_back(p.borrow());
    ASSERT_EQ(p.pool.getUsedTransCount(), 3);
    const long connects = p.driver->connectCalls();

    TraceCapture trace;
    p.impl().resizePoolSize(5, 4, 1, 0);

    // Three handles exist, all of them lent, so an initial count of 4 opens 4 - 3 = 1 more.
    // Counting idle handles alone would have opened further connections.
    EXPECT_EQ(p.driver->connectCalls(), connects + 1);
    EXPECT_EQ(trace.count(2, kNewLine), 1);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.slot(i).m_Status, SLOT_BUSY);
        EXPECT_EQ(p.slot(i).m_pTransaction, lent[i]);
    }
    EXPECT_EQ(p.slot(3).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.slot(4).m_Status, SLOT_EMPTY);
    EXPECT_EQ(p.pool.getUsedTransCount(), 3);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 4);

    // Three handles already reach an initial count of 3: only the count rises.
    ScriptedPool q;
    ASSERT_EQ(q.setUp(5, 2, 1), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(q.borrow(), nullptr);
    q.impl().resizePoolSize(5, 3, 1, 0);
    EXPECT_EQ(TarnPoolInspector::initConnCount(q.pool), 3u);
    EXPECT_EQ(q.pool.getCurrentTransCount(), 3);
    // Two connects from set-up and one from the third borrow; the resize added none.
    EXPECT_EQ(q.driver->connectCalls(), 3);
}

TEST_F(Resize, NewHandleKeepsTheSlotsOldStamp)
{
    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    p.impl().releaseTransaction(*t);
    TarnPoolInspector::setReleaseTime(p.pool, 0, 12345);
    // Empties both slots, although the kept count is 1, so the resize below has to start again at
    // slot 0.
    p.impl().ForceReleaseConnection(1);
    ASSERT_EQ(p.pool.getCurrentTransCount(), 0);

    p.impl().resizePoolSize(5, 3, 1, 0);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 3);
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    // Making a handle writes the slot's status and pointer but leaves its release time alone, so
    // the new handle inherits the stamp of the one that was there before.
    EXPECT_EQ(p.slot(0).m_ReleaseTime, 12345);
}

TEST_F(Resize, FailedConnectionStopsBeforeKeptCountAndTimeout)
{
    // Only the next connect fails; a further attempt would succeed. That lets the handle count
    // below tell stopping from carrying on.
    p.driver->failConnects(1, "server refused the resize");
    TraceCapture trace;
    p.impl().resizePoolSize(10, 4, 3, 30);

    // The table and the initial count are raised before any connection is opened, and they stay
    // raised when one fails. The kept count and the time-out come after the connections and are
    // not reached.
    EXPECT_EQ(p.slots(), 10u);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 10);
    EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 4u);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 1u);
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), 0);
    EXPECT_EQ(std::string(p.pool.getDatabase()->Option("TIMEOUT")), "");
    // Still the two handles from set-up. Had the loop gone on after the failure, the second
    // missing handle would have made this 3.
    EXPECT_EQ(p.pool.getCurrentTransCount(), 2);
    EXPECT_EQ(trace.count(2, kNewLine), 0);
    const std::vector<std::string> errors = texts(trace, 5);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("resizePoolSize exception:", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("server refused the resize"), std::string::npos) << errors[0];

    // The pool stays usable, and a later resize opens what is still missing.
    p.impl().resizePoolSize(10, 5, 3, 30);
    // All three missing handles are opened, 2 + 3 = 5, not just the one by which the initial count
    // rose from 4 to 5.
    EXPECT_EQ(p.pool.getCurrentTransCount(), 5);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 3u);
    EXPECT_EQ(std::string(p.pool.getDatabase()->Option("TIMEOUT")), "30");
}

TEST_F(Resize, EmptyAndDeadConnectionsStillBecomeHandles)
{
    // The scripted results are used up in connect order: slot 2 gets the empty connection and slot
    // 3 the dead one. A resize stops on an exception from connecting, not on the state of what it
    // receives.
    p.driver->emptyConnects(1);
    p.driver->unconnectedConnects(1);
    p.impl().resizePoolSize(5, 4, 1, 0);
    ASSERT_EQ(p.slot(2).m_Status, SLOT_IDLE);
    ASSERT_EQ(p.slot(3).m_Status, SLOT_IDLE);
    // The two differ when used: asking for the empty connection throws, while the dead one is
    // handed out and reports itself as not connected.
    EXPECT_THROW(p.slot(2).m_pTransaction->getConnPtr(), SAException);
    EXPECT_FALSE(p.slot(3).m_pTransaction->getConnPtr()->ptr()->isConnected());
}

struct TimeoutCase {
    int atSetUp;
    int resized;
    int expected;
    std::string option;
};

class ResizeTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ResizeTimeout, OnlyRisesAndReachesTheDataSource)
{
    const TimeoutCase& c = GetParam();
    ScriptedPool p;
    ASSERT_EQ(p.setUp(5, 1, 1, c.atSetUp), 0);
    p.impl().resizePoolSize(5, 1, 1, c.resized);
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), c.expected);
    EXPECT_EQ(std::string(p.pool.getDatabase()->Option("TIMEOUT")), c.option);
}

// The comparison is signed and has no special case for zero or below: going from -1 to 0 or from
// -10 to -5 is a rise and reaches the data source, while going from 0 to -5 or from 30 to 10 is
// not. Set-up differs, as it passes on positive values only.
INSTANTIATE_TEST_SUITE_P(Cases, ResizeTimeout,
                         ::testing::Values(TimeoutCase{0, 30, 30, "30"}, TimeoutCase{-1, 0, 0, "0"},
                                           TimeoutCase{30, 10, 30, "30"}, TimeoutCase{0, 0, 0, ""},
                                           TimeoutCase{0, -5, 0, ""}, TimeoutCase{-10, -5, -5, "-5"}));

} // namespace
