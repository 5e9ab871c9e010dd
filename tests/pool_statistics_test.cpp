// The pool's statistics snapshot: what each scripted scenario must count, that a
// snapshot taken while borrowers run is consistent, and the maintenance tick's
// summary line.

#include "PgTestEnv.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <TarnPause.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// What a scenario must leave in the snapshot; -1 leaves a field unchecked.
struct Counts {
    // A field that a scenario doesn't name stays 0 and is checked to be 0, so an unexpected
    // time-out, error or closing fails the case too.
    long borrows = 0, waits = 0, timeouts = 0, errors = 0, returns = 0, inTransaction = 0;
    long opened = 0, trimmed = 0, dead = 0, shutdown = 0;
    // Unlike the running totals above, lent and idle are the state at the moment of the snapshot,
    // and peak is the highest lent figure reached before it.
    long lent = 0, idle = 0, peak = 0;
};

struct Scenario {
    const char* name;
    unsigned int max, init, keep;
    // Gets a pool already set up with the three numbers above. An ASSERT that fails in here only
    // leaves this function; the counts are still compared afterwards.
    std::function<void(ScriptedPool&)> run;
    Counts expected;
};

// Names the case in the test listing instead of its bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Compares a snapshot with a scenario's row, then checks the rules that hold whatever the scenario
// did.
void expectCounts(const TarnPoolStats& s, const Counts& c)
{
    // The expected value is signed so that -1 can mean "don't check"; it is cast only after the
    // sign test, or -1 would turn into a huge unsigned count.
    auto check = [](long want, std::uint64_t got, const char* what) {
        if (want >= 0) {
            EXPECT_EQ(got, static_cast<std::uint64_t>(want)) << what;
        }
    };
    check(c.borrows, s.borrows, "borrows");
    check(c.waits, s.borrowWaits, "borrowWaits");
    check(c.timeouts, s.borrowTimeouts, "borrowTimeouts");
    check(c.errors, s.borrowErrors, "borrowErrors");
    check(c.returns, s.returns, "returns");
    check(c.inTransaction, s.returnsInTransaction, "returnsInTransaction");
    check(c.opened, s.connectionsOpened, "connectionsOpened");
    check(c.trimmed, s.connectionsClosed.trimmed, "closed.trimmed");
    check(c.dead, s.connectionsClosed.dead, "closed.dead");
    check(c.shutdown, s.connectionsClosed.shutdown, "closed.shutdown");
    check(c.lent, s.lent, "lent");
    check(c.idle, s.idle, "idle");
    check(c.peak, s.peakLent, "peakLent");
    // No scenario expects a closing for either of these reasons, so both are fixed at 0 here
    // instead of being columns of the table.
    EXPECT_EQ(s.connectionsClosed.expired, 0u);
    EXPECT_EQ(s.connectionsClosed.failedValidation, 0u);
    // Every borrow is in the wait distribution; only sampled lendings in the other.
    EXPECT_EQ(s.borrowWait.count, s.borrows);
    EXPECT_LE(s.lentTime.count, s.returns);
    // Every connection opened, however, with its connect time.
    EXPECT_EQ(s.connectTime.count, s.connectionsOpened);
    // Bucket counts must not fall from one bucket to the next, as in a cumulative distribution; b
    // starts at 1 because each bucket is compared with the one before it.
    for (const TarnDurationStats* d : {&s.borrowWait, &s.lentTime, &s.connectTime})
        for (int b = 1; b < kTarnDurationBuckets; ++b)
            EXPECT_LE(d->buckets[b - 1], d->buckets[b]);
}

// Builds a row from pairs of member pointer and value, so that a scenario names only what it
// changes: {&C::borrows, 3}, {&C::idle, 2} gives those two and 0 elsewhere. If a field is named
// twice, the last value wins.
Counts counts(std::initializer_list<std::pair<long Counts::*, long>> fields)
{
    Counts c;
    for (auto& f : fields)
        c.*(f.first) = f.second;
    return c;
}

const ACE_Time_Value kNoWait(0);

class PoolStatisticsScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(PoolStatisticsScenario, CountsWhatHappened)
{
    const Scenario& s = GetParam();
    ScriptedPool p;
    ASSERT_EQ(p.setUp(s.max, s.init, s.keep), 0);
    s.run(p);
    // Read while the pool still exists and after the scenario has finished its own threads, so the
    // figures no longer move.
    const TarnPoolStats stats = p.pool.getStats();
    expectCounts(stats, s.expected);
    EXPECT_EQ(stats.type, "oracle");
    EXPECT_EQ(stats.initConnections, s.init);
    EXPECT_EQ(stats.keepConnections, s.keep);
}

