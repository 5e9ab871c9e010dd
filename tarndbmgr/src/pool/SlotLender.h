#ifndef TARNDBMGR_POOL_SLOTLENDER_H
#define TARNDBMGR_POOL_SLOTLENDER_H

// Lending numbered slots to threads, knowing nothing of what a slot holds.
//
// A slot is empty (nothing in it), idle (something to lend), held (claimed by one
// owner: lent, being checked or filled, or taken by maintenance) or parked (idle,
// but at or past a lowered maximum, so not lent). Idle and empty slots are bits in
// atomic words, one word each per 64 slots, and a claim is an atomic test-and-clear
// of the lowest set bit: whoever clears the bit owns the slot, so borrowers,
// maintenance and shutdown can never take the same slot. While something is idle a
// borrow and a return touch no lock and make no system call.
//
// When nothing is idle a borrower joins a queue, oldest first, under the one mutex
// of the slow path. A return that finds the longest waiter awake hands its slot
// straight to it, so a newcomer cannot take it in front of it. One that finds it
// asleep leaves the slot idle and wakes it, once (a slot handed to a thread that
// is not running would lie unused until the thread is scheduled), unless it has
// waited past a bound (kStarvingNs): then the slot is handed to it and it is
// woken, so running borrowers cannot pass it for ever. One that finds that
// wake-up still on its way leaves the slot idle without taking the mutex (see
// m_HeadWoken): under contention nearly every return finds that, and taking the
// mutex only to set a bit was where contended lending spent most of its time.
// The first waiters spin briefly, then sleep on a word of their own (a futex on
// Linux); an awake waiter takes idle slots itself and passes a wake-up on. A
// return and a borrower about to sleep cannot miss each other: the borrower
// announces itself in m_Waiting before it looks at the idle bits, and looks a
// last time under the mutex before it sleeps; the returner looks at m_Waiting
// after it set its bit (sequentially consistent) and, seeing a waiter with no
// wake-up on its way, takes the mutex.
//
// Counters are per slot, written by the slot's owner on lines it writes anyway,
// and summed by snapshot().
//
// With thread affinity (setAffinity), a thread first takes back the slot it gave
// back last. A return with nobody waiting then keeps the slot idle on the slot's
// own line (its kept word) instead of in the idle bits, and a mark in the group's
// kept bits tells other borrowers to look there; a thread that takes its own slot
// back clears only its kept word and leaves the mark, so a thread that keeps its
// own slot writes no line another thread writes. The mark may outlive the slot's
// kept state (a borrower that finds it so clears it and looks once more), never
// the reverse: a returner sets its kept word, then looks at the mark and sets it
// if it is gone, then looks for waiters and a changed gate, and takes the slot
// back to the common way when it sees either. Anything that must see every idle
// slot (the queue's last look, a change of the maximum, close) first turns kept
// slots into plain idle ones. A thread's hint names its lender by a number no
// other lender gets and its slot by the slot's era (raised whenever the slot is
// emptied), so it never leads to another pool or to a connection made after a trim.

#include "../common/BitOps.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>

#if defined(__GNUC__) || defined(__clang__)
#  define TARN_LENDER_INLINE inline __attribute__((always_inline))
#  define TARN_LENDER_UNLIKELY(x) __builtin_expect(!!(x), 0)
#  define TARN_LENDER_LIKELY(x) __builtin_expect(!!(x), 1)
// In the initial TLS block, without a guard or a call: read at every borrow.
#  define TARN_LENDER_TLS __attribute__((tls_model("initial-exec"))) __thread
#else
#  define TARN_LENDER_INLINE inline
#  define TARN_LENDER_UNLIKELY(x) (x)
#  define TARN_LENDER_LIKELY(x) (x)
#  define TARN_LENDER_TLS __declspec(thread)
#endif

// The slot the calling thread gave back last, for thread affinity: a hint, checked
// against the lender's number and the slot's era before it is used.
struct LenderHint {
    std::uint64_t lender; // 0: none
    std::size_t slot;
    std::uint32_t era;
};
extern TARN_LENDER_TLS LenderHint t_LenderHint;

