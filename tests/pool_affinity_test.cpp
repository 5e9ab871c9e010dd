// Thread affinity (TarnPoolGuards::threadAffinity): a borrower first takes back
// the slot its own thread gave back last, if that slot is idle and within the
// maximum, and otherwise the lowest idle slot; off, the lowest idle slot always.
// The hint never lends a slot twice, a parked slot, a slot emptied and filled
// again since, or a slot of another pool, and a slot kept for a thread never
// leaves a waiter asleep. Real threads; every wait is bounded.

#include "RunQueueDelay.h"
#include "ScriptedPool.h"
#include "pool/SlotLender.h"

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnPoolGuards.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Got = SlotLender::Got;
using namespace std::chrono_literals;

// One thread that outlives whatever the test makes and drops: what it is asked
// to run, it runs on itself, one call at a time.
class OwnThread {
public:
    OwnThread() : m_Thread([this] { loop(); }) {}
    ~OwnThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }
    // Runs f there and waits for it, 10 s at most (then the test fails).
    void run(std::function<void()> f)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Task = std::move(f);
        m_Done = false;
        m_Wake.notify_all();
        ASSERT_TRUE(m_Wake.wait_for(lock, 10s, [this] { return m_Done; })) << "the thread did not finish its call";
    }

    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Wake.wait(lock, [this] { return m_Stop || m_Task; });
            if (m_Stop)
                return;
            std::function<void()> task = std::move(m_Task);
            m_Task = nullptr;
            lock.unlock();
            task();
            lock.lock();
            m_Done = true;
            m_Wake.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::function<void()> m_Task;
    bool m_Done = true;
    bool m_Stop = false;
    std::thread m_Thread;
};

TarnPoolGuards affinity(bool on)
{
    TarnPoolGuards g;
    g.threadAffinity = on;
    return g;
}

// The slot a lent handle sits in.
unsigned int slotOf(TarnTransaction* t) { return TarnPoolInspector::impl(*t)->getName(); }

// A scripted pool of `max` idle handles with affinity as asked.
struct AffinePool : ScriptedPool {
    explicit AffinePool(bool on, unsigned int max = 6)
    {
        pool.setGuards(affinity(on));
        ok = setUp(max, max, 0) == 0;
    }
    bool ok = false;
};

// ---------------------------------------------------------------- which slot

struct OrderCase {
    bool affinity;
    // After slots 0-3 are lent and 1, then 3, given back: the next two borrows.
    unsigned int first;
    unsigned int second;
};

class AffinityOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(AffinityOrder, ReturningThreadGetsItsOwnIdleSlotElseTheLowest)
{
    const OrderCase c = GetParam();
    AffinePool p(c.affinity);
    ASSERT_TRUE(p.ok);
    std::vector<TarnTransaction*> lent;
    for (unsigned int i = 0; i < 4; ++i) {
        lent.push_back(p.borrow());
        ASSERT_NE(lent.back(), nullptr);
        ASSERT_EQ(slotOf(lent.back()), i);
    }
    p.pool.releaseTransaction(*lent[1]);
    p.pool.releaseTransaction(*lent[3]);
    // With affinity: slot 3, given back last; then, that one lent, the lowest idle.
    TarnTransaction* first = p.borrow();
    TarnTransaction* second = p.borrow();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(slotOf(first), c.first);
    EXPECT_EQ(slotOf(second), c.second);
    EXPECT_EQ(p.pool.getUsedTransCount(), 4);
    for (TarnTransaction* t : {lent[0], lent[2], first, second})
        p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 6);
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, AffinityOrder,
                         ::testing::Values(OrderCase{true, 3, 1}, OrderCase{false, 1, 3}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.affinity ? "On" : "Off");
                         });

