// The maintenance pass: which idle handles it trims, which it spares for the kept
// count, and what it never touches. Idle time is calendar seconds, so stamps and
// the clock are set, never waited for.

#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kDeleteLine = "disconnectTransactions: delete TarnTransaction ";

// One slot before and after a pass:
//   L lent   N idle, never lent (stamp 0)   E idle for exactly the limit
//   F idle for half the limit   T idle, stamp in the future   - empty
struct PassCase {
    const char* name;
    unsigned int keep;
    std::string before;
    std::string after;
};

std::ostream& operator<<(std::ostream& os, const PassCase& c) { return os << c.name; }

class MaintenancePass : public ::testing::TestWithParam<PassCase> {};

// Builds the slots of `layout` on a fresh pool: every handle is made at set-up,
// lent ones are borrowed, the idle ones given back and then stamped.
void arrange(ScriptedPool& p, const std::string& layout, unsigned int keep)
{
    const std::string handles = layout.substr(0, layout.find('-'));
    ASSERT_EQ(layout.find_first_not_of('-', handles.size()), std::string::npos) << "empty slots go last";
    // Borrowing takes the lowest idle slots, so never-lent ones can only follow the others.
    const std::size_t firstNeverLent = handles.find('N');
    if (firstNeverLent != std::string::npos) {
        ASSERT_EQ(handles.find_first_not_of('N', firstNeverLent), std::string::npos) << "never-lent slots go last";
    }
    ASSERT_EQ(p.setUp(static_cast<unsigned int>(layout.size()), static_cast<unsigned int>(handles.size()), keep), 0);

    std::vector<TarnTransaction*> lent;
    for (char c : handles)
        if (c != 'N') // never-lent handles keep their set-up stamp of 0
            lent.push_back(p.borrow());
    // Borrowing walked the slots in order: lent[k] is slot k.
    std::size_t k = 0;
    const __int64 now = TarnCompat::calendarSeconds();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const char c = handles[i];
        if (c == 'N')
            continue;
        ASSERT_NE(lent[k], nullptr);
        if (c != 'L') {
            p.impl().releaseTransaction(*lent[k]);
            const __int64 stamp = c == 'E'   ? now - ScriptedPool::kTimeInterval
                                  : c == 'F' ? now - ScriptedPool::kTimeInterval / 2
                                             : now + ScriptedPool::kTimeInterval;
            TarnPoolInspector::setReleaseTime(p.pool, i, stamp);
        }
        ++k;
    }
}

