// The slot lender on its own, with real threads: lowest idle slot first, hand-over
// to the longest waiter, no lost wake-up, time limits, a changing maximum, close,
// maintenance claims beside borrowers, and a randomized stress run.

#include "pool/SlotLender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Got = SlotLender::Got;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1000000;

// Every slot below count idle, as a pool's set-up leaves them.
void fill(SlotLender& lender, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(lender.claimEmpty(i));
        lender.giveBack(i);
    }
}

// A borrow as a pool makes it: idle, then growth, then the queue.
Got borrow(SlotLender& lender, std::size_t& slot, LendDeadline deadline)
{
    Got got = lender.tryIdle(slot);
    if (got == Got::Nothing)
        got = lender.tryGrow(slot);
    if (got == Got::Nothing)
        got = lender.await(slot, deadline);
    return got;
}

// Waits (bounded) until n borrowers are in the slow path.
void waitForWaiters(const SlotLender& lender, std::size_t n)
{
    const auto end = Clock::now() + 5s;
    while (lender.waiting() < n && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lender.waiting(), n);
}

TEST(SlotLender, LendsTheLowestIdleSlotFirst)
{
    SlotLender lender(8, 8);
    fill(lender, 8);
    std::size_t slot = 99;
    for (std::size_t want = 0; want < 8; ++want) {
        ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
        EXPECT_EQ(slot, want);
    }
    EXPECT_EQ(lender.tryIdle(slot), Got::Nothing);
    lender.giveBack(5);
    lender.giveBack(2);
    lender.giveBack(6);
    ASSERT_EQ(lender.tryIdle(slot, 3), Got::Idle); // a pass that goes on after slot 2 failed
    EXPECT_EQ(slot, 5u);
    ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
    EXPECT_EQ(slot, 2u);
    ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
    EXPECT_EQ(slot, 6u);
}

TEST(SlotLender, GrowsIntoTheLowestEmptySlotAndAcrossWords)
{
    SlotLender lender(200, 130);
    std::size_t slot = 0;
    for (std::size_t want = 0; want < 130; ++want) {
        ASSERT_EQ(lender.tryGrow(slot), Got::Empty);
        ASSERT_EQ(slot, want);
    }
    EXPECT_EQ(lender.tryGrow(slot), Got::Nothing);
    lender.giveBackEmpty(70);
    lender.giveBack(129);
    lender.giveBack(64);
    ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
    EXPECT_EQ(slot, 64u);
    ASSERT_EQ(lender.tryGrow(slot), Got::Empty);
    EXPECT_EQ(slot, 70u);
    EXPECT_EQ(lender.stateOf(129), SlotLender::SlotState::Idle);
    EXPECT_EQ(lender.stateOf(3), SlotLender::SlotState::Held);
    EXPECT_EQ(lender.stateOf(150), SlotLender::SlotState::Empty);
}

// Waiters are served in the order they came. One that is awake (spinning) gets a
// returned slot handed straight over, so a newcomer cannot take it; so does one
// that sleeps once it has waited past the bound (here 20 ms, against 2); before,
// it is woken and takes the slot when it runs.
TEST(SlotLender, AReturnGoesToTheLongestWaiterFirst)
{
    for (const bool awake : {true, false}) {
        // Spinning for seconds keeps the first waiter awake; no spinner sleeps at once.
        SlotLender lender(1, 1, awake ? SlotLender::Spin{1, 1 << 30} : SlotLender::Spin{0, 0});
        fill(lender, 1);
        std::size_t held = 0;
        ASSERT_EQ(lender.tryIdle(held), Got::Idle);

        std::mutex orderMutex;
        std::vector<int> order;
        auto waiter = [&](int id) {
            std::size_t slot = 0;
            LendDeadline d(5000 * kMs);
            ASSERT_EQ(lender.await(slot, d), Got::Idle);
            ASSERT_TRUE(lender.finishLend(slot, true));
            {
                std::lock_guard<std::mutex> g(orderMutex);
                order.push_back(id);
            }
            std::this_thread::sleep_for(20ms);
            lender.returnLent(slot);
        };
        std::thread a(waiter, 1);
        waitForWaiters(lender, 1);
        std::thread b(waiter, 2);
        waitForWaiters(lender, 2);
        std::this_thread::sleep_for(20ms);

        lender.giveBack(held);
        // Handed over: a newcomer finds nothing idle.
        std::size_t slot = 0;
        EXPECT_EQ(lender.tryIdle(slot), Got::Nothing) << (awake ? "awake" : "asleep");
        a.join();
        b.join();
        EXPECT_EQ(order, (std::vector<int>{1, 2})) << (awake ? "awake" : "asleep");
        const SlotLender::Snapshot s = lender.snapshot();
        EXPECT_EQ(s.lends, 2u);
        EXPECT_EQ(s.lendsAfterWait, 2u);
        EXPECT_EQ(s.returns, 2u);
        EXPECT_EQ(s.idle, 1u);
        EXPECT_EQ(s.waiting, 0u);
    }
}

