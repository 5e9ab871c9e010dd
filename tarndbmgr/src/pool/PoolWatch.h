#ifndef TARNDBMGR_POOL_POOLWATCH_H
#define TARNDBMGR_POOL_POOLWATCH_H

// What a pool keeps beside its slot table for its statistics and its guards.
// Guarded by the pool's mutex, except where a member says otherwise.

#include "../common/DBPoolTrace.h"
#include "PoolGuards.h"
#include "PoolStatsRecorder.h"
#include "SlotTable.h"

#include <tarndbmgr/TarnPoolGuards.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

// What one borrow notes when a slot is reserved for it, for its statistics and
// the checks its handle needs; kept by the borrower.
// The bookkeeping of every borrow and return is a few instructions; a call to it
// would cost more than it does.
#if defined(__GNUC__) || defined(__clang__)
#  define TARN_POOL_INLINE inline __attribute__((always_inline))
#else
#  define TARN_POOL_INLINE inline
#endif

struct LendingNote {
    SlotWatch* watch = nullptr; // the reserved slot's record
    LendCheck check = LendCheck::Alive;
    bool waited = false;        // it waited for a return
    bool talked = false;        // it connected, validated or sent "USE"
    bool closedAlready = false; // its connection was closed at its return or a tick
    int validateTimeoutMs = 0;
    std::int64_t startNs = 0;   // when it first waited or talked

    // Its wait is measured from the first of these; what came before is bookkeeping.
    void waits()
    {
        begins();
        waited = true;
    }
    void talks()
    {
        begins();
        talked = true;
    }

private:
    void begins()
    {
        if (!waited && !talked)
            startNs = statsClockNs();
    }
};

struct PoolWatch {
    // What every lending and return reads comes first, on one cache line.
    // One per slot of the table, at the same index; grows with the table. Each
    // record stays where it is, so that a borrower may keep a reference to its
    // slot's record without the lock while the table grows.
    std::vector<std::unique_ptr<SlotWatch>> slots;
    // A guard is on; one has ever been, so that records may carry their marks.
    bool guarded = false;
    bool everGuarded = false;
    // The owner gave the pool its guards: set-up leaves them as they are.
    bool guardsGiven = false;
    PoolStatsRecorder stats;
    // Every connect of the pool's data source, from whichever thread connects.
    AtomicDurations connectTimes;
    TarnPoolGuards guards;
    // guards.leakSeconds, for the worker, which reads it without the mutex to
    // decide whether to wake up for a scan.
    std::atomic<int> leakSeconds{0};
    // guards.statementTimeoutMs and validateTimeoutMs, for borrowers and returners,
    // which read them without the mutex.
    std::atomic<int> statementTimeoutMs{0};
    std::atomic<int> validateTimeoutMs{TarnPoolGuards::kDefaultValidateTimeoutMs};
    // Draws each connection's share of the maximum lifetime.
    std::minstd_rand random{std::random_device{}()};

