// Borrowers that find every handle lent: they wait for a return, one return
// wakes one of them, and a time limit ends the wait on a monotonic clock that a
// step of the calendar clock does not move.

#include "RealPool.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Outcome {
    TarnTransaction* trans;
    milliseconds waited;
};

// getTransaction on another thread; the future tells what it gave and after how long.
std::future<Outcome> borrowAsync(TarnDBConnPool& pool, const ACE_Time_Value* limit)
{
    return std::async(std::launch::async, [&pool, limit] {
        auto start = Clock::now();
        TarnTransaction* t = pool.getTransaction(limit);
        return Outcome{t, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
    });
}

bool ready(std::future<Outcome>& f, milliseconds within = milliseconds(0))
{
    return f.wait_for(within) == std::future_status::ready;
}

// Until n borrowers sleep in the queue. Being inside getTransaction is not enough:
// a borrower may still be checking or connecting without the lock.
bool waitForBorrowers(TarnDBConnPool& pool, unsigned int n)
{
    return PgTestEnv::waitUntil([&] { return TarnPoolInspector::waiters(pool) == n; }, milliseconds(5000));
}

// If a waiter does not end as it should, gives the handle back so that the test
// fails instead of hanging on the waiter's thread.
class Unblock {
public:
    Unblock(TarnDBConnPool& pool, TarnTransaction* held, std::future<Outcome>& waiter)
        : m_Pool(pool), m_Held(held), m_Waiter(waiter)
    {
    }
    ~Unblock()
    {
        if (m_Waiter.valid() && !ready(m_Waiter))
            m_Pool.releaseTransaction(*m_Held);
    }

    Unblock(const Unblock&) = delete;
    Unblock& operator=(const Unblock&) = delete;

private:
    TarnDBConnPool& m_Pool;
    TarnTransaction* m_Held;
    std::future<Outcome>& m_Waiter;
};

ACE_Time_Value millis(long ms) { return ACE_Time_Value(ms / 1000, (ms % 1000) * 1000); }

class PoolWaitingOn : public ::testing::TestWithParam<RealPool::Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == RealPool::Postgres) {
            TARN_REQUIRE_PG();
        }
        p = std::make_unique<RealPool>(GetParam());
    }
    std::unique_ptr<RealPool> p;
};

TEST_P(PoolWaitingOn, ABorrowerWithoutLimitGetsTheHandleAnotherThreadGivesBack)
{
    ASSERT_EQ(p->setUp(1, 1, 0), 0);
    TarnTransaction* held = p->pool.getTransaction(nullptr);
    ASSERT_NE(held, nullptr);

    auto waiter = borrowAsync(p->pool, nullptr);
    ASSERT_TRUE(waitForBorrowers(p->pool, 1));
    EXPECT_FALSE(ready(waiter, milliseconds(200)));

    std::thread returner([&] { p->pool.releaseTransaction(*held); });
    returner.join();
    ASSERT_TRUE(ready(waiter, milliseconds(5000)));
    Outcome got = waiter.get();
    EXPECT_EQ(got.trans, held);
    EXPECT_EQ(RealPool::selectOne(*got.trans), 1);
    EXPECT_EQ(p->pool.getUsedTransCount(), 1);
    p->pool.releaseTransaction(*got.trans);
}

TEST_P(PoolWaitingOn, OneReturnWakesExactlyOneOfTwoWaiters)
{
    ASSERT_EQ(p->setUp(1, 1, 0), 0);
    TarnTransaction* held = p->pool.getTransaction(nullptr);
    auto first = borrowAsync(p->pool, nullptr);
    auto second = borrowAsync(p->pool, nullptr);
    ASSERT_TRUE(waitForBorrowers(p->pool, 2));

    p->pool.releaseTransaction(*held);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return ready(first) || ready(second); }, milliseconds(5000)));
    std::future<Outcome>& woken = ready(first) ? first : second;
    std::future<Outcome>& still = ready(first) ? second : first;
    Outcome got = woken.get();
    EXPECT_EQ(got.trans, held);
    // The other one goes on waiting.
    EXPECT_FALSE(ready(still, milliseconds(300)));
    EXPECT_EQ(TarnPoolInspector::borrowers(p->pool), 1u);

    p->pool.releaseTransaction(*got.trans);
    ASSERT_TRUE(ready(still, milliseconds(5000)));
    Outcome last = still.get();
    EXPECT_EQ(last.trans, held);
    p->pool.releaseTransaction(*last.trans);
}