TEST_P(MaintenancePass, KeepsLentFreshAndSparedHandles)
{
    const PassCase& c = GetParam();
    ASSERT_EQ(c.before.size(), c.after.size());
    ScriptedPool p;
    arrange(p, c.before, c.keep);
    if (HasFatalFailure())
        return;

    std::vector<TransSlot> before;
    for (std::size_t i = 0; i < c.before.size(); ++i)
        before.push_back(p.slot(i));
    const unsigned int used = TarnPoolInspector::usedTransCount(p.pool);
    const long connects = p.driver->connectCalls();
    const long open = p.driver->openConnections();

    TraceCapture trace;
    EXPECT_EQ(p.impl().handle(), 0);

    std::vector<std::string> expectedLines;
    int survivors = 0;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
        const TransSlot s = p.slot(i);
        SCOPED_TRACE("slot " + std::to_string(i));
        EXPECT_EQ(s.m_ReleaseTime, before[i].m_ReleaseTime);
        if (c.after[i] == '-') {
            EXPECT_EQ(s.m_Status, SLOT_EMPTY);
            EXPECT_EQ(s.m_pTransaction, nullptr);
            if (before[i].m_pTransaction != nullptr)
                expectedLines.push_back(kDeleteLine + pointerText(before[i].m_pTransaction));
        } else {
            ++survivors;
            EXPECT_EQ(s.m_Status, c.after[i] == 'L' ? SLOT_BUSY : SLOT_IDLE);
            EXPECT_EQ(s.m_pTransaction, before[i].m_pTransaction);
        }
    }

    std::vector<std::string> lines;
    int summaries = 0;
    for (const TraceCapture::Line& l : trace.lines()) {
        EXPECT_EQ(l.level, 2) << l.text;
        // The pass's own summary of the pool comes last.
        if (l.text.rfind("TarnDBConnPoolImpl::handle pool ", 0) == 0)
            ++summaries;
        else
            lines.push_back(l.text);
    }
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(summaries, 1);
    // Deleting a handle closes its connection; a pass opens none.
    EXPECT_EQ(p.driver->openConnections(), open - static_cast<long>(expectedLines.size()));
    EXPECT_EQ(p.driver->connectCalls(), connects);
    EXPECT_EQ(TarnPoolInspector::usedTransCount(p.pool), used);
    EXPECT_EQ(p.pool.getCurrentTransCount(), survivors);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, MaintenancePass,
    ::testing::Values(
        PassCase{"KeptZeroTrimsEveryExpired", 0, "LFEEFN-", "LF--F--"},
        PassCase{"NeverLentHandlesAreExpired", 2, "NNNNN-----", "NN--------"},
        PassCase{"ThreeLentReachKeptTwo", 2, "LLLEEF", "LLL--F"},
        PassCase{"LowestExpiredAreSpared", 4, "ELFEEE", "ELFE--"},
        PassCase{"FreshBeyondKeptSparesNone", 2, "EFLFFE", "-FLFF-"},
        PassCase{"FutureStampIsFresh", 1, "EET", "--T"},
        PassCase{"FutureStampStaysWithKeptZero", 0, "TE", "T-"},
        PassCase{"FewerHandlesThanKeptGetNoNew", 5, "LE---", "LE---"},
        PassCase{"AllLentNothingToTrim", 1, "LL", "LL"}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// Returns and passes at moving calendar times, with no stamp set by hand.
TEST(MaintenanceClock, IdleTimeCountsFromTheLastReturn)
{
    ClockOffset clock;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(10, 5, 2), 0);
    std::vector<TarnTransaction*> t;
    for (int i = 0; i < 5; ++i)
        t.push_back(p.borrow());

    p.impl().releaseTransaction(*t[0]);
    p.impl().releaseTransaction(*t[1]);
    clock.set(ScriptedPool::kTimeInterval / 2);
    p.impl().releaseTransaction(*t[2]);
    p.impl().releaseTransaction(*t[3]);

    // Slots 0 and 1 idle for the limit, 2 and 3 for half of it, 4 lent: the lent and
    // fresh handles reach the kept count, so both expired ones go.
    clock.set(ScriptedPool::kTimeInterval);
    p.impl().handle();
    EXPECT_EQ(p.slot(0).m_Status, SLOT_EMPTY);
    EXPECT_EQ(p.slot(1).m_Status, SLOT_EMPTY);
    EXPECT_EQ(p.slot(2).m_pTransaction, t[2]);
    EXPECT_EQ(p.slot(3).m_pTransaction, t[3]);
    EXPECT_EQ(p.slot(4).m_Status, SLOT_BUSY);

    // Now 2 and 3 are expired too; one is spared to reach the kept count with the lent one.
    clock.set(ScriptedPool::kTimeInterval * 3 / 2);
    p.impl().handle();
    EXPECT_EQ(p.slot(2).m_pTransaction, t[2]);
    EXPECT_EQ(p.slot(3).m_Status, SLOT_EMPTY);
    EXPECT_EQ(p.slot(4).m_pTransaction, t[4]);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 2);
    EXPECT_EQ(p.pool.getUsedTransCount(), 1);
}

// One second short of the limit is fresh, the limit itself is expired. The clock
// may tick between stamping and the pass, so a round that saw a tick is repeated.
TEST(MaintenanceClock, LimitBoundaryIsExpired)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        ScriptedPool p;
        ASSERT_EQ(p.setUp(2, 2, 0), 0);
        const __int64 now = TarnCompat::calendarSeconds();
        TarnPoolInspector::setReleaseTime(p.pool, 0, now - ScriptedPool::kTimeInterval + 1);
        TarnPoolInspector::setReleaseTime(p.pool, 1, now - ScriptedPool::kTimeInterval);
        p.impl().handle();
        if (TarnCompat::calendarSeconds() != now)
            continue;
        EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
        EXPECT_EQ(p.slot(1).m_Status, SLOT_EMPTY);
        return;
    }
    FAIL() << "the clock ticked during every round";
}