// A borrower's time limit, relative to its call, that reads the clock only when the
// borrower has to wait: the first wait fixes the deadline, later ones keep it.
class LendDeadline {
public:
    // No limit at all.
    static LendDeadline unlimited() { return LendDeadline(); }
    // limitNs from now; zero or negative: no waiting.
    explicit LendDeadline(std::int64_t limitNs) : m_LimitNs(limitNs), m_Unlimited(false) {}

    bool isUnlimited() const { return m_Unlimited; }
    // No wait is allowed at all (zero or negative limit).
    bool noWait() const { return !m_Unlimited && m_LimitNs <= 0; }
    // The deadline on the monotonic clock (steady_clock, in ns); fixed at the first call.
    std::int64_t atNs();
    // The deadline is fixed and behind us (false while no wait fixed it).
    bool passed();
    bool started() const { return m_Started; }

    static std::int64_t nowNs();

private:
    LendDeadline() : m_LimitNs(0), m_Unlimited(true) {}
    std::int64_t m_LimitNs;
    std::int64_t m_AtNs = 0;
    bool m_Unlimited;
    bool m_Started = false;
};

class SlotLender {
public:
    // What a borrow got.
    enum class Got : std::uint8_t {
        Nothing,  // nothing idle (tryIdle), nothing to grow into (tryGrow)
        Idle,     // an idle slot, now held: check it, then finishLend or giveBack
        Empty,    // an empty slot, now held: fill it, then finishLend or giveBackEmpty
        TimedOut, // await's limit passed
        Closed    // close() has begun
    };
    enum class SlotState : std::uint8_t { Empty, Idle, Held, Parked };

    struct Snapshot {
        std::size_t maximum = 0;
        std::size_t idle = 0;
        std::size_t empty = 0;   // within the maximum
        std::size_t held = 0;    // lent, being checked or filled, or claimed
        std::size_t parked = 0;
        std::size_t waiting = 0; // borrowers in the slow path, queued ones included
        std::size_t peakHeld = 0; // the most held at once so far
        // When the head of the queue joined it (steady_clock, ns); 0 when none waits.
        std::int64_t oldestQueuedAtNs = 0;
        // Per slot, read so that lends - returns is 0 or 1 and a slot with a lending
        // not given back counts as held: lends - returns never exceeds held.
        std::uint64_t lends = 0;
        std::uint64_t lendsAfterWait = 0;
        std::uint64_t returns = 0;
    };

    // How waiters wait: the first `spinners` of the queue spin up to `iterations`
    // pauses for a hand-over before they sleep, and a waiter that moves up into
    // their number is woken to spin, so that a hand-over under contention seldom
    // needs a wake-up on its way. No spinners: every waiter sleeps at once.
    struct Spin {
        int spinners;
        int iterations;
    };

    // capacity: the most slots there will ever be (the maximum may rise up to it);
    // every slot starts empty.
    explicit SlotLender(std::size_t capacity, std::size_t maximum = 0, Spin spin = Spin{0, 0});
    ~SlotLender();

    // --- borrowing
    // The lowest idle slot at or after `from`, below the maximum.
    TARN_LENDER_INLINE Got tryIdle(std::size_t& slot, std::size_t from = 0);
    // The lowest empty slot below the maximum, while fewer than the maximum are held.
    Got tryGrow(std::size_t& slot);
    // The slow path: looks again (idle, then growth if mayGrow) and otherwise waits
    // at the tail of the queue (at its head with atHead, for a borrower that was
    // served and found nothing usable) until a slot is handed over, the deadline
    // passes or close() begins. A handed slot is Idle or Empty as it was given.
    Got await(std::size_t& slot, LendDeadline& deadline, bool mayGrow = true, bool atHead = false);
    // The borrower of a held slot is about to hand it out: false when close() has
    // begun, and the borrower must give the slot back instead. Counts the lending.
    TARN_LENDER_INLINE bool finishLend(std::size_t slot, bool waited = false);