TEST(PoolAffinity, OwnSlotLentToAnotherThreadFallsBackToTheLowestIdle)
{
    AffinePool p(true);
    ASSERT_TRUE(p.ok);
    TarnTransaction* low0 = p.borrow();
    TarnTransaction* low1 = p.borrow();
    OwnThread a;
    TarnTransaction* mine = nullptr;
    a.run([&] { mine = p.borrow(); });
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(slotOf(mine), 2u);
    a.run([&] { p.pool.releaseTransaction(*mine); });
    // Another thread has no hint to slot 2, but it is the lowest idle one.
    TarnTransaction* taken = p.borrow();
    ASSERT_EQ(taken, mine);
    TarnTransaction* got = nullptr;
    a.run([&] { got = p.borrow(); });
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(slotOf(got), 3u) << "slot 2 is lent: the lowest idle slot is 3";
    // Given back, slot 2 is the main thread's and slot 3 the other's again.
    p.pool.releaseTransaction(*taken);
    a.run([&] { p.pool.releaseTransaction(*got); });
    TarnTransaction* again = nullptr;
    a.run([&] { again = p.borrow(); });
    EXPECT_EQ(again, got);
    EXPECT_EQ(p.borrow(), taken);
    for (TarnTransaction* t : {low0, low1, taken})
        p.pool.releaseTransaction(*t);
    a.run([&] { p.pool.releaseTransaction(*again); });
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

// ---------------------------------------------------------------- what the hint never lends

TEST(PoolAffinity, HintToATrimmedSlotFilledAgainIsNotFollowed)
{
    AffinePool p(true, 4);
    ASSERT_TRUE(p.ok);
    TarnTransaction* h0 = p.borrow();
    TarnTransaction* h1 = p.borrow();
    OwnThread a;
    TarnTransaction* mine = nullptr;
    a.run([&] {
        mine = p.borrow();
        p.pool.releaseTransaction(*mine);
    });
    ASSERT_EQ(slotOf(mine), 2u);
    // Trimmed: slots 2 and 3 are emptied; the next two borrows fill them again.
    p.impl().ForceReleaseConnection(1);
    ASSERT_EQ(p.pool.getCurrentTransCount(), 2);
    TarnTransaction* refilled2 = p.borrow();
    TarnTransaction* refilled3 = p.borrow();
    ASSERT_NE(refilled2, nullptr);
    ASSERT_NE(refilled3, nullptr);
    ASSERT_EQ(slotOf(refilled2), 2u);
    p.pool.releaseTransaction(*refilled2);
    p.pool.releaseTransaction(*h0);
    // Idle: slots 0 and 2. Slot 2 holds a connection the other thread never had.
    TarnTransaction* got = nullptr;
    a.run([&] { got = p.borrow(); });
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(slotOf(got), 0u);
    a.run([&] { p.pool.releaseTransaction(*got); });
    for (TarnTransaction* t : {h1, refilled3})
        p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

TEST(PoolAffinity, HintToAnotherPoolIsNotFollowed)
{
    AffinePool first(true);
    AffinePool second(true);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    TarnTransaction* h0 = first.borrow();
    TarnTransaction* h1 = first.borrow();
    OwnThread a;
    a.run([&] {
        TarnTransaction* t = first.borrow();
        ASSERT_EQ(slotOf(t), 2u);
        first.pool.releaseTransaction(*t);
        // Slot 2 of the second pool is idle too, but the hint is the first pool's.
        TarnTransaction* other = second.borrow();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(slotOf(other), 0u);
        second.pool.releaseTransaction(*other);
    });
    first.pool.releaseTransaction(*h0);
    first.pool.releaseTransaction(*h1);
}

// On a pool with slots 0-2 idle, the calling thread borrows (it gets `first`),
// then makes slot 2 the one it gave back last and checks that it takes slot 2
// back before the lower idle ones.
void firstThenOwnSlot(const std::function<TarnTransaction*()>& borrow,
                      const std::function<void(TarnTransaction&)>& giveBack, unsigned int first, const char* where)
{
    TarnTransaction* t0 = borrow();
    ASSERT_NE(t0, nullptr) << where;
    EXPECT_EQ(slotOf(t0), first) << where << ": the lowest idle slot, not the one a hint of a pool gone names";
    TarnTransaction* t1 = borrow();
    TarnTransaction* t2 = borrow();
    ASSERT_NE(t2, nullptr);
    ASSERT_EQ(slotOf(t2), 2u);
    giveBack(*t0);
    giveBack(*t1);
    giveBack(*t2);
    TarnTransaction* own = borrow();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(slotOf(own), 2u) << where << ": its own slot, though 0 and 1 are idle";
    giveBack(*own);
}

// The thread's last slot was 2 of a pool that is gone; each new pool, which may
// well sit at the old one's address, lends it its lowest idle slot first.
TEST(PoolAffinity, ThreadThatOutlivesItsPoolStartsAfreshInTheNext)
{
    OwnThread a;
    for (int round = 0; round < 4; ++round) {
        auto p = std::make_unique<AffinePool>(true);
        ASSERT_TRUE(p->ok);
        a.run([&] {
            firstThenOwnSlot([&] { return p->borrow(); }, [&](TarnTransaction& t) { p->pool.releaseTransaction(t); },
                             0, "pool");
        });
        p.reset();
    }
}

TEST(PoolAffinity, ThreadThatOutlivesTheManagerStartsAfreshInTheNext)
{
    ScriptedPool driverOnly; // installs the scripted driver for the manager's pools
    OwnThread a;
    const ACE_Time_Value limit(2);
    auto borrow = [&] { return TarnDBConnPoolMgr::instance()->getTransaction("affinity_db", &limit); };
    auto giveBack = [](TarnTransaction& t) { TarnDBConnPoolMgr::instance()->releaseTransaction(t); };
    for (int round = 0; round < 3; ++round) {
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        mgr->setTimingPolicySwitch(false); // no maintenance pass trims the slots meanwhile
        TarnDBConnPool* pool = mgr->createDBConnPool("affinity_db", "scripted-server", "user", "secret", "oracle", 6,
                                                     6, 0, "", 0);
        ASSERT_NE(pool, nullptr);
        pool->setGuards(affinity(true));
        a.run([&] { firstThenOwnSlot(borrow, giveBack, 0, "manager"); });
        TarnDBConnPoolMgr::destroy();
    }
}

// ---------------------------------------------------------------- the lender's rules

// Slots below count idle, as a pool's set-up leaves them.
void fill(SlotLender& lender, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(lender.claimEmpty(i));
        lender.giveBack(i);
    }
}

// The same, then affinity on: the fill's give-backs are no thread's own.
void fillWithAffinity(SlotLender& lender, std::size_t count)
{
    fill(lender, count);
    lender.setAffinity(true);
}

Got borrowNow(SlotLender& lender, std::size_t& slot)
{
    Got got = lender.tryIdle(slot);
    if (got == Got::Idle && !lender.finishLend(slot))
        return Got::Closed;
    return got;
}

TEST(LenderAffinity, OwnSlotHeldIsNeverLentAgain)
{
    SlotLender lender(8, 4);
    fillWithAffinity(lender, 4);
    std::size_t a = 0, b = 0, c = 0;
    ASSERT_EQ(borrowNow(lender, a), Got::Idle);
    lender.returnLent(a);
    // Taken back, and still this thread's hint: a second borrow gets another slot.
    ASSERT_EQ(borrowNow(lender, b), Got::Idle);
    EXPECT_EQ(b, a);
    ASSERT_EQ(borrowNow(lender, c), Got::Idle);
    EXPECT_NE(c, b);
    // Nor does another thread's scan find it among the kept slots.
    std::size_t d = 99;
    std::thread([&] { ASSERT_EQ(borrowNow(lender, d), Got::Idle); }).join();
    EXPECT_NE(d, b);
    EXPECT_NE(d, c);
    EXPECT_EQ(lender.heldCount(), 3u);
    for (std::size_t s : {b, c, d})
        lender.returnLent(s);
    EXPECT_EQ(lender.heldCount(), 0u);
    EXPECT_EQ(lender.snapshot().idle, 4u);
}

TEST(LenderAffinity, KeptSlotPastALoweredMaximumIsParkedNotLent)
{
    SlotLender lender(8, 8);
    fillWithAffinity(lender, 8);
    std::vector<std::size_t> held;
    for (int i = 0; i < 6; ++i) {
        std::size_t s = 0;
        ASSERT_EQ(borrowNow(lender, s), Got::Idle);
        held.push_back(s);
    }
    lender.returnLent(5); // kept for this thread
    EXPECT_EQ(lender.stateOf(5), SlotLender::SlotState::Idle);
    lender.setMaximum(4);
    EXPECT_EQ(lender.stateOf(5), SlotLender::SlotState::Parked);
    EXPECT_EQ(lender.snapshot().parked, 3u); // 5, 6 and 7
    std::size_t s = 99;
    EXPECT_EQ(borrowNow(lender, s), Got::Nothing) << "lent slot " << s;
    lender.setMaximum(8);
    ASSERT_EQ(borrowNow(lender, s), Got::Idle);
    EXPECT_EQ(s, 5u) << "below the maximum again, the thread's own slot";
    lender.returnLent(s);
    for (int i = 0; i < 5; ++i)
        lender.returnLent(held[static_cast<std::size_t>(i)]);
    EXPECT_EQ(lender.heldCount(), 0u);
}

TEST(LenderAffinity, KeptSlotGoesToAWaiter)
{
    SlotLender lender(4, 1);
    fillWithAffinity(lender, 1);
    for (int round = 0; round < 10; ++round) {
        std::size_t held = 0;
        ASSERT_EQ(borrowNow(lender, held), Got::Idle);
        std::atomic<bool> served{false};
        std::thread waiter([&] {
            std::size_t slot = 0;
            LendDeadline deadline(2000 * 1000000LL);
            Got got = lender.tryIdle(slot);
            if (got == Got::Nothing)
                got = lender.await(slot, deadline);
            if (got == Got::Idle && lender.finishLend(slot)) {
                served = true;
                lender.returnLent(slot);
            }
        });
        // The waiter in the queue or about to be: the return races its last look.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (lender.waiting() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (round % 2 == 1)
            std::this_thread::sleep_for(1ms);
        lender.returnLent(held);
        waiter.join();
        EXPECT_TRUE(served) << "round " << round << ": the waiter slept beside the slot kept for its returner";
    }
    EXPECT_EQ(lender.heldCount(), 0u);
}

// Threads that mostly take back their own slots, beside others that scan, a
// maintenance thread that claims idle slots and a maximum that goes up and down:
// no slot is ever held twice, and at the end every slot is idle.
TEST(LenderAffinity, NoSlotIsHeldTwiceUnderContention)
{
    constexpr std::size_t kSlots = 6;
    SlotLender lender(16, kSlots, SlotLender::Spin{2, 200});
    fillWithAffinity(lender, kSlots);
    std::atomic<int> owners[16] = {};
    std::atomic<bool> stop{false};
    std::atomic<long> twice{0}, lendings{0};
    auto use = [&](std::size_t s) {
        if (owners[s].fetch_add(1) != 0)
            ++twice;
        std::this_thread::yield();
        owners[s].fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                std::size_t s = 0;
                Got got = lender.tryIdle(s);
                if (got == Got::Nothing && t % 2 == 0) {
                    LendDeadline deadline(50 * 1000000LL);
                    got = lender.await(s, deadline, false);
                }
                if (got != Got::Idle)
                    continue;
                if (!lender.finishLend(s)) {
                    lender.giveBack(s);
                    continue;
                }
                use(s);
                ++lendings;
                lender.returnLent(s);
            }
        });
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (std::size_t s = 0; s < kSlots; ++s)
                if (lender.claimIdle(s)) {
                    use(s);
                    lender.giveBack(s);
                }
            std::this_thread::sleep_for(200us);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            lender.setMaximum(kSlots - 2);
            std::this_thread::sleep_for(1ms);
            lender.setMaximum(kSlots);
            std::this_thread::sleep_for(3ms);
        }
    });
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(twice.load(), 0);
    EXPECT_GT(lendings.load(), 100);
    const SlotLender::Snapshot s = lender.snapshot();
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.idle, kSlots);
    EXPECT_EQ(s.lends, s.returns);
}