TEST_P(PoolWaitingOn, ALimitedBorrowerServedBeforeItsDeadlineGetsTheHandle)
{
    ASSERT_EQ(p->setUp(1, 1, 0), 0);
    TarnTransaction* held = p->pool.getTransaction(nullptr);
    ACE_Time_Value limit(20);
    auto waiter = borrowAsync(p->pool, &limit);
    ASSERT_TRUE(waitForBorrowers(p->pool, 1));
    p->pool.releaseTransaction(*held);
    ASSERT_TRUE(ready(waiter, milliseconds(5000)));
    EXPECT_EQ(waiter.get().trans, held);
    p->pool.releaseTransaction(*held);
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolWaitingOn, ::testing::Values(RealPool::SQLite, RealPool::Postgres),
                         [](const ::testing::TestParamInfo<RealPool::Backend>& info) {
                             return std::string(RealPool::name(info.param));
                         });

// One return wakes one waiter: the other stays asleep in the queue, and no
// wake-up is left in flight once the first has its handle.
TEST(PoolWaiting, AReturnWakesOneWaiterNotAll)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* held = p.borrow();
    ASSERT_NE(held, nullptr);

    auto first = borrowAsync(p.pool, nullptr);
    auto second = borrowAsync(p.pool, nullptr);
    ASSERT_TRUE(waitForBorrowers(p.pool, 2));

    p.pool.releaseTransaction(*held);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return ready(first) || ready(second); }, milliseconds(5000)));
    std::future<Outcome>& woken = ready(first) ? first : second;
    std::future<Outcome>& still = ready(first) ? second : first;
    EXPECT_EQ(woken.get().trans, held);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(ready(still));
    EXPECT_EQ(TarnPoolInspector::waiters(p.pool), 1u);
    EXPECT_FALSE(TarnPoolInspector::idleBesideWaiter(p.pool));

    p.pool.releaseTransaction(*held);
    ASSERT_TRUE(ready(still, milliseconds(5000)));
    EXPECT_EQ(still.get().trans, held);
    p.pool.releaseTransaction(*held);
}

// A woken borrower that takes one of two idle handles passes the wake-up on, so
// the second waiter is not left asleep beside the other: returns wake no crowd,
// but no handle lies idle while someone sleeps.
TEST(PoolWaiting, TwoReturnsServeTwoWaiters)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    TarnTransaction* a = p.borrow();
    TarnTransaction* b = p.borrow();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    auto first = borrowAsync(p.pool, nullptr);
    auto second = borrowAsync(p.pool, nullptr);
    ASSERT_TRUE(waitForBorrowers(p.pool, 2));
    // Both come back before either waiter can run: the second return finds a
    // wake-up in flight and leaves the handle to the woken one to pass on.
    p.pool.releaseTransaction(*a);
    p.pool.releaseTransaction(*b);
    ASSERT_TRUE(ready(first, milliseconds(5000)));
    ASSERT_TRUE(ready(second, milliseconds(5000)));
    TarnTransaction* x = first.get().trans;
    TarnTransaction* y = second.get().trans;
    EXPECT_NE(x, nullptr);
    EXPECT_NE(y, nullptr);
    EXPECT_NE(x, y);
    p.pool.releaseTransaction(*x);
    p.pool.releaseTransaction(*y);
}

struct LimitCase {
    long limitMs;
    long atLeastMs;
    long below;
};

class PoolTimeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PoolTimeLimit, EndsTheWaitWithNullAndTheTimeoutLine)
{
    const LimitCase c = GetParam();
    TraceCapture trace;
    RealPool p(RealPool::SQLite);
    ASSERT_EQ(p.setUp(2, 0, 0), 0);
    TarnTransaction* a = p.pool.getTransaction(nullptr);
    TarnTransaction* b = p.pool.getTransaction(nullptr);

