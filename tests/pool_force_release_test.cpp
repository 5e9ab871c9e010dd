// Forced release: idle handles go at once, whatever their idle time; mode 1 always,
// any other mode only while the pool has more slots than its kept count. Lent
// handles always stay.

#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A deletion is traced as this text followed by the handle's address, so a whole line can be
// predicted from a pointer noted before the release.
const std::string kDeleteLine = "ForceReleaseConnection: delete TarnTransaction ";

// One row of the table below; max, init and keep go to setUp in that order. In each row lent is no
// larger than init, so borrowing takes handles that set-up made and the counts expected at the end
// hold.
struct ReleaseCase {
    const char* name;
    int mode;
    unsigned int max, init, keep;
    unsigned int lent; // the lowest slots
    bool idleGo;       // every idle handle is deleted, or none
};

// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const ReleaseCase& c) { return os << c.name; }

class ForceRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ForceRelease, DeletesIdleHandlesOnlyAndLeavesLentOnes)
{
    const ReleaseCase& c = GetParam();
    ScriptedPool p;
    ASSERT_EQ(p.setUp(c.max, c.init, c.keep), 0);
    std::vector<TarnTransaction*> lent;
    for (unsigned int i = 0; i < c.lent; ++i)
        lent.push_back(p.borrow());
    // Idle handles returned just now: fresh, so idle time cannot be what decides.
    const __int64 now = TarnCompat::calendarSeconds();
    // Slot i gets now + i, so slot 3 gets now + 3: distinct values let the later comparison notice
    // a time that was changed or moved to another slot.
    for (std::size_t i = 0; i < p.slots(); ++i)
        TarnPoolInspector::setReleaseTime(p.pool, i, now + static_cast<__int64>(i));

    // Copied before the call, because an emptied slot no longer holds the address that its trace
    // line must show.
    std::vector<TransSlot> before;
    for (std::size_t i = 0; i < p.slots(); ++i)
        before.push_back(p.slot(i));
    const long open = p.driver->openConnections();
    const long connects = p.driver->connectCalls();

    TraceCapture trace;
    EXPECT_EQ(p.impl().ForceReleaseConnection(c.mode), 0);

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const TransSlot s = p.slot(i);
        SCOPED_TRACE("slot " + std::to_string(i));
        // The release time stays as it was even in a slot whose handle is deleted.
        EXPECT_EQ(s.m_ReleaseTime, before[i].m_ReleaseTime);
        if (before[i].m_Status == SLOT_IDLE && c.idleGo) {
            EXPECT_EQ(s.m_Status, SLOT_EMPTY);
            EXPECT_EQ(s.m_pTransaction, nullptr);
            expected.push_back(kDeleteLine + pointerText(before[i].m_pTransaction));
        } else {
            EXPECT_EQ(s.m_Status, before[i].m_Status);
            EXPECT_EQ(s.m_pTransaction, before[i].m_pTransaction);
        }
    }
    std::vector<std::string> lines;
    for (const TraceCapture::Line& l : trace.lines()) {
        EXPECT_EQ(l.level, 2) << l.text;
        lines.push_back(l.text);
    }
    // Comparing the whole lists catches a missing or extra line and also fixes the order: handles
    // are deleted from the lowest slot up.
    EXPECT_EQ(lines, expected);

    // The counts are unsigned, so init - lent would wrap if more were lent than made; for 5 made
    // and 2 lent it gives 3.
    const int idle = static_cast<int>(c.init > c.lent ? c.init - c.lent : 0);
    EXPECT_EQ(static_cast<int>(expected.size()), c.idleGo ? idle : 0);
    EXPECT_EQ(p.driver->openConnections(), open - static_cast<long>(expected.size()));
    EXPECT_EQ(p.driver->connectCalls(), connects);
    EXPECT_EQ(p.pool.getUsedTransCount(), static_cast<int>(c.lent));
    // With 4 made and 1 lent, a release that spares idle handles leaves 1 + 3 = 4, and one that
    // deletes them leaves 1.
    EXPECT_EQ(p.pool.getCurrentTransCount(), static_cast<int>(c.lent) + (c.idleGo ? 0 : idle));
}

// In the rule modes 10 slots against 2 kept lets idle handles go, while 4 against 4 keeps them;
// mode 1 deletes them even at 4 against 4. The names become part of the test names, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Modes, ForceRelease,
    ::testing::Values(
        ReleaseCase{"AllModeWithLentHandles", 1, 5, 5, 1, 2, true},
        ReleaseCase{"AllModeMaxEqualsKept", 1, 4, 4, 4, 1, true},
        ReleaseCase{"RuleModeMaxAboveKept", 0, 10, 5, 2, 0, true},
        ReleaseCase{"RuleModeMaxEqualsKept", 0, 4, 4, 4, 1, false},
        // Slots, not handles, are weighed against the kept count.
        ReleaseCase{"RuleModeFewHandlesManySlots", 0, 5, 2, 4, 0, true},
        ReleaseCase{"RuleModeOneHandleMaxEqualsKept", 0, 4, 1, 4, 0, false},
        ReleaseCase{"OtherModeActsAsRuleAbove", 7, 10, 5, 2, 2, true},
        ReleaseCase{"OtherModeActsAsRuleEqual", 7, 4, 4, 4, 1, false},
        ReleaseCase{"EveryHandleLent", 1, 3, 3, 1, 3, true}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST(ForceReleaseEdges, EmptyTableReturnsZero)
{
    // No setUp here: the call must cope with a pool that has no slots yet, in either mode.
    ScriptedPool p;
    TraceCapture trace;
    EXPECT_EQ(p.impl().ForceReleaseConnection(1), 0);
    EXPECT_EQ(p.impl().ForceReleaseConnection(0), 0);
    EXPECT_TRUE(trace.lines().empty());
}

TEST(ForceReleaseEdges, NextBorrowerOpensAFreshConnection)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(3, 2, 0), 0);
    // Remembered so that a higher id further down proves a new connection, not one of the two
    // opened by set-up.
    const int oldConn = p.driver->lastConnectionId();
    p.impl().ForceReleaseConnection(1);
    ASSERT_EQ(p.pool.getCurrentTransCount(), 0);
    EXPECT_EQ(p.driver->openConnections(), 0);

    TarnTransaction* t = p.borrow();
    ASSERT_NE(t, nullptr);
    // Naming starts again at 0 instead of going on after the two deleted handles.
    EXPECT_EQ(TarnPoolInspector::impl(*t)->getName(), 0u);
    EXPECT_GT(ScriptedDriver::idOf(t->getConnPtr()->ptr()), oldConn);
    EXPECT_EQ(p.driver->openConnections(), 1);
    p.impl().releaseTransaction(*t);
}

} // namespace