using C = Counts;

// Each row is pool sizes (max, init, keep), a script and the counts it must leave. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolStatisticsScenario,
    ::testing::Values(
        Scenario{"LendGrowAndReturn", 3, 1, 0,
                 [](ScriptedPool& p) {
                     TarnTransaction* a = p.borrow();
                     // The pool starts with one connection and that one is lent, so this borrow
                     // opens the second: opened 2, peak 2.
                     TarnTransaction* b = p.borrow();
                     ASSERT_NE(b, nullptr);
                     p.pool.releaseTransaction(*a);
                     p.pool.releaseTransaction(*b);
                     // Both handles are idle again, so the third lending opens nothing; borrows
                     // reaches 3 while opened and peak stay at 2.
                     p.pool.releaseTransaction(*p.borrow());
                 },
                 counts({{&C::borrows, 3}, {&C::returns, 3}, {&C::opened, 2}, {&C::idle, 2}, {&C::peak, 2}})},
        Scenario{"TimeOutsAtOnceAndAfterAWait", 1, 1, 0,
                 [](ScriptedPool& p) {
                     // Kept to the end on purpose: it uses up the only slot, so both later borrows
                     // must fail, and it is the 1 in lent.
                     ASSERT_NE(p.borrow(), nullptr);
                     EXPECT_EQ(p.borrow(), nullptr);
                     // 50 ms. This borrow does wait, yet the row expects waits 0 and borrows 1: a
                     // borrow that times out is counted under timeouts alone.
                     ACE_Time_Value shortWait(0, 50000);
                     EXPECT_EQ(p.pool.getTransaction(&shortWait), nullptr);
                 },
                 counts({{&C::borrows, 1}, {&C::timeouts, 2}, {&C::opened, 1}, {&C::lent, 1}, {&C::peak, 1}})},
        Scenario{"AWaiterServedByAReturn", 1, 1, 0,
                 [](ScriptedPool& p) {
                     TarnTransaction* a = p.borrow();
                     auto waiter = std::async(std::launch::async, [&] {
                         ACE_Time_Value limit(10);
                         return p.pool.getTransaction(&limit);
                     });
                     // The release must come after the pool itself reports the waiter; a thread
                     // that arrived later would find the handle idle and waits would stay 0.
                     ASSERT_TRUE(PgTestEnv::waitUntil([&] { return p.pool.getStats().waiters == 1; },
                                                      milliseconds(5000)));
                     // Makes the wait long enough to recognise: the check below asks for 0.09 s,
                     // leaving 10 ms of slack under these 100 ms.
                     std::this_thread::sleep_for(milliseconds(100));
                     p.pool.releaseTransaction(*a);
                     TarnTransaction* b = waiter.get();
                     ASSERT_EQ(b, a);
                     EXPECT_EQ(p.pool.getStats().waiters, 0u);
                     // A borrow that only waited has its wait counted when it comes back.
                     p.pool.releaseTransaction(*b);
                     const TarnPoolStats s = p.pool.getStats();
                     EXPECT_GE(s.borrowWait.max, 0.09);
                     EXPECT_LT(s.borrowWait.max, 5.0);
                     // Two waits are recorded, one near 0 and one near 0.1 s, so the median has to
                     // come from the short one.
                     EXPECT_LT(s.borrowWait.p50, 0.09) << "the first borrow did not wait";
                 },
                 counts({{&C::borrows, 2}, {&C::waits, 1}, {&C::returns, 2}, {&C::opened, 1}, {&C::idle, 1},
                         {&C::peak, 1}})},
        Scenario{"AConnectThatThrows", 2, 1, 0,
                 [](ScriptedPool& p) {
                     // Takes the only open connection, which forces the next borrow to connect and
                     // run into the scripted failure.
                     TarnTransaction* a = p.borrow();
                     p.driver->failConnects(1, "server gone");
                     EXPECT_THROW(p.borrow(), SAException);
                     p.pool.releaseTransaction(*a);
                 },
                 // The failed connect held a slot of its own meanwhile.
                 counts({{&C::borrows, 1}, {&C::errors, 1}, {&C::returns, 1}, {&C::opened, 1}, {&C::idle, 1},
                         {&C::peak, 2}})},
        Scenario{"AHandleReturnedInATransaction", 1, 1, 0,
                 [](ScriptedPool& p) {
                     TarnTransaction* a = p.borrow();
                     // The handle goes back with this transaction open, which is what
                     // inTransaction counts. Opened is -1 in the row, so the case leaves open
                     // whether the second lending gets a new connection.
                     ASSERT_TRUE(a->begin(""));
                     p.pool.releaseTransaction(*a);
                     TarnTransaction* b = p.borrow();
                     ASSERT_NE(b, nullptr);
                     p.pool.releaseTransaction(*b);
                 },
                 counts({{&C::borrows, 2}, {&C::returns, 2}, {&C::inTransaction, 1}, {&C::opened, -1},
                         {&C::idle, 1}, {&C::peak, 1}})},
        Scenario{"TrimmedByMaintenanceAndByAForcedRelease", 4, 4, 1,
                 [](ScriptedPool& p) {
                     // Moves the clock one past the interval so that the tick finds the idle
                     // handles old enough to trim. It has to stay in scope while handle() runs.
                     ClockOffset later(ScriptedPool::kTimeInterval + 1);
                     p.impl().handle(); // keeps slot 0, trims 1..3
                     // Closes the connection the tick had kept, and this counts as trimmed as
                     // well: 3 + 1 = 4, with idle down to 0.
                     p.impl().ForceReleaseConnection(1);
                 },
                 counts({{&C::opened, 4}, {&C::trimmed, 4}})},
        Scenario{"DeadConnectionsRepaired", 2, 2, 0,
                 [](ScriptedPool& p) {
                     p.driver->killAll();
                     TarnTransaction* a = p.borrow();
                     // Borrowed while the first is still held, so that both slots are lent and
                     // both dead connections found: 2 opened at set-up plus 2 replacements make 4.
                     TarnTransaction* b = p.borrow();
                     ASSERT_NE(b, nullptr);
                     p.pool.releaseTransaction(*a);
                     p.pool.releaseTransaction(*b);
                 },
                 counts({{&C::borrows, 2}, {&C::returns, 2}, {&C::opened, 4}, {&C::dead, 2}, {&C::idle, 2},
                         {&C::peak, 2}})},
        Scenario{"ShutdownClosesIdleAndLent", 3, 2, 0,
                 [](ScriptedPool& p) {
                     p.borrow();
                     // One connection is lent and one idle at this point. Both count as shutdown
                     // closings, and lent ends at 0 although the handle was never returned, so
                     // returns stays 0.
                     p.impl().finalize();
                 },
                 counts({{&C::borrows, 1}, {&C::opened, 2}, {&C::shutdown, 2}, {&C::peak, 1}})}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(PoolStatistics, ANeverSetUpPoolGivesZerosAndItsName)
{
    TarnDBConnPool pool;
    // Taken before the pool has any slots or settings, so the snapshot must not depend on a set-up
    // having run.
    const TarnPoolStats s = pool.getStats();
    EXPECT_EQ(s.maxConnections, 0u);
    EXPECT_EQ(s.borrows, 0u);
    EXPECT_EQ(s.lent + s.idle, 0u);
}

// The age of the longest waiter: none, then the first of two, then none again.
TEST(PoolStatistics, TheOldestWaitersAgeIsTheFirstWaitersAndNoneOnceServed)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* held = p.borrow();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(p.pool.getStats().oldestWaiterSeconds, 0);

    // Starts a borrower on its own thread. The limit is captured by copy because the local one is
    // gone once this lambda returns. Each borrower gives its handle back, since with a single slot
    // the other waiter can be served only then.
    auto waiter = [&p] {
        ACE_Time_Value limit(20);
        return std::async(std::launch::async, [&p, limit] {
            TarnTransaction* t = p.pool.getTransaction(&limit);
            if (t != nullptr)
                p.pool.releaseTransaction(*t);
            return t != nullptr;
        });
    };
    // Taken before the thread starts, so the time measured from here can't be shorter than the age
    // the pool reports.
    const auto firstStarted = std::chrono::steady_clock::now();
    std::future<bool> first = waiter();
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return p.pool.getStats().oldestWaiterSeconds > 0; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(300));
    std::future<bool> second = waiter();
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return p.pool.getStats().waiters == 2; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(50));
    // The age is read before the clock on the next line, which keeps it at or below sinceStart.
    // The second waiter has waited for little more than 50 ms, so an age taken from it would
    // normally miss the 0.3 s bound.
    const double age = p.pool.getStats().oldestWaiterSeconds;
    const double sinceStart = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStarted).count();
    // The first one's, which has waited at least the 300 ms before the second came.
    EXPECT_GE(age, 0.3);
    EXPECT_LE(age, sinceStart);

    // One release serves both: the waiter that gets the handle returns it, and that return serves
    // the other.
    p.pool.releaseTransaction(*held);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(p.pool.getStats().oldestWaiterSeconds, 0);
    EXPECT_EQ(p.pool.getStats().waiters, 0u);
}