TEST(SlotLender, AGivenUpReservationServesAWaiterThatMayGrow)
{
    SlotLender lender(1, 1);
    std::size_t reserved = 0;
    ASSERT_EQ(lender.tryGrow(reserved), Got::Empty);

    Got got = Got::Nothing;
    std::size_t slot = 9;
    std::thread t([&] {
        LendDeadline d(5000 * kMs);
        got = lender.await(slot, d);
    });
    waitForWaiters(lender, 1);
    lender.giveBackEmpty(reserved); // its connect failed
    t.join();
    EXPECT_EQ(got, Got::Empty);
    EXPECT_EQ(slot, 0u);

    // One that may not grow (past its deadline) is not woken for an empty slot.
    std::thread u([&] {
        LendDeadline d(300 * kMs);
        got = lender.await(slot, d, /*mayGrow=*/false);
    });
    waitForWaiters(lender, 1);
    lender.giveBackEmpty(0);
    u.join();
    EXPECT_EQ(got, Got::TimedOut);
    EXPECT_EQ(lender.stateOf(0), SlotLender::SlotState::Empty);
}

// Borrowers that park while another returns: every return must reach a sleeper.
TEST(SlotLender, NoWakeUpIsLostUnderRealThreads)
{
    for (int slots : {1, 3}) {
        // Sleepers only, then spinners at the head of the queue.
        for (SlotLender::Spin spin : {SlotLender::Spin{0, 0}, SlotLender::Spin{2, 100}}) {
        SlotLender lender(static_cast<std::size_t>(slots), static_cast<std::size_t>(slots), spin);
        fill(lender, static_cast<std::size_t>(slots));
        const int threads = 8;
        const int rounds = 3000;
        std::atomic<int> refused{0};
        std::atomic<long> lent{0};
        std::atomic<int> running{threads};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                for (int i = 0; i < rounds; ++i) {
                    std::size_t slot = 0;
                    if (borrow(lender, slot, LendDeadline::unlimited()) != Got::Idle) {
                        refused.fetch_add(1);
                        break;
                    }
                    lent.fetch_add(1, std::memory_order_relaxed);
                    if (random() % 8 == 0)
                        std::this_thread::yield();
                    lender.giveBack(slot);
                }
                running.fetch_sub(1);
            });
        }
        // A lost wake-up leaves borrowers asleep beside an idle slot with nothing
        // left to wake them: no lending at all for seconds, however loaded the
        // machine, where a slow one only makes each wait longer. The close frees
        // them, so that the fault fails the test instead of hanging it.
        bool stuck = false;
        long seen = -1;
        auto quietSince = Clock::now();
        while (running.load() > 0 && !stuck) {
            std::this_thread::sleep_for(10ms);
            const long now = lent.load(std::memory_order_relaxed);
            if (now != seen) {
                seen = now;
                quietSince = Clock::now();
            } else if (Clock::now() - quietSince > 5s) {
                stuck = true;
                ADD_FAILURE() << slots << " slots, " << spin.spinners << " spinners: no lending for 5 s, "
                              << lender.waiting() << " waiting, idle beside a sleeper: "
                              << lender.idleBesideSleeper();
                lender.close();
            }
        }
        if (stuck) {
            // One whose wake-up never came sleeps through the close as well.
            const auto joinBy = Clock::now() + 10s;
            while (running.load() > 0 && Clock::now() < joinBy)
                std::this_thread::sleep_for(10ms);
            if (running.load() > 0) {
                std::fprintf(stderr, "%d borrowers still asleep after the close\n", running.load());
                std::fflush(nullptr);
                std::_Exit(1);
            }
        }
        for (std::thread& t : pool)
            t.join();
        if (stuck)
            continue;
        EXPECT_EQ(refused.load(), 0) << slots << " slots, " << spin.spinners << " spinners";
        EXPECT_EQ(lender.snapshot().idle, static_cast<std::size_t>(slots));
        }
    }
}

