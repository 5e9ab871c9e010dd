#ifndef TARNDBMGR_POOL_POOLWATCH_H
#define TARNDBMGR_POOL_POOLWATCH_H

// What a pool keeps beside its slot table for its statistics and its guards.
// Guarded by the pool's mutex, except where a member says otherwise.

#include "PoolGuards.h"
#include "PoolStatsRecorder.h"

#include <tarndbmgr/TarnPoolGuards.h>

#include <atomic>
#include <deque>
#include <random>

struct PoolWatch {
    PoolStatsRecorder stats;
    // One per slot of the table, at the same index; grows with the table. A deque,
    // so that a borrower may keep a reference to its slot's record without the
    // lock while the table grows.
    std::deque<SlotWatch> slots;
    TarnPoolGuards guards;
    // The owner gave the pool its guards: set-up leaves them as they are.
    bool guardsGiven = false;
    // guards.leakSeconds, for the worker, which reads it without the mutex to
    // decide whether to wake up for a scan.
    std::atomic<int> leakSeconds{0};
    // Draws each connection's share of the maximum lifetime.
    std::minstd_rand random{std::random_device{}()};

    SlotWatch& slot(std::size_t i)
    {
        // Emplaced one by one: a record holds an atomic and cannot be moved.
        while (i >= slots.size())
            slots.emplace_back();
        return slots[i];
    }
    // Handles lent at once and not back yet: borrows not folded into the counts.
    std::uint64_t quickInFlight() const
    {
        std::uint64_t n = 0;
        for (const SlotWatch& w : slots)
            n += w.lentAtOnce.load(std::memory_order_relaxed) ? 1 : 0;
        return n;
    }
    // Counts slot i's borrow if it was lent at once and not counted yet.
    void foldQuickBorrow(SlotWatch& w)
    {
        if (w.lentAtOnce.load(std::memory_order_relaxed)) {
            w.lentAtOnce.store(false, std::memory_order_relaxed);
            stats.quickBorrowFolded();
        }
    }
    // Any guard that needs the stamps of the return and lending.
    bool stamps() const
    {
        return guards.leakSeconds > 0 || guards.maxLifetimeSeconds > 0 || guards.validateIdleMs > 0;
    }
    void setGuards(const TarnPoolGuards& g)
    {
        guards = g;
        if (guards.validateTimeoutMs <= 0)
            guards.validateTimeoutMs = TarnPoolGuards::kDefaultValidateTimeoutMs;
        leakSeconds.store(guards.leakSeconds > 0 ? guards.leakSeconds : 0, std::memory_order_relaxed);
    }
};

#endif