// Eight threads compete for four slots while this thread takes snapshots and checks relations that
// hold only if the figures of one snapshot belong together.
TEST(PoolStatistics, SnapshotsTakenWhileBorrowersRunAreConsistent)
{
    ScriptedPool p;
    const unsigned int kMax = 4;
    ASSERT_EQ(p.setUp(kMax, 2, 0), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> borrowers;
    for (int i = 0; i < 8; ++i)
        borrowers.emplace_back([&] {
            // 20 ms, short enough for a borrower to give up and try again; a null is no failure
            // here.
            ACE_Time_Value limit(0, 20000);
            while (!stop.load()) {
                TarnTransaction* t = p.pool.getTransaction(&limit);
                if (t != nullptr)
                    p.pool.releaseTransaction(*t);
            }
        });

    // All zero at first, so the comparisons with the previous snapshot hold in the first round.
    TarnPoolStats previous;
    int snapshots = 0;
    const auto end = std::chrono::steady_clock::now() + milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        const TarnPoolStats s = p.pool.getStats();
        ++snapshots;
        ASSERT_LE(s.lent + s.idle, kMax);
        ASSERT_LE(s.lent, s.peakLent);
        ASSERT_LE(s.peakLent, kMax);
        // Also protects the unsigned subtraction below, which would wrap if returns were ahead of
        // borrows.
        ASSERT_LE(s.returns, s.borrows);
        // Handles borrowed and not back are lent; lent slots also count those
        // reserved for a borrower whose handle is being checked.
        ASSERT_LE(s.borrows - s.returns, s.lent);
        ASSERT_LE(s.waiters, 8u);
        ASSERT_GE(s.borrows, previous.borrows);
        ASSERT_GE(s.returns, previous.returns);
        ASSERT_GE(s.borrowTimeouts, previous.borrowTimeouts);
        ASSERT_EQ(s.borrowWait.count, s.borrows);
        ASSERT_LE(s.borrowWait.p50, s.borrowWait.p99);
        ASSERT_LE(s.borrowWait.p99, s.borrowWait.max);
        previous = s;
    }
    stop.store(true);
    for (auto& t : borrowers)
        t.join();
    // With the threads joined every handle is back, so what were inequalities during the run must
    // now be exact.
    const TarnPoolStats s = p.pool.getStats();
    EXPECT_EQ(s.lent, 0u);
    EXPECT_EQ(s.returns, s.borrows);
    EXPECT_EQ(s.waiters, 0u);
    // This and the next check make sure that the run had real traffic and enough snapshots to mean
    // something.
    EXPECT_GT(s.borrows, 1000u);
    EXPECT_GT(snapshots, 10);
    EXPECT_EQ(s.lent + s.idle, static_cast<unsigned int>(p.pool.getCurrentTransCount()));
}