TEST(SlotLender, TimeLimitsHoldWithSlack)
{
    SlotLender lender(1, 1);
    std::size_t held = 0;
    ASSERT_EQ(lender.tryGrow(held), Got::Empty);
    std::size_t slot = 0;

    struct Case {
        std::int64_t limitMs;
        std::int64_t atLeastMs;
    };
    for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{150, 140}, Case{400, 390}}) {
        LendDeadline d(c.limitMs * kMs);
        const auto start = Clock::now();
        EXPECT_EQ(lender.await(slot, d), Got::TimedOut);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, c.atLeastMs) << c.limitMs;
        EXPECT_LT(ms, c.atLeastMs + 1500) << c.limitMs;
        // Later passes of the same call keep its deadline: no second wait.
        const auto again = Clock::now();
        EXPECT_EQ(lender.await(slot, d, true, true), Got::TimedOut);
        EXPECT_LT(Clock::now() - again, 200ms);
    }
    EXPECT_EQ(lender.waiting(), 0u);

    // A waiter served before its limit gets the slot.
    std::thread giver([&] {
        std::this_thread::sleep_for(100ms);
        lender.giveBack(held);
    });
    LendDeadline d(3000 * kMs);
    EXPECT_EQ(lender.await(slot, d), Got::Idle);
    giver.join();
}

TEST(SlotLender, NoClockIsReadWhileASlotIsIdle)
{
    SlotLender lender(2, 2);
    fill(lender, 2);
    LendDeadline d(1000 * kMs);
    std::size_t slot = 0;
    ASSERT_EQ(lender.await(slot, d), Got::Idle); // found at the last look: no wait
    EXPECT_FALSE(d.started());
}

TEST(SlotLender, ALoweredMaximumLendsNothingPastItAndARaisedOneServesWaiters)
{
    SlotLender lender(8, 4);
    std::size_t slot = 0;
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_EQ(lender.tryGrow(slot), Got::Empty);
    lender.setMaximum(2);
    lender.giveBack(3);
    EXPECT_EQ(lender.stateOf(3), SlotLender::SlotState::Parked);
    lender.giveBack(0);
    // Slots 1 (within) and 2 (past the maximum) are held: two already, none more.
    EXPECT_EQ(lender.tryIdle(slot), Got::Nothing);
    LendDeadline now(0);
    EXPECT_EQ(lender.await(slot, now), Got::TimedOut);
    lender.giveBack(2);
    EXPECT_EQ(lender.stateOf(2), SlotLender::SlotState::Parked);
    ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(lender.tryIdle(slot), Got::Nothing);
    EXPECT_EQ(lender.tryGrow(slot), Got::Nothing);

    // Both within are held; a waiter gets a parked slot as soon as the maximum rises.
    Got got = Got::Nothing;
    std::size_t served = 0;
    std::thread t([&] {
        LendDeadline d(5000 * kMs);
        got = lender.await(served, d);
    });
    waitForWaiters(lender, 1);
    lender.setMaximum(8);
    t.join();
    EXPECT_EQ(got, Got::Idle);
    EXPECT_EQ(served, 2u);
    ASSERT_EQ(lender.tryIdle(slot), Got::Idle);
    EXPECT_EQ(slot, 3u);
    ASSERT_EQ(lender.tryGrow(slot), Got::Empty);
    EXPECT_EQ(slot, 4u);

    // Maintenance may still take a parked slot.
    lender.giveBack(4);
    lender.setMaximum(4);
    EXPECT_TRUE(lender.claimIdle(4));
    lender.giveBackEmpty(4);
    EXPECT_EQ(lender.stateOf(4), SlotLender::SlotState::Empty);
}