TEST(LenderAffinity, TurnedOffKeptSlotsAreIdleInTheLowestOrder)
{
    SlotLender lender(8, 4);
    fillWithAffinity(lender, 4);
    std::size_t a = 0, b = 0, c = 0;
    ASSERT_EQ(borrowNow(lender, a), Got::Idle);
    ASSERT_EQ(borrowNow(lender, b), Got::Idle);
    ASSERT_EQ(borrowNow(lender, c), Got::Idle);
    lender.returnLent(a);
    lender.returnLent(c); // kept for this thread
    lender.setAffinity(false);
    std::size_t s = 99;
    ASSERT_EQ(borrowNow(lender, s), Got::Idle);
    EXPECT_EQ(s, a);
    ASSERT_EQ(borrowNow(lender, s), Got::Idle);
    EXPECT_EQ(s, c);
    lender.returnLent(a);
    lender.returnLent(b);
    lender.returnLent(c);
    EXPECT_EQ(lender.snapshot().idle, 4u);
}

// Close waits for held slots only: kept ones are idle to it.
TEST(LenderAffinity, CloseDoesNotWaitForKeptSlots)
{
    SlotLender lender(8, 4);
    fillWithAffinity(lender, 4);
    std::size_t s = 0;
    ASSERT_EQ(borrowNow(lender, s), Got::Idle);
    lender.returnLent(s);
    lender.close();
    EXPECT_TRUE(lender.awaitNoneHeld(LendDeadline::nowNs() + 100 * 1000000LL));
    EXPECT_EQ(lender.tryIdle(s), Got::Closed);
}

} // namespace