// Lendings far enough apart are all timed; a return lent at once keeps its time in
// its slot until a snapshot reads it or the slot's record is full and folded.
// Every one must be in every snapshot, across the folds, on every slot.
TEST(PoolStatistics, EveryTimedLendingIsInTheSnapshotWhereverItsTimeWaits)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    const auto hold = std::chrono::microseconds(300);
    const std::uint64_t kRounds = 40; // more than a record keeps, twice over
    // Counts from 1 so that 2 * i is the number of lendings finished by the end of the round, two
    // per round.
    for (std::uint64_t i = 1; i <= kRounds; ++i) {
        TarnTransaction* a = p.borrow();
        TarnTransaction* b = p.borrow();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Both handles are held over the same pause, so each lending lasts at least 300 us, well
        // past the spacing at which a slot samples.
        TarnCompat::pauseFor(hold);
        p.pool.releaseTransaction(*a);
        p.pool.releaseTransaction(*b);
        const TarnPoolStats s = p.pool.getStats();
        ASSERT_EQ(s.returns, 2 * i);
        ASSERT_EQ(s.lentTime.count, 2 * i) << "round " << i;
        // After round 40 that is 80 lendings of 0.0003 s, or 0.024 s, less one per cent of
        // tolerance: 0.02376 s.
        ASSERT_GE(s.lentTime.sumSeconds, 2.0 * static_cast<double>(i) * 0.0003 * 0.99);
        ASSERT_GE(s.lentTime.p50, 0.0003 * 0.875); // a bucket's middle is within an eighth of its values
        ASSERT_LE(s.lentTime.p50, s.lentTime.max);
    }
}