TEST(SlotLender, CloseReleasesEveryWaiterAndRefusesWhatComesAfter)
{
    SlotLender lender(2, 2);
    fill(lender, 2);
    std::size_t a = 0, b = 0;
    ASSERT_EQ(lender.tryIdle(a), Got::Idle);
    ASSERT_TRUE(lender.finishLend(a));
    ASSERT_EQ(lender.tryIdle(b), Got::Idle); // claimed, still being checked

    std::atomic<int> closedCount{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&, i] {
            std::size_t slot = 0;
            LendDeadline d = i % 2 ? LendDeadline::unlimited() : LendDeadline(60000 * kMs);
            if (lender.await(slot, d) == Got::Closed)
                closedCount.fetch_add(1);
        });
    waitForWaiters(lender, 4);
    const auto start = Clock::now();
    lender.close();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(closedCount.load(), 4);

    // The claim made before the close cannot be finished.
    EXPECT_FALSE(lender.finishLend(b));
    lender.giveBack(b);
    std::size_t slot = 0;
    EXPECT_EQ(lender.tryIdle(slot), Got::Closed);
    EXPECT_EQ(lender.tryGrow(slot), Got::Closed);
    LendDeadline d(1000 * kMs);
    EXPECT_EQ(lender.await(slot, d), Got::Closed);

    // One is still lent: the drain waits for it, and ends when it comes back.
    EXPECT_FALSE(lender.awaitNoneHeld(LendDeadline::nowNs() + 100 * kMs));
    std::thread returner([&] {
        std::this_thread::sleep_for(50ms);
        lender.returnLent(a);
    });
    EXPECT_TRUE(lender.awaitNoneHeld(LendDeadline::nowNs() + 5000 * kMs));
    returner.join();
    // Shutdown takes the idle slots through the same claim.
    EXPECT_TRUE(lender.claimIdle(0));
    EXPECT_TRUE(lender.claimIdle(1));
    EXPECT_EQ(lender.snapshot().lends, 1u);
}

// Maintenance and a filler take idle and empty slots while borrowers borrow: no
// slot ever has two owners.
TEST(SlotLender, MaintenanceClaimsNeverRaceABorrower)
{
    const std::size_t kSlots = 8;
    SlotLender lender(kSlots, kSlots);
    fill(lender, kSlots);
    std::vector<std::atomic<int>> owner(kSlots);
    std::atomic<int> doubles{0};
    std::atomic<bool> stop{false};
    auto own = [&](std::size_t s, int me) {
        if (owner[s].exchange(me) != 0)
            doubles.fetch_add(1);
    };
    auto disown = [&](std::size_t s) { owner[s].store(0); };

    std::vector<std::thread> threads;
    for (int t = 1; t <= 6; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                std::size_t s = 0;
                if (borrow(lender, s, LendDeadline(20 * kMs)) == Got::TimedOut)
                    continue;
                own(s, t);
                disown(s);
                lender.giveBack(s);
            }
        });
    threads.emplace_back([&] { // maintenance: trims idle slots
        std::mt19937 random(1);
        while (!stop.load()) {
            const std::size_t s = random() % kSlots;
            if (!lender.claimIdle(s))
                continue;
            own(s, 100);
            disown(s);
            if (random() % 2)
                lender.giveBackEmpty(s);
            else
                lender.giveBack(s);
        }
    });
    threads.emplace_back([&] { // a resize filling empty slots
        std::mt19937 random(2);
        while (!stop.load()) {
            const std::size_t s = random() % kSlots;
            if (!lender.claimEmpty(s))
                continue;
            own(s, 200);
            disown(s);
            lender.giveBack(s);
        }
    });
    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(doubles.load(), 0);
    const SlotLender::Snapshot s = lender.snapshot();
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.idle + s.empty, kSlots);
}