    ACE_Time_Value limit = millis(c.limitMs);
    // Bounded: a deadline on the wrong clock would wait for decades.
    auto waiter = borrowAsync(p.pool, &limit);
    Unblock unblock(p.pool, b, waiter);
    ASSERT_TRUE(ready(waiter, milliseconds(c.below + 5000)));
    Outcome got = waiter.get();
    EXPECT_EQ(got.trans, nullptr);
    EXPECT_GE(got.waited.count(), c.atLeastMs);
    EXPECT_LT(got.waited.count(), c.below);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction timeout."), 1);
    p.pool.releaseTransaction(*a);
    p.pool.releaseTransaction(*b);
}

// The fraction of a second counts: 300 ms is not cut down to nothing.
INSTANTIATE_TEST_SUITE_P(Table, PoolTimeLimit,
                         ::testing::Values(LimitCase{1000, 900, 5000}, LimitCase{300, 250, 3000},
                                           LimitCase{1500, 1400, 5500}, LimitCase{2000, 1900, 6000}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.limitMs) + "ms";
                         });

TEST(PoolTimeLimit, ZeroOrNegativeLimitsEndAtOnce)
{
    TraceCapture trace;
    RealPool p(RealPool::SQLite);
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* held = p.pool.getTransaction(nullptr);
    int n = 0;
    for (ACE_Time_Value limit : {ACE_Time_Value(0), ACE_Time_Value(-1), ACE_Time_Value(0, -500000)}) {
        auto waiter = borrowAsync(p.pool, &limit);
        Unblock unblock(p.pool, held, waiter);
        ASSERT_TRUE(ready(waiter, milliseconds(5000)));
        Outcome got = waiter.get();
        EXPECT_EQ(got.trans, nullptr);
        EXPECT_LT(got.waited.count(), 500);
        EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction timeout."), ++n);
    }
    p.pool.releaseTransaction(*held);
}

TEST(PoolTimeLimit, IsNotMovedByTheCalendarClock)
{
    RealPool p(RealPool::SQLite);
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnTransaction* held = p.pool.getTransaction(nullptr);
    for (__int64 step : {static_cast<__int64>(3600), static_cast<__int64>(-3600)}) {
        SCOPED_TRACE(step);
        ClockOffset clock(step); // before the call
        ACE_Time_Value limit(1);
        auto waiter = borrowAsync(p.pool, &limit);
        Unblock unblock(p.pool, held, waiter);
        ASSERT_TRUE(waitForBorrowers(p.pool, 1));
        clock.set(-2 * step); // and while it waits
        ASSERT_TRUE(ready(waiter, milliseconds(10000)));
        Outcome got = waiter.get();
        EXPECT_EQ(got.trans, nullptr);
        EXPECT_GE(got.waited.count(), 900);
        EXPECT_LT(got.waited.count(), 5000);
    }
    // Release stamps still follow the calendar clock.
    ClockOffset clock(777);
    p.pool.releaseTransaction(*held);
    EXPECT_EQ(TarnPoolInspector::releaseTime(p.pool, 0), TarnCompat::calendarSeconds());
}

// ---------------------------------------------------------- wake-ups passed on