    // --- giving back (by the slot's owner)
    // The slot holds something lendable: to the longest waiter, else idle.
    TARN_LENDER_INLINE void giveBack(std::size_t slot);
    // The slot holds nothing (any more): to the longest waiter that may grow, else empty.
    void giveBackEmpty(std::size_t slot);
    // As giveBack and giveBackEmpty, counting a return of a lending.
    TARN_LENDER_INLINE void returnLent(std::size_t slot);
    // returnLent's count alone, for an owner that notes something of the return
    // after it is counted and before giveBack.
    TARN_LENDER_INLINE void countReturn(std::size_t slot);
    void returnLentEmpty(std::size_t slot);

    // --- maintenance, resize, shutdown
    // Takes an idle (or parked) slot out of lending: true when the caller now holds it.
    bool claimIdle(std::size_t slot);
    // Takes an empty slot, to fill it: true when the caller now holds it.
    bool claimEmpty(std::size_t slot);
    // The maximum may rise up to capacity and fall to 0; slots at or past it are not
    // lent (idle ones are parked, held ones stay with their owners) and growth waits
    // until fewer than the maximum are held. Waiters are served at once when it rises.
    void setMaximum(std::size_t maximum);
    std::size_t maximum() const { return static_cast<std::size_t>(m_Gate.load(std::memory_order_relaxed) >> kMaxShift); }
    std::size_t capacity() const { return m_Capacity; }

    // Thread affinity: a borrow first tries the slot its thread gave back last,
    // when that slot is idle and below the maximum; otherwise the lowest idle slot.
    // Turned off, slots kept for threads become plainly idle.
    void setAffinity(bool on);
    bool affinity() const { return (m_Gate.load(std::memory_order_relaxed) & kAffinityBit) != 0; }

    // Every waiter and every later borrow gets Closed; a borrower that claimed before
    // is refused at finishLend. Returns still work.
    void close();
    bool closed() const { return (m_Gate.load(std::memory_order_acquire) & kClosedBit) != 0; }
    // After close(): waits until no slot is held (true) or deadlineNs passes (false).
    bool awaitNoneHeld(std::int64_t deadlineNs);

    SlotState stateOf(std::size_t slot) const;
    // Without the lock: the slot is neither idle nor empty (held, or parked).
    TARN_LENDER_INLINE bool isHeld(std::size_t slot) const;
    // The slot is lent (finishLend) and not returned yet, as its owner sees it: read
    // from the slot's own line, not from the idle bits every borrower writes.
    TARN_LENDER_INLINE bool isLent(std::size_t slot) const;
    // The slot's lendings so far, as its owner counted them: read from the slot's
    // own line.
    TARN_LENDER_INLINE std::uint64_t lendings(std::size_t slot) const
    {
        return groupOf(slot).counters[slot % 64].lends.load(std::memory_order_relaxed);
    }
    // Slots held now, parked ones not included.
    std::size_t heldCount() const;
    // A slot is idle while the longest waiter sleeps with no wake-up on its way: what
    // must never last.
    bool idleBesideSleeper() const;
    // For the tests, from the queue's own record: whether a slot that a queued
    // waiter may take (idle, or empty with room for one that may grow) lies there
    // while every waiter that could take it sleeps (Asleep, or AsleepByEmpty when
    // only an empty slot lies there, which every give-back hands over under the
    // mutex, so that no window of a return can explain it), or while the only
    // ones that could are woken and not yet running (Woken). Takes the mutex.
    enum class Neglect : std::uint8_t { None, Woken, Asleep, AsleepByEmpty };
    Neglect neglect() const;
    // For the tests, in one look under the mutex: when the longest waiter joined
    // the queue (0: nobody waits), whether it sleeps, and the returns counted so far.
    struct HeadLook {
        std::int64_t queuedAtNs = 0;
        bool asleep = false;
        std::uint64_t returns = 0;
    };
    HeadLook lookAtHead() const;