// Times kept in the slots, read while borrowers return on other threads: never
// more times than returns counted, and none lost once the borrowers stop.
TEST(PoolStatistics, KeptTimesNeverRunAheadOfTheReturns)
{
    ScriptedPool p;
    const unsigned int kMax = 4;
    // As many connections as borrowers, all opened beforehand, so the threads don't have to wait
    // for each other's handles.
    ASSERT_EQ(p.setUp(kMax, kMax, 0), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> borrowers;
    for (unsigned int i = 0; i < kMax; ++i)
        borrowers.emplace_back([&] {
            ACE_Time_Value limit(1);
            while (!stop.load()) {
                TarnTransaction* t = p.pool.getTransaction(&limit);
                if (t == nullptr)
                    continue;
                // Each slot lends every 120 us or more, past the 100 us by which a
                // slot spaces its samples: every lending is timed.
                TarnCompat::pauseFor(std::chrono::microseconds(120));
                p.pool.releaseTransaction(*t);
            }
        });
    const auto end = std::chrono::steady_clock::now() + milliseconds(1000);
    int snapshots = 0;
    while (std::chrono::steady_clock::now() < end) {
        const TarnPoolStats s = p.pool.getStats();
        ++snapshots;
        // Fails if a lending's time becomes visible before its return is counted.
        ASSERT_LE(s.lentTime.count, s.returns);
    }
    stop.store(true);
    for (auto& t : borrowers)
        t.join();
    const TarnPoolStats s = p.pool.getStats();
    EXPECT_EQ(s.returns, s.borrows);
    // Equality is possible only now: no return is under way any more, so a time missing here has
    // been lost.
    EXPECT_EQ(s.lentTime.count, s.returns);
    EXPECT_GT(s.returns, 100u);
    EXPECT_GT(snapshots, 10);
}

TEST(PoolStatistics, EachTickWritesOneSummaryLineWithTheFiguresSinceTheLastOne)
{
    ScriptedPool p;
    // Keep equals the number of connections, so the ticks trim nothing and the second line can
    // still report idle 2.
    ASSERT_EQ(p.setUp(2, 2, 2), 0);
    TraceCapture trace;
    TarnTransaction* a = p.borrow();
    TarnTransaction* b = p.borrow();
    ASSERT_NE(b, nullptr);
    // Both handles are out, so this fails at once and supplies the one time-out of the first line.
    ASSERT_EQ(p.borrow(), nullptr);
    p.pool.releaseTransaction(*b);
    // The tick is called directly, so the test does not depend on the maintenance timer.
    p.impl().handle();
    EXPECT_EQ(trace.count(2, "TarnDBConnPoolImpl::handle pool pooldb: lent 1, idle 1, waiters 0, "
                             "borrows 2, timeouts 1 since the last tick"),
              1);
    p.pool.releaseTransaction(*a);
    p.impl().handle();
    // The pool's totals are still 2 borrows and 1 time-out; the zeros show that the line gives
    // differences since the last tick. Returning a handle is not a borrow.
    EXPECT_EQ(trace.count(2, "TarnDBConnPoolImpl::handle pool pooldb: lent 0, idle 2, waiters 0, "
                             "borrows 0, timeouts 0 since the last tick"),
              1);
    // Matches on the common prefix, so an extra line from either tick would show up here even if
    // its figures differed.
    EXPECT_EQ(trace.count(2, "TarnDBConnPoolImpl::handle"), 2);
}

} // namespace