// Everything at once, at random, for a bounded time: borrows with every kind of
// limit, returns full and empty, maintenance claims, a maximum moving across word
// boundaries, and a close at the end. No slot has two owners, nothing is lent at
// or past the maximum when no resize is under way, every borrower comes out, and
// the counts add up.
TEST(SlotLender, RandomizedStressKeepsEverySlotWithOneOwner)
{
    const std::size_t kCapacity = 140;
    SlotLender lender(kCapacity, 70, SlotLender::Spin{2, 200});
    std::vector<std::atomic<int>> owner(kCapacity);
    std::atomic<int> doubles{0}, pastMaximum{0};
    std::atomic<long> finished{0}, returned{0};
    std::atomic<bool> stop{false};
    // Odd while the maximum changes: a borrow that overlapped no change must lie below it.
    std::atomic<unsigned> epoch{0};
    std::atomic<std::size_t> maxNow{70};
    auto resize = [&](std::size_t m) {
        epoch.fetch_add(1);
        lender.setMaximum(m);
        maxNow.store(m);
        epoch.fetch_add(1);
    };

    auto holder = [&](int me) {
        std::mt19937 random(static_cast<unsigned>(me));
        while (!stop.load()) {
            std::size_t s = 0;
            LendDeadline d = random() % 4 == 0   ? LendDeadline(0)
                             : random() % 3 == 0 ? LendDeadline::unlimited()
                                                 : LendDeadline(static_cast<std::int64_t>(random() % 20) * kMs);
            const unsigned before = epoch.load();
            int path = 0;
            Got got = lender.tryIdle(s, random() % 3 == 0 ? random() % kCapacity : 0);
            if (got == Got::Nothing) {
                path = 1;
                got = lender.tryGrow(s);
            }
            if (got == Got::Nothing) {
                path = 2;
                got = lender.await(s, d, random() % 4 != 0);
            }
            if (got == Got::TimedOut || got == Got::Nothing)
                continue;
            if (got == Got::Closed)
                return;
            if (owner[s].exchange(me) != 0)
                doubles.fetch_add(1);
            // The maximum first, then the epoch: a change that began after the
            // claim moves the epoch, so an unmoved one means this maximum held.
            const std::size_t maximum = maxNow.load();
            if (before % 2 == 0 && epoch.load() == before && s >= maximum) {
                pastMaximum.fetch_add(1);
                ADD_FAILURE() << "by path " << path << ": slot " << s << " at maximum " << maximum;
            }
            const bool lent = lender.finishLend(s, false);
            if (lent)
                finished.fetch_add(1);
            if (random() % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            owner[s].store(0);
            if (got == Got::Empty && random() % 3 == 0) {
                if (lent) {
                    returned.fetch_add(1);
                    lender.returnLentEmpty(s);
                } else
                    lender.giveBackEmpty(s);
            } else if (lent) {
                returned.fetch_add(1);
                lender.returnLent(s);
            } else
                lender.giveBack(s);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t <= 12; ++t)
        threads.emplace_back(holder, t);
    std::atomic<bool> stopMaintenance{false};
    std::thread maintenance([&] {
        std::mt19937 random(99);
        while (!stopMaintenance.load()) {
            const std::size_t s = random() % kCapacity;
            if (lender.claimIdle(s)) {
                if (owner[s].exchange(1000) != 0)
                    doubles.fetch_add(1);
                owner[s].store(0);
                random() % 2 ? lender.giveBackEmpty(s) : lender.giveBack(s);
            }
            if (random() % 64 == 0)
                resize(random() % (kCapacity + 1));
            std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(3s);
    stopMaintenance.store(true);
    maintenance.join();
    resize(kCapacity);
    lender.close();
    stop.store(true);
    const auto joinBy = Clock::now() + 10s;
    for (std::thread& t : threads)
        t.join();
    EXPECT_LT(Clock::now(), joinBy);
    EXPECT_EQ(doubles.load(), 0);
    EXPECT_EQ(pastMaximum.load(), 0);
    EXPECT_TRUE(lender.awaitNoneHeld(LendDeadline::nowNs() + 1000 * kMs));
    const SlotLender::Snapshot s = lender.snapshot();
    EXPECT_EQ(s.lends, static_cast<std::uint64_t>(finished.load()));
    EXPECT_EQ(s.returns, static_cast<std::uint64_t>(returned.load()));
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.idle + s.empty + s.parked, kCapacity);
    EXPECT_GT(finished.load(), 1000);
}

} // namespace