    // A pointer of the caller's own for each slot, set before the slot is first
    // within a maximum, read without the lock by whoever holds the slot.
    // reserveSlots makes room for slots below upTo without lending them.
    void reserveSlots(std::size_t upTo);
    void setTag(std::size_t slot, void* tag);
    TARN_LENDER_INLINE void* tag(std::size_t slot) const
    {
        return groupOf(slot).counters[slot % 64].tag.load(std::memory_order_acquire);
    }
    Snapshot snapshot() const;
    // The most held at once since the previous call (or the start) and held now;
    // the next window starts from those held now.
    std::size_t takeRecentPeak();
    // The current window's peak so far.
    std::size_t recentPeak() const;
    std::size_t waiting() const { return m_Waiting.load(std::memory_order_relaxed); }

    SlotLender(const SlotLender&) = delete;
    SlotLender& operator=(const SlotLender&) = delete;

private:
    struct Waiter;
    struct WakeList;

    // Per slot, on a line of its own: what its owner writes when it lends and takes back.
    struct alignas(64) SlotCounters {
        std::atomic<std::uint64_t> lends{0};
        std::atomic<std::uint64_t> lendsAfterWait{0};
        std::atomic<std::uint64_t> returns{0};
        std::atomic<void*> tag{nullptr};
        // 1 while the slot is idle and kept for the thread that gave it back
        // (affinity); whoever exchanges it to 0 holds the slot.
        std::atomic<std::uint32_t> kept{0};
        // Raised by the holder each time the slot is given back empty.
        std::atomic<std::uint32_t> era{0};
    };
    struct Group {
        alignas(64) std::atomic<std::uint64_t> idle{0};
        alignas(64) std::atomic<std::uint64_t> empty{~std::uint64_t(0)};
        // Slots that may be kept for a thread (a superset: see the top), on the
        // line of the empty bits, which lending reads and seldom writes.
        std::atomic<std::uint64_t> kept{0};
        // Guarded by m_Mutex: idle slots at or past the maximum, and held slots past
        // it that count against growth until they come back.
        alignas(64) std::uint64_t parked = 0;
        std::uint64_t heldBeyond = 0;
        SlotCounters counters[64];
    };

    // The gate: the maximum, whether slots past it are held, and the close, in one
    // word that every borrow reads once.
    static constexpr std::uint64_t kClosedBit = 1;
    static constexpr std::uint64_t kBeyondBit = 2;
    static constexpr std::uint64_t kAffinityBit = 4;
    static constexpr int kMaxShift = 32;

    static TARN_LENDER_INLINE bool testAndClear(std::atomic<std::uint64_t>& word, unsigned bit)
    {
        const std::uint64_t mask = std::uint64_t(1) << bit;
        return (word.fetch_and(~mask, std::memory_order_seq_cst) & mask) != 0;
    }
    static TARN_LENDER_INLINE std::uint64_t below(std::size_t group, std::size_t limit)
    {
        const std::size_t base = group * 64;
        if (limit >= base + 64)
            return ~std::uint64_t(0);
        return limit <= base ? 0 : (std::uint64_t(1) << (limit - base)) - 1;
    }
    static TARN_LENDER_INLINE unsigned lowestBit(std::uint64_t v) { return TarnBits::lowest(v); }
    TARN_LENDER_INLINE void notePeak(std::size_t max)
    {
        std::size_t held = 0;
        for (std::size_t g = 0; g * 64 < max; ++g) {
            const Group& grp = *group(g);
            held += static_cast<std::size_t>(TarnBits::count(
                below(g, max) & ~(grp.idle.load(std::memory_order_relaxed) | grp.empty.load(std::memory_order_relaxed))));
        }
        std::size_t peak = m_Peak.load(std::memory_order_relaxed);
        while (held > peak && !m_Peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
        }
        std::size_t recent = m_RecentPeak.load(std::memory_order_relaxed);
        while (held > recent && !m_RecentPeak.compare_exchange_weak(recent, held, std::memory_order_relaxed)) {
        }
    }
    // The same with affinity, where kept slots are not in the idle bits: a lower
    // bound, since a mark may be older than its slot's kept state. slot: the one
    // just claimed.
    TARN_LENDER_INLINE void notePeakKept(std::size_t max, std::size_t slot)
    {
        std::size_t held = 0;
        bool claimedMarked = false;
        for (std::size_t g = 0; g * 64 < max; ++g) {
            const Group& grp = *group(g);
            const std::uint64_t marks = grp.kept.load(std::memory_order_relaxed);
            if (g == slot / 64)
                claimedMarked = ((marks >> (slot % 64)) & 1) != 0;
            held += static_cast<std::size_t>(TarnBits::count(
                below(g, max) & ~(grp.idle.load(std::memory_order_relaxed) |
                                  grp.empty.load(std::memory_order_relaxed) | marks)));
        }
        held += claimedMarked ? 1 : 0;
        std::size_t peak = m_Peak.load(std::memory_order_relaxed);
        while (held > peak && !m_Peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
        }
    }
    TARN_LENDER_INLINE Group* group(std::size_t g) const
    {
        return g == 0 ? &m_First : m_Groups[g].load(std::memory_order_acquire);
    }
    Group& groupOf(std::size_t slot) const { return *group(slot / 64); }
    // The group of any slot number a caller may pass: null past the capacity or
    // before the group was made.
    TARN_LENDER_INLINE const Group* groupIfAny(std::size_t slot) const
    {
        return slot < m_Capacity ? group(slot / 64) : nullptr;
    }