// A waiter woken by a return whose "USE" then fails leaves with the error; the
// wake-up it took goes on to the next waiter instead of leaving it asleep for its
// whole limit beside an idle handle.
TEST(PoolWakeUp, AWaiterThatLeavesWithoutAHandlePassesItsWakeUpOn)
{
    ScriptedPool p(SA_Client_SQLServer, "sqlserver");
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    TarnDBConnPool& pool = p.pool;
    TarnTransaction* held = p.borrow();
    ASSERT_NE(held, nullptr);

    ACE_Time_Value limit(30);
    struct Result {
        bool threw;
        TarnTransaction* trans;
    };
    auto wait = [&] {
        return std::async(std::launch::async, [&] {
            try {
                return Result{false, pool.getTransaction(&limit)};
            } catch (SAException&) {
                return Result{true, nullptr};
            }
        });
    };
    auto first = wait();
    auto second = wait();
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return TarnPoolInspector::waiters(pool) == 2; }, milliseconds(5000)));

    p.driver->failStatementsContaining("USE ", "Database 'pooldb' cannot be opened.", 942);
    pool.releaseTransaction(*held);
    for (auto* f : {&first, &second}) {
        ASSERT_EQ(f->wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a waiter slept on";
        EXPECT_TRUE(f->get().threw);
    }
    EXPECT_EQ(TarnPoolInspector::slotStatus(pool, 0), SLOT_IDLE);
    EXPECT_EQ(pool.getUsedTransCount(), 0);

    p.driver->failStatementsContaining("");
    TarnTransaction* again = pool.getTransaction(&limit);
    EXPECT_EQ(again, held);
    pool.releaseTransaction(*again);
}

// A borrower without a limit whose connect comes back not connected, without an
// error (a server that ends every new session at once), tries again instead of
// sleeping beside the idle handle or the free slot until a return that may never
// come: woken by a return whose handle it must repair, or alone in a pool that
// has to grow.
struct UnconnectedCase {
    const char* name;
    unsigned int init; // 1: a held handle comes back dead; 0: the borrower grows
};

class UnconnectedConnect : public ::testing::TestWithParam<UnconnectedCase> {};

TEST_P(UnconnectedConnect, TheBorrowerTriesAgainInsteadOfSleeping)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, GetParam().init, 0), 0);
    TarnDBConnPool& pool = p.pool;
    TarnTransaction* held = GetParam().init > 0 ? p.borrow() : nullptr;
    if (GetParam().init > 0) {
        ASSERT_NE(held, nullptr);
    }

    std::future<Outcome> waiter;
    if (held != nullptr) {
        waiter = borrowAsync(pool, nullptr);
        ASSERT_TRUE(waitForBorrowers(pool, 1));
        p.driver->kill(p.driver->lastConnectionId());
        p.driver->unconnectedConnects(1);
        pool.releaseTransaction(*held);
    } else {
        p.driver->unconnectedConnects(1);
        waiter = borrowAsync(pool, nullptr);
    }
    const bool served = ready(waiter, milliseconds(3000));
    if (!served) {
        // Let the sleeper go, so that the failure is reported instead of a hang.
        TarnTransaction* t = p.borrow();
        if (t != nullptr)
            pool.releaseTransaction(*t);
    }
    ASSERT_TRUE(ready(waiter, milliseconds(5000)));
    const Outcome got = waiter.get();
    EXPECT_TRUE(served) << "the borrower slept beside a handle it could take";
    ASSERT_NE(got.trans, nullptr);
    EXPECT_TRUE(got.trans->getConn()->isConnected());
    pool.releaseTransaction(*got.trans);
    EXPECT_EQ(pool.getUsedTransCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Connects, UnconnectedConnect,
                         ::testing::Values(UnconnectedCase{"RepairOfAReturnedHandle", 1},
                                           UnconnectedCase{"Growth", 0}),
                         [](const ::testing::TestParamInfo<UnconnectedCase>& info) { return info.param.name; });