TEST(MaintenanceClock, ZeroLimitExpiresEveryStampNotInTheFuture)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(3, 3, 0), 0);
    TarnPoolInspector::setTimeInterval(p.pool, 0);
    const __int64 now = TarnCompat::calendarSeconds();
    TarnPoolInspector::setReleaseTime(p.pool, 0, now);
    TarnPoolInspector::setReleaseTime(p.pool, 1, now + 100);
    TarnPoolInspector::setReleaseTime(p.pool, 2, now - 1);
    p.impl().handle();
    EXPECT_EQ(p.slot(0).m_Status, SLOT_EMPTY);
    EXPECT_EQ(p.slot(1).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.slot(2).m_Status, SLOT_EMPTY);
}

TEST(MaintenanceCounters, CurrentCountsIdleAndLentHandles)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(8, 5, 1), 0);
    std::vector<TarnTransaction*> t;
    for (int i = 0; i < 3; ++i)
        t.push_back(p.borrow());
    EXPECT_EQ(p.pool.getCurrentTransCount(), 5);
    EXPECT_EQ(p.pool.getUsedTransCount(), 3);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 8);
    p.impl().releaseTransaction(*t[0]);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 5);
    EXPECT_EQ(p.pool.getUsedTransCount(), 2);
}

TEST(MaintenanceCounters, EmptyTableGivesZeroAndPassDoesNothing)
{
    ScriptedPool never;
    TraceCapture trace;
    EXPECT_EQ(never.impl().handle(), 0);
    EXPECT_EQ(never.pool.getCurrentTransCount(), 0);

    // After the worker's stop the table is empty while the maximum keeps its value.
    ScriptedPool stopped;
    ASSERT_EQ(stopped.setUp(4, 2, 0), 0);
    stopped.impl().finalize();
    ASSERT_EQ(stopped.slots(), 0u);
    EXPECT_EQ(stopped.impl().handle(), 0);
    EXPECT_EQ(stopped.pool.getCurrentTransCount(), 0);
    EXPECT_EQ(trace.count(0, "disconnectTransactions"), 0);
}

// Passes on the manager's thread beside borrowers on their own: a pass must never
// free a lent handle (AddressSanitizer would see the borrower touch freed memory)
// and the counts must add up once everyone is done.
TEST(MaintenanceConcurrency, PassesBesideBorrowersLeaveLentHandlesAlone)
{
    ClockOffset clock;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(4, 2, 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> borrowed{0};
    std::vector<std::thread> borrowers;
    for (int b = 0; b < 4; ++b)
        borrowers.emplace_back([&] {
            ACE_Time_Value limit(5);
            while (!stop.load()) {
                TarnTransaction* t = p.impl().getTransaction(&limit);
                if (t == nullptr)
                    continue;
                // Reads through the handle after the pass may have run.
                const unsigned int name = TarnPoolInspector::impl(*t)->getName();
                EXPECT_LT(name, 4u);
                EXPECT_TRUE(t->getConnPtr()->ptr()->isConnected());
                borrowed.fetch_add(1);
                std::this_thread::yield();
                p.impl().releaseTransaction(*t);
            }
        });

    // 2,000 lendings take well under a second; a machine busy with other test
    // programs may allow far fewer, and a few hundred lendings between passes
    // still reach the interleavings that matter.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    __int64 shift = 0;
    while (borrowed.load() < 2000 && std::chrono::steady_clock::now() < end) {
        shift += ScriptedPool::kTimeInterval;
        clock.set(shift);
        p.impl().handle();
    }
    stop.store(true);
    for (std::thread& t : borrowers)
        t.join();

    EXPECT_GE(borrowed.load(), 200);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    for (std::size_t i = 0; i < p.slots(); ++i)
        EXPECT_NE(p.slot(i).m_Status, SLOT_BUSY) << "slot " << i;
}

} // namespace