    // Affinity, inline: the borrow, the thread's own slot, a kept slot of another
    // thread, the return.
    TARN_LENDER_INLINE Got tryIdleForThread(std::size_t& slot, std::size_t from, std::uint64_t gate);
    TARN_LENDER_INLINE bool tryOwn(std::size_t& slot, std::size_t max);
    TARN_LENDER_INLINE bool takeKept(Group& grp, unsigned b);
    TARN_LENDER_INLINE void giveBackOther(std::size_t slot, std::uint64_t gate);
    TARN_LENDER_INLINE bool keepForThread(std::size_t slot, std::uint64_t gate);
    TARN_LENDER_INLINE void markIdle(std::size_t slot, std::uint64_t gate);
    // Slots of the group kept for a thread now.
    std::uint64_t keptIn(const Group& grp) const;
    // With the lock: kept slots become idle (parked past the maximum, with
    // parkPastMax), for a look that must see every idle slot.
    void settleKeptLocked(bool parkPastMax);

    // Slow paths, in SlotLender.cpp.
    Got claimedPastGate(std::size_t slot, bool idle);
    void giveBackSlow(std::size_t slot, bool idle);
    void serveRace(std::size_t slot);
    void offerLocked(std::size_t slot, bool idle, WakeList& wake);
    void serveLocked(WakeList& wake);
    Got takeLocked(std::size_t& slot, bool mayGrow);
    bool roomLocked(bool slotHeld) const;
    std::size_t heldWithinLocked() const;
    std::size_t heldInExtentLocked() const;
    bool claimLowestLocked(bool idle, std::size_t& slot);
    bool anyIdle() const;
    void grantLocked(Waiter& w, std::size_t slot, Got got, WakeList& wake);
    Waiter* firstGrowerLocked() const;
    bool starvingLocked() const;
    // Long against a hand-over's wake-up, short against a borrower's time limit.
    // Only a waiter asleep counts: one woken already runs soon and takes what it
    // finds; handing slots to woken threads waiting for a CPU cost a quarter of the
    // throughput with 64 threads over 8 slots and brought no fairness.
    static constexpr std::int64_t kStarvingNs = 2000000;
    void enqueueLocked(Waiter& w, bool atHead);
    void dequeueLocked(Waiter& w);
    void setBeyondLocked(std::size_t count);
    void publishGroupsLocked(std::size_t upTo);