// Under load with every handle busy, a handle never lies idle while a borrower
// sleeps: each return goes straight to the borrower that has waited longest. A
// return that set its slot idle just as the longest waiter fell asleep serves it
// a moment later, so only a state that lasts counts.
TEST(PoolWakeUp, NoWaiterSleepsWhileAHandleIsIdle)
{
    RealPool p(RealPool::SQLite);
    const unsigned int kHandles = 4;
    ASSERT_EQ(p.setUp(kHandles, kHandles, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> idleBesideWaiter{0};
    std::atomic<long> samples{0};
    std::thread watcher([&] {
        const auto lasting = std::chrono::milliseconds(20);
        std::chrono::steady_clock::time_point since{};
        while (!stop.load()) {
            if (!TarnPoolInspector::idleBesideWaiter(p.pool)) {
                since = {};
            } else if (since == std::chrono::steady_clock::time_point{}) {
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > lasting) {
                ++idleBesideWaiter;
                since = {};
            }
            ++samples;
            std::this_thread::yield();
        }
    });
    std::vector<std::future<int>> workers;
    for (int w = 0; w < 12; ++w)
        workers.push_back(std::async(std::launch::async, [&] {
            int lent = 0;
            ACE_Time_Value limit(20);
            for (int i = 0; i < 400; ++i) {
                TarnTransaction* t = p.pool.getTransaction(i % 2 ? &limit : nullptr);
                if (t == nullptr)
                    continue;
                ++lent;
                if (i % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                p.pool.releaseTransaction(*t);
            }
            return lent;
        }));
    for (auto& f : workers) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(f.get(), 400);
    }
    stop = true;
    watcher.join();
    EXPECT_GT(samples.load(), 0);
    EXPECT_EQ(idleBesideWaiter.load(), 0);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.pool.getDatabase()->connectionsOpened(), static_cast<long>(kHandles));
}

// ---------------------------------------------------------- order under contention

// Borrowers arriving together, each keeping its handle until all have one, get
// the lowest slots, and grow only when no idle handle is left.
TEST(PoolContention, ConcurrentBorrowersTakeTheLowestSlotsFirst)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(8, 4, 0), 0);
    unsigned int handles = 4;
    for (unsigned int n : {3u, 4u, 6u, 8u}) {
        SCOPED_TRACE(n);
        const long connects = p.driver->connectCalls();
        std::atomic<unsigned int> arrived{0};
        std::atomic<bool> go{false};
        std::vector<std::future<TarnTransaction*>> borrowers;
        for (unsigned int i = 0; i < n; ++i)
            borrowers.push_back(std::async(std::launch::async, [&] {
                ++arrived;
                while (!go.load())
                    std::this_thread::yield();
                ACE_Time_Value limit(20);
                return p.impl().getTransaction(&limit);
            }));
        while (arrived.load() < n)
            std::this_thread::yield();
        go = true;
        std::vector<bool> taken(8, false);
        std::vector<TarnTransaction*> lent;
        for (auto& b : borrowers) {
            ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            TarnTransaction* t = b.get();
            ASSERT_NE(t, nullptr);
            const unsigned int name = TarnPoolInspector::impl(*t)->getName();
            ASSERT_LT(name, n);
            EXPECT_FALSE(taken[name]) << "slot " << name << " lent twice";
            taken[name] = true;
            lent.push_back(t);
        }
        // New connections only for the borrowers the idle handles could not serve.
        EXPECT_EQ(p.driver->connectCalls() - connects, static_cast<long>(n > handles ? n - handles : 0));
        handles = std::max(handles, n);
        for (TarnTransaction* t : lent)
            p.pool.releaseTransaction(*t);
    }
}

TEST(PoolWaiting, ManyBorrowersShareFewHandlesWithoutLosingAWakeUp)
{
    RealPool p(RealPool::SQLite);
    const unsigned int kHandles = 3;
    ASSERT_EQ(p.setUp(kHandles, 1, 0), 0);
    std::atomic<int> inUse{0};
    std::atomic<int> mostInUse{0};
    std::atomic<int> nulls{0};
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 8; ++w)
        workers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 200; ++i) {
                TarnTransaction* t = p.pool.getTransaction(nullptr);
                if (t == nullptr) {
                    ++nulls;
                    continue;
                }
                int now = ++inUse;
                int seen = mostInUse.load();
                while (now > seen && !mostInUse.compare_exchange_weak(seen, now)) {
                }
                if (i % 16 == 0)
                    std::this_thread::yield();
                --inUse;
                p.pool.releaseTransaction(*t);
            }
        }));
    for (auto& f : workers)
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(nulls.load(), 0);
    EXPECT_LE(mostInUse.load(), static_cast<int>(kHandles));
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    // Grown only as far as the borrowers needed at once.
    EXPECT_GE(p.pool.getCurrentTransCount(), mostInUse.load());
    EXPECT_LE(p.pool.getCurrentTransCount(), static_cast<int>(kHandles));
}

} // namespace
