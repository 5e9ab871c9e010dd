#ifndef TARNDBMGR_POOL_POOLGUARDS_H
#define TARNDBMGR_POOL_POOLGUARDS_H

// The pool's guards against leaked handles, old connections and connections cut
// silently: what each slot's connection carries for them, and the decisions made
// from it. Everything here runs with the pool's mutex held and is header-only, so
// that its tests need nothing the library does not export.

#include "tarndbmgr/TarnDBConnPoolImpl.h"
#include "tarndbmgr/TarnPoolGuards.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <random>
#include <string>
#include <vector>

// A guard's setting as DBPOOL_TIMEINTERVAL is read: leading blanks skipped, an
// optional sign, the digits up to the first other character. Nothing to read, or
// a negative value, gives 0; a value too large for an int gives INT_MAX.
inline int parseGuardSetting(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX)
            return negative ? 0 : INT_MAX;
    }
    return negative ? 0 : static_cast<int>(value);
}

// Largest share of a connection's maximum lifetime taken off at random.
constexpr double kLifetimeJitter = 0.025;

// The share of the maximum lifetime a new connection gets: 1 less a random
// reduction of up to kLifetimeJitter.
template <class Random>
double lifetimeShare(Random& random)
{
    std::uniform_real_distribution<double> share(1.0 - kLifetimeJitter, 1.0);
    return share(random);
}

// The guards' clock, in nanoseconds: monotonic, and cheap enough to read at every
// lending and return while a guard is on, at the price of a resolution of a few
// milliseconds, ample for limits of seconds and idle times of tens of milliseconds.
std::int64_t guardClockNs();
// How far guardClockNs may lag the time: two of its readings can be this much
// closer together than the moments they were taken at.
std::int64_t guardClockLagNs();

// The calling thread's id as the system shows it (the kernel's thread id on Linux),
// read once per thread.
long currentThreadId();

// What the pool knows of one slot beside the slot table, at the same index, for
// its statistics and guards. Zero stamps mean "not known": the guard that needs
// one passes. Guarded by the pool's mutex, except lentAtOnce.
// A cache line each: borrowers mark their slots' records without the lock, and
// records side by side would bounce one line between their threads.
struct alignas(64) SlotWatch {
    // What every lending and return touches, first, so that they touch one line.
    std::int64_t lentAtNs = 0;     // statsClockNs at a lending chosen for timing, else 0
    // Written by the slot's holder alone, without the lock, and only when it samples:
    // the sampling of lendings to time (PoolStatsRecorder::lendingTimed, per slot
    // here), counted in the lender's lendings of the slot, so that a lending that is
    // not timed writes nothing here.
    std::uint64_t sampleAtLending = 0;
    int sampleEvery = 1;
    std::int64_t lastSampleNs = 0;
    // Times lent of timed lendings that came back without the lock: written by the
    // holder alone, folded into the statistics under the lock by a return that
    // finds them full, and read in place by a snapshot. A pool that lends fast
    // times nearly every lending; its returns would otherwise all queue on the lock.
    static constexpr int kKeptLentTimes = 32;
    std::atomic<int> keptLentTimes{0};
    std::atomic<std::uint64_t> lentTimesNs[kKeptLentTimes] = {};

    std::int64_t heldSinceNs = 0;  // guardClockNs at the lending, while leak detection is on
    std::int64_t idleSinceNs = 0;  // guardClockNs at the return, or when the connection came
    std::int64_t bornNs = 0;       // guardClockNs when the connection was opened
    double lifetimeShare = 1;      // of the maximum lifetime, for this connection
    long borrower = 0;             // thread that borrowed it, while leak detection is on
    bool leakReported = false;     // this lending has had its leak line
    bool expired = false;          // closed at its return; lending must open another

    // A fresh record for a slot whose handle went.
    void reset()
    {
        lentAtNs = heldSinceNs = idleSinceNs = bornNs = 0;
        lifetimeShare = 1;
        borrower = 0;
        leakReported = expired = false;
    }
};

// A connection came into the slot (at set-up, by growth, resizing or a repair).
template <class Random>
void connectionOpened(SlotWatch& watch, std::int64_t nowNs, Random& random)
{
    watch.bornNs = nowNs;
    watch.idleSinceNs = nowNs;
    watch.lifetimeShare = lifetimeShare(random);
    watch.expired = false;
}

// The connection has outlived its share of maxLifetimeSeconds (0: no limit).
inline bool outlived(const SlotWatch& watch, int maxLifetimeSeconds, std::int64_t nowNs)
{
    if (maxLifetimeSeconds <= 0 || watch.bornNs == 0)
        return false;
    const double limitNs = static_cast<double>(maxLifetimeSeconds) * 1e9 * watch.lifetimeShare;
    return static_cast<double>(nowNs - watch.bornNs) >= limitNs;
}

// What lending does with an idle slot's connection before it lends it.
enum class LendCheck {
    Alive,    // the local liveness check only
    Validate, // a round trip bounded by validateTimeoutMs: it has lain idle too long
    Replace   // a new connection: this one is closed, or too old
};

inline LendCheck lendCheck(const SlotWatch& watch, const TarnPoolGuards& guards, std::int64_t nowNs)
{
    if (watch.expired || outlived(watch, guards.maxLifetimeSeconds, nowNs))
        return LendCheck::Replace;
    if (guards.validateIdleMs > 0 && watch.idleSinceNs != 0 &&
        nowNs - watch.idleSinceNs > static_cast<std::int64_t>(guards.validateIdleMs) * 1000000)
        return LendCheck::Validate;
    return LendCheck::Alive;
}

// A handle held past the leak limit, found by the worker's scan.
struct LeakFinding {
    const void* handle;
    long thread;
    double heldSeconds;
};

// Adds to found every lent handle held for limitSeconds or more that has not had
// its line in this lending, and marks it as having had it. watches holds a
// pointer to each slot's record.
template <class Table, class Watches, class Held>
void findLeaks(const Table& table, Watches& watches, std::int64_t nowNs, int limitSeconds,
               std::vector<LeakFinding>& found, Held held)
{
    const std::int64_t limitNs = static_cast<std::int64_t>(limitSeconds) * 1000000000;
    const std::size_t n = table.size() < watches.size() ? table.size() : watches.size();
    for (std::size_t i = 0; i < n; ++i) {
        SlotWatch& w = *watches[i];
        if (!held(i) || w.leakReported || w.heldSinceNs == 0 ||
            nowNs - w.heldSinceNs < limitNs)
            continue;
        w.leakReported = true;
        found.push_back(LeakFinding{table[i].m_pTransaction, w.borrower,
                                    static_cast<double>(nowNs - w.heldSinceNs) * 1e-9});
    }
}

// As above, with the slots' own m_Status telling which are lent.
template <class Table, class Watches>
void findLeaks(const Table& table, Watches& watches, std::int64_t nowNs, int limitSeconds,
               std::vector<LeakFinding>& found)
{
    findLeaks(table, watches, nowNs, limitSeconds, found,
              [&table](std::size_t i) { return table[i].m_Status == SLOT_BUSY; });
}

#endif