    // Written only under m_Mutex (close, setMaximum, the count past the maximum); read
    // by every borrow and return.
    alignas(64) std::atomic<std::uint64_t> m_Gate{0};
    // Written only when a claim makes a new peak: of all time, and of the window
    // that takeRecentPeak starts (a few writes after each start).
    std::atomic<std::size_t> m_Peak{0};
    std::atomic<std::size_t> m_RecentPeak{0};
    const std::size_t m_Capacity;
    const Spin m_Spin;
    // This lender's number, never given to another: what a thread's hint names.
    const std::uint64_t m_Id;
    std::unique_ptr<std::atomic<Group*>[]> m_Groups;
    std::unique_ptr<std::unique_ptr<Group>[]> m_OwnedGroups; // guarded by m_Mutex
    // Borrowers in the slow path, queued ones included; a return that sees one goes
    // the slow way and hands its slot over, unless m_HeadWoken says it need not.
    alignas(64) std::atomic<std::size_t> m_Waiting{0};
    // The longest waiter has a wake-up on its way and will look at the idle bits
    // when it runs: a return then only sets its bit, as the locked path would, and
    // takes no lock. Cleared whenever the mutex is taken, before its holder looks
    // at anything, and by a woken waiter as it starts to run; set as the mutex is
    // let go, while the longest waiter is still woken and not running. A return
    // sets its bit and then reads this (both sequentially consistent): it either
    // reads true, and a look that comes after its bit is still to come, or it
    // reads false and takes the lock.
    std::atomic<bool> m_HeadWoken{false};

    // The slow path's mutex, with m_HeadWoken kept as above.
    class QueueLock {
    public:
        explicit QueueLock(SlotLender& lender) : m_Lender(lender) {}
        void lock();
        void unlock();

        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        SlotLender& m_Lender;
        std::mutex m_Mutex;
    };
    bool headWokenLocked() const;

    alignas(64) mutable QueueLock m_Mutex{*this};
    std::condition_variable_any m_Drained; // close: a held slot came back
    Waiter* m_pFirst = nullptr;
    Waiter* m_pLast = nullptr;
    std::size_t m_Queued = 0;
    std::size_t m_Beyond = 0;  // held slots past the maximum, guarded by m_Mutex
    std::size_t m_Extent = 0;  // slots ever within a maximum: the groups that exist
    mutable Group m_First;
};

TARN_LENDER_INLINE SlotLender::Got SlotLender::tryIdle(std::size_t& slot, std::size_t from)
{
    const std::uint64_t gate = m_Gate.load(std::memory_order_acquire);
    if (TARN_LENDER_UNLIKELY(gate & (kClosedBit | kBeyondBit | kAffinityBit))) {
        if (gate & (kClosedBit | kBeyondBit))
            return (gate & kClosedBit) ? Got::Closed : Got::Nothing; // the slow path counts
        return tryIdleForThread(slot, from, gate);
    }
    const std::size_t max = static_cast<std::size_t>(gate >> kMaxShift);
    for (std::size_t g = from / 64; g * 64 < max; ++g) {
        Group& grp = *group(g);
        const std::uint64_t mask = below(g, max) & ~below(g, from);
        std::uint64_t bits = grp.idle.load(std::memory_order_relaxed) & mask;
        while (bits != 0) {
            const unsigned b = lowestBit(bits);
            if (testAndClear(grp.idle, b)) {
                slot = g * 64 + b;
                // A maximum lowered (or a close) since the gate was read: the slot
                // goes back through the slow path, which parks or re-offers it.
                if (TARN_LENDER_UNLIKELY(m_Gate.load(std::memory_order_seq_cst) != gate))
                    return claimedPastGate(slot, true);
                notePeak(max);
                return Got::Idle;
            }
            bits = grp.idle.load(std::memory_order_relaxed) & mask;
        }
    }
    return Got::Nothing;
}

TARN_LENDER_INLINE bool SlotLender::isHeld(std::size_t slot) const
{
    const Group* grp = groupIfAny(slot);
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    return grp != nullptr &&
           ((grp->idle.load(std::memory_order_acquire) | grp->empty.load(std::memory_order_acquire)) & bit) == 0 &&
           grp->counters[slot % 64].kept.load(std::memory_order_acquire) == 0;
}

TARN_LENDER_INLINE bool SlotLender::isLent(std::size_t slot) const
{
    const Group* grp = groupIfAny(slot);
    if (grp == nullptr)
        return false;
    const SlotCounters& c = grp->counters[slot % 64];
    return c.lends.load(std::memory_order_relaxed) != c.returns.load(std::memory_order_relaxed);
}