    TARN_POOL_INLINE SlotWatch& slot(std::size_t i) { return i < slots.size() ? *slots[i] : grow(i); }
    SlotWatch& grow(std::size_t i)
    {
        while (slots.size() <= i)
            slots.push_back(std::make_unique<SlotWatch>());
        return *slots[i];
    }
    // Gives every slot of the table its record, a new one for each.
    template <class Table>
    void resetSlots(Table& table)
    {
        for (const std::unique_ptr<SlotWatch>& watch : slots)
            foldLentTimes(*watch);
        slots.clear();
        attachSlots(table);
    }
    // Gives slots of the table that have none their records, after the table grew.
    template <class Table>
    void attachSlots(Table& table)
    {
        // Slots that have theirs are left alone: borrowers read them without the lock.
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].m_pSlotWatch == nullptr)
                table[i].m_pSlotWatch = &slot(i);
    }
    // Any guard on: lending and return take the stamps the guards need.
    bool stamps() const { return guarded; }
    // A slot has just been claimed for a borrower, which holds it: notes what the
    // statistics need of the lending. lentBefore: the slot's lendings counted so
    // far. Without m_Mutex: only the holder writes these fields of the record.
    static constexpr std::int64_t kSlotSampleSpacingNs = 100000;
    static TARN_POOL_INLINE void sampleLending(SlotWatch& watch, std::uint64_t lentBefore)
    {
        // lentAtNs is 0 here, or set by a sampling of this same lending: every
        // return and every reservation given up clears it.
        if (lentBefore < watch.sampleAtLending)
            return;
        const std::int64_t now = statsClockNs();
        // As PoolStatsRecorder::lendingTimed, per slot: under about one sample per
        // kSlotSampleSpacingNs for each slot. A full record of kept times takes the
        // pool's lock, so the spacing keeps that lock quiet while every slot lends.
        const std::int64_t since = std::max<std::int64_t>(now - watch.lastSampleNs, 1);
        const std::int64_t every = static_cast<std::int64_t>(watch.sampleEvery) * kSlotSampleSpacingNs / since;
        watch.sampleEvery = static_cast<int>(
            std::min<std::int64_t>(std::max<std::int64_t>(every, 1), PoolStatsRecorder::kMaxSampleEvery));
        watch.sampleAtLending = lentBefore + static_cast<std::uint64_t>(watch.sampleEvery);
        watch.lastSampleNs = now;
        watch.lentAtNs = now;
    }
    // A return without m_Mutex, by the slot's holder: whether the record has room
    // for the time lent of its lending, if it was timed. Without room the return
    // takes the lock, and accountReturn empties the record.
    static TARN_POOL_INLINE bool roomForLentTime(const SlotWatch& watch)
    {
        return watch.lentAtNs == 0 ||
               watch.keptLentTimes.load(std::memory_order_relaxed) < SlotWatch::kKeptLentTimes;
    }
    // Then, after the return is counted and before the slot is given back: the
    // time goes into the record. A snapshot that sees it sees the return counted.
    static TARN_POOL_INLINE void keepLentTime(SlotWatch& watch)
    {
        if (watch.lentAtNs == 0)
            return;
        const int kept = watch.keptLentTimes.load(std::memory_order_relaxed);
        watch.lentTimesNs[kept].store(static_cast<std::uint64_t>(statsClockNs() - watch.lentAtNs),
                                      std::memory_order_relaxed);
        watch.keptLentTimes.store(kept + 1, std::memory_order_release);
        watch.lentAtNs = 0;
    }
    // With m_Mutex held, by the slot's holder (or with no holder left): the
    // record's kept times go to the statistics.
    void foldLentTimes(SlotWatch& watch)
    {
        const int kept = watch.keptLentTimes.load(std::memory_order_relaxed);
        for (int i = 0; i < kept; ++i)
            stats.heldFor(watch.lentTimesNs[i].load(std::memory_order_relaxed));
        watch.keptLentTimes.store(0, std::memory_order_relaxed);
    }
    // With m_Mutex held, before the lender's counts are read: the times every
    // record keeps, added to a snapshot's copy.
    void addKeptLentTimes(PoolStatsRecorder::Copy& copy) const
    {
        for (const std::unique_ptr<SlotWatch>& watch : slots) {
            const int kept = watch->keptLentTimes.load(std::memory_order_acquire);
            for (int i = 0; i < kept; ++i)
                copy.locked.lentTime.record(watch->lentTimesNs[i].load(std::memory_order_relaxed));
        }
    }

    // With m_Mutex held, after sampleLending: what the guards need, and what must
    // be checked before the handle is lent.
    TARN_POOL_INLINE void beginLending(SlotWatch& watch, LendingNote& note)
    {
        note.watch = &watch;
        if (everGuarded) {
            note.closedAlready = watch.expired;
            note.check = watch.expired ? LendCheck::Replace : LendCheck::Alive;
            if (guarded)
                guardLending(watch, note);
        }
    }
    void guardLending(SlotWatch& watch, LendingNote& note)
    {
        const std::int64_t now = guardClockNs();
        note.check = lendCheck(watch, guards, now);
        note.validateTimeoutMs = guards.validateTimeoutMs;
        if (guards.leakSeconds > 0) {
            watch.heldSinceNs = now;
            watch.borrower = currentThreadId();
            watch.leakReported = false;
        }
    }

    // Counts the return of a slot's handle trans and applies the guards to it: a
    // return inside a transaction (every return is counted by the lender), the time
    // it was lent, when it fell idle, the line of a handle reported as a leak (pool
    // names it), and a connection past its lifetime, taken out of the handle for the
    // caller to let go after the lock. With m_Mutex held.
    TARN_POOL_INLINE void accountReturn(SlotWatch& watch, TarnTransaction* trans, bool inTransaction,
                                        SAPooledConnection& closing, const std::string& pool)
    {
        if (inTransaction)
            stats.returned(true);
        if (watch.lentAtNs != 0) {
            stats.heldFor(static_cast<std::uint64_t>(statsClockNs() - watch.lentAtNs));
            watch.lentAtNs = 0;
        }
        foldLentTimes(watch);
        if (guarded)
            guardReturn(watch, trans, closing, pool);
    }
    void guardReturn(SlotWatch& watch, TarnTransaction* trans, SAPooledConnection& closing, const std::string& pool)
    {
        const std::int64_t now = guardClockNs();
        if (watch.leakReported)
            DBPOOL_TRACE(2, "TarnDBConnPoolImpl::releaseTransaction pool %s: TarnTransaction %p came back after %.1f s, past the leak limit",
                         pool.c_str(), static_cast<const void*>(trans),
                         static_cast<double>(now - watch.heldSinceNs) * 1e-9);
        watch.leakReported = false;
        watch.heldSinceNs = 0;
        watch.idleSinceNs = now;
        if (trans != nullptr && !watch.expired && outlived(watch, guards.maxLifetimeSeconds, now)) {
            closing = takeConnection(*trans);
            watch.expired = true;
            stats.closed(CloseReason::Expired);
        }
    }

    void setGuards(const TarnPoolGuards& g)
    {
        guards = g;
        if (guards.validateTimeoutMs <= 0)
            guards.validateTimeoutMs = TarnPoolGuards::kDefaultValidateTimeoutMs;
        if (guards.statementTimeoutMs < 0)
            guards.statementTimeoutMs = 0;
        leakSeconds.store(guards.leakSeconds > 0 ? guards.leakSeconds : 0, std::memory_order_relaxed);
        statementTimeoutMs.store(guards.statementTimeoutMs, std::memory_order_relaxed);
        validateTimeoutMs.store(guards.validateTimeoutMs, std::memory_order_relaxed);
        guarded = guards.leakSeconds > 0 || guards.maxLifetimeSeconds > 0 || guards.validateIdleMs > 0;
        everGuarded = everGuarded || guarded;
    }
};

#endif