TARN_LENDER_INLINE bool SlotLender::finishLend(std::size_t slot, bool waited)
{
    SlotCounters& c = groupOf(slot).counters[slot % 64];
    // Only the slot's owner writes its counters: a load and a store, no lock prefix.
    c.lends.store(c.lends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (waited)
        c.lendsAfterWait.store(c.lendsAfterWait.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
#ifndef TARN_MUTANT_LEND_AFTER_CLOSE
    if (TARN_LENDER_UNLIKELY(m_Gate.load(std::memory_order_seq_cst) & kClosedBit)) {
#else
    if (false) {
#endif
        c.lends.store(c.lends.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (waited)
            c.lendsAfterWait.store(c.lendsAfterWait.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

TARN_LENDER_INLINE void SlotLender::giveBack(std::size_t slot)
{
    const std::uint64_t gate = m_Gate.load(std::memory_order_relaxed);
#ifndef TARN_MUTANT_ANNOUNCE_IGNORED
    if (TARN_LENDER_UNLIKELY((m_Waiting.load(std::memory_order_relaxed) != 0 &&
                              !m_HeadWoken.load(std::memory_order_relaxed)) ||
                             (gate & (kClosedBit | kBeyondBit | kAffinityBit)) != 0 || slot >= (gate >> kMaxShift))) {
#else
    if (TARN_LENDER_UNLIKELY((gate & (kClosedBit | kBeyondBit | kAffinityBit)) != 0 || slot >= (gate >> kMaxShift))) {
#endif
        giveBackOther(slot, gate);
        return;
    }
    markIdle(slot, gate);
}

TARN_LENDER_INLINE void SlotLender::markIdle(std::size_t slot, std::uint64_t gate)
{
    Group& grp = groupOf(slot);
    grp.idle.fetch_or(std::uint64_t(1) << (slot % 64), std::memory_order_seq_cst);
    // A borrower may have announced itself after the first look and before the bit
    // was set, or the woken waiter may have run and looked already; either may be
    // going to sleep without the bit.
#ifndef TARN_MUTANT_ANNOUNCE_IGNORED
    if (TARN_LENDER_UNLIKELY((m_Waiting.load(std::memory_order_seq_cst) != 0 &&
                              !m_HeadWoken.load(std::memory_order_seq_cst)) ||
                             m_Gate.load(std::memory_order_seq_cst) != gate))
        serveRace(slot);
#endif
}

TARN_LENDER_INLINE void SlotLender::countReturn(std::size_t slot)
{
    SlotCounters& c = groupOf(slot).counters[slot % 64];
    c.returns.store(c.returns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

TARN_LENDER_INLINE void SlotLender::returnLent(std::size_t slot)
{
    countReturn(slot);
    giveBack(slot);
}

// ---- thread affinity

TARN_LENDER_INLINE bool SlotLender::tryOwn(std::size_t& slot, std::size_t max)
{
    const LenderHint& h = t_LenderHint;
    if (h.lender != m_Id || h.slot >= max)
        return false;
    Group& grp = *group(h.slot / 64);
    const unsigned b = static_cast<unsigned>(h.slot % 64);
    SlotCounters& c = grp.counters[b];
    // Emptied since (trimmed, released, or failed), and maybe filled again by
    // someone else: not this thread's connection any more.
    if (c.era.load(std::memory_order_relaxed) != h.era)
        return false;
#ifdef TARN_MUTANT_AFFINITY_HINT_UNCLAIMED
    slot = h.slot;
    return true;
#endif
#ifdef TARN_MUTANT_AFFINITY_KEPT_NOT_CLEARED
    if (c.kept.load(std::memory_order_acquire) != 0) {
        slot = h.slot;
        return true;
    }
#endif
    if ((c.kept.load(std::memory_order_relaxed) != 0 && c.kept.exchange(0, std::memory_order_seq_cst) != 0) ||
        (((grp.idle.load(std::memory_order_relaxed) >> b) & 1) != 0 && testAndClear(grp.idle, b))) {
        slot = h.slot;
        return true;
    }
    return false;
}

// A slot marked as kept: taken when it still is. A mark its slot has outlived is
// cleared, and the slot looked at once more: its owner may have kept it again
// meanwhile, seen the mark still there and left it, so the slot is taken here
// rather than left kept without a mark.
TARN_LENDER_INLINE bool SlotLender::takeKept(Group& grp, unsigned b)
{
    SlotCounters& c = grp.counters[b];
    if (c.kept.load(std::memory_order_relaxed) == 0)
        grp.kept.fetch_and(~(std::uint64_t(1) << b), std::memory_order_seq_cst);
    return c.kept.load(std::memory_order_seq_cst) != 0 && c.kept.exchange(0, std::memory_order_seq_cst) != 0;
}

TARN_LENDER_INLINE SlotLender::Got SlotLender::tryIdleForThread(std::size_t& slot, std::size_t from, std::uint64_t gate)
{
    const std::size_t max = static_cast<std::size_t>(gate >> kMaxShift);
    bool claimed = from == 0 && tryOwn(slot, max);
    // Otherwise the lowest slot that is idle or kept for another thread.
    for (std::size_t g = from / 64; !claimed && g * 64 < max; ++g) {
        Group& grp = *group(g);
        const std::uint64_t mask = below(g, max) & ~below(g, from);
        std::uint64_t tried = 0;
        for (;;) {
            const std::uint64_t idle = grp.idle.load(std::memory_order_relaxed);
            const std::uint64_t bits = (idle | grp.kept.load(std::memory_order_relaxed)) & mask & ~tried;
            if (bits == 0)
                break;
            const unsigned b = lowestBit(bits);
            tried |= std::uint64_t(1) << b;
            if ((idle >> b) & 1 ? testAndClear(grp.idle, b) : takeKept(grp, b)) {
                slot = g * 64 + b;
                claimed = true;
                break;
            }
        }
    }
    if (!claimed)
        return Got::Nothing;
    if (TARN_LENDER_UNLIKELY(m_Gate.load(std::memory_order_seq_cst) != gate))
        return claimedPastGate(slot, true);
    notePeakKept(max, slot);
    return Got::Idle;
}

// True when the slot stays kept for this thread, or was taken from there already.
TARN_LENDER_INLINE bool SlotLender::keepForThread(std::size_t slot, std::uint64_t gate)
{
    Group& grp = groupOf(slot);
    SlotCounters& c = grp.counters[slot % 64];
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    c.kept.store(1, std::memory_order_seq_cst);
    if ((grp.kept.load(std::memory_order_seq_cst) & bit) == 0)
        grp.kept.fetch_or(bit, std::memory_order_seq_cst);
    // A borrower that announced itself before the mark was set may be about to
    // sleep without having seen it; a changed gate may be a close or a lower
    // maximum that has swept the kept slots already.
#ifndef TARN_MUTANT_AFFINITY_KEPT_WHILE_WAITING
    if (TARN_LENDER_LIKELY(m_Waiting.load(std::memory_order_seq_cst) == 0 &&
                           m_Gate.load(std::memory_order_seq_cst) == gate))
#else
    if (m_Gate.load(std::memory_order_seq_cst) == gate)
#endif
        return true;
    std::uint32_t one = 1;
    return !c.kept.compare_exchange_strong(one, 0, std::memory_order_seq_cst);
}

// A give-back that is not the plain one: affinity, waiters, a close or a maximum.
TARN_LENDER_INLINE void SlotLender::giveBackOther(std::size_t slot, std::uint64_t gate)
{
    if ((gate & (kClosedBit | kBeyondBit | kAffinityBit)) == kAffinityBit && slot < (gate >> kMaxShift)) {
        const SlotCounters& c = groupOf(slot).counters[slot % 64];
        t_LenderHint = LenderHint{m_Id, slot, c.era.load(std::memory_order_relaxed)};
#ifndef TARN_MUTANT_AFFINITY_KEPT_WHILE_WAITING
        if (m_Waiting.load(std::memory_order_relaxed) == 0) {
#else
        if (true) {
#endif
            if (keepForThread(slot, gate))
                return;
        } else if (m_HeadWoken.load(std::memory_order_relaxed)) {
            markIdle(slot, gate);
            return;
        }
    }
    giveBackSlow(slot, true);
}

#endif
