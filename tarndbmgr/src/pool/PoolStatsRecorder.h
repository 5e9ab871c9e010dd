#ifndef TARNDBMGR_POOL_POOLSTATSRECORDER_H
#define TARNDBMGR_POOL_POOLSTATSRECORDER_H

// What a pool counts and times. The borrow/return path already holds the pool's
// mutex for its bookkeeping, so what it records are plain fields written under
// that mutex: an addition each, no atomic instruction, no allocation. A handle
// lent at once leaves the lock before it is known to be lendable; its borrow is
// marked in its slot without the lock and counted when it comes back. Closed
// connections, counted wherever they close, go to relaxed atomics. A snapshot
// copies the locked part under the mutex and does the arithmetic after.
// Header-only, so that its tests need nothing the library does not export.

#include "../common/BitOps.h"

#include <tarndbmgr/TarnPoolStats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

// The bounds of kTarnDurationBucketSeconds in nanoseconds, and the bucket a
// duration falls in: the first bound at or above it, kTarnDurationBuckets past
// the last.
struct DurationBounds {
    static constexpr std::uint64_t kNs[kTarnDurationBuckets] = {
        10000,     25000,     50000,      100000,     250000,     500000,      1000000,
        2500000,   5000000,   10000000,   25000000,   50000000,   100000000,   250000000,
        500000000, 1000000000, 2500000000, 5000000000, 10000000000, 30000000000};
    static constexpr bool matchSeconds()
    {
        for (int i = 0; i < kTarnDurationBuckets; ++i) {
            const double d = kTarnDurationBucketSeconds[i] * 1e9 - static_cast<double>(kNs[i]);
            if (d > 0.5 || d < -0.5)
                return false;
        }
        return true;
    }
    // Most durations are short: the search starts at the shortest bound.
    static int bucketOf(std::uint64_t v)
    {
        int i = 0;
        while (i < kTarnDurationBuckets && v > kNs[i])
            ++i;
        return i;
    }
};
static_assert(DurationBounds::matchSeconds(), "the published bounds in ns and in seconds differ");

// Durations in nanoseconds, in buckets exact below 8 ns and then eight to each
// power of two, so that no bucket is wider than an eighth of its lower bound;
// from 2^45 ns (about 9.8 hours) on, everything shares the last bucket. Count,
// sum and maximum are exact; a percentile is the middle of its bucket, never
// above the maximum. Beside them, exact counts in the published buckets
// (kTarnDurationBucketSeconds), which a percentile's buckets do not line up with.
class DurationHistogram {
public:
    static constexpr int kSubBits = 3;
    static constexpr int kSub = 1 << kSubBits;
    static constexpr int kTopBit = 44;
    static constexpr int kBuckets = (kTopBit - kSubBits + 2) * kSub;

    static int bucketOf(std::uint64_t ns)
    {
        if (ns < static_cast<std::uint64_t>(kSub))
            return static_cast<int>(ns);
        const int msb = highestBit(ns);
        if (msb > kTopBit)
            return kBuckets - 1;
        const int shift = msb - kSubBits;
        return ((shift + 1) << kSubBits) | static_cast<int>((ns >> shift) & (kSub - 1));
    }
    static std::uint64_t lowerBound(int bucket)
    {
        if (bucket < kSub)
            return static_cast<std::uint64_t>(bucket);
        const int shift = (bucket >> kSubBits) - 1;
        return static_cast<std::uint64_t>(kSub | (bucket & (kSub - 1))) << shift;
    }
    static std::uint64_t width(int bucket)
    {
        return bucket < kSub ? 1 : std::uint64_t(1) << ((bucket >> kSubBits) - 1);
    }

    void record(std::uint64_t ns)
    {
        ++m_Buckets[bucketOf(ns)];
        ++m_Published[DurationBounds::bucketOf(ns)];
        ++m_Count;
        m_SumNs += ns;
        if (ns > m_MaxNs)
            m_MaxNs = ns;
    }

    // n durations of 0, at once.
    void recordZeros(std::uint64_t n)
    {
        m_Buckets[0] += n;
        m_Published[0] += n;
        m_Count += n;
    }

    std::uint64_t count() const { return m_Count; }
    std::uint64_t maxNs() const { return m_MaxNs; }
    // The duration below which a share q (0..1) of the recorded ones lie, in ns.
    double quantileNs(double q) const;
    TarnDurationStats summary() const;

private:
    static int highestBit(std::uint64_t v) { return static_cast<int>(TarnBits::highest(v)); }

    std::uint64_t m_Count = 0;
    std::uint64_t m_SumNs = 0;
    std::uint64_t m_MaxNs = 0;
    // Not cumulative; the last one counts what lies above every bound. Beside the
    // count, so that a short duration, recorded under the pool's lock, shares the
    // count's cache line rather than bringing one more to the lock's holder.
    std::array<std::uint64_t, kTarnDurationBuckets + 1> m_Published{};
    std::array<std::uint64_t, kBuckets> m_Buckets{};
};

// Durations recorded from any thread without a lock, in the published buckets:
// for what is too slow to be worth a lock and may come from inside one (a
// connect). Its figures are the same as a DurationHistogram's but for the
// percentiles, taken as the middle of their published bucket.
class AtomicDurations {
public:
    void record(std::uint64_t ns)
    {
        m_Buckets[DurationBounds::bucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
        m_SumNs.fetch_add(ns, std::memory_order_relaxed);
        std::uint64_t max = m_MaxNs.load(std::memory_order_relaxed);
        while (ns > max && !m_MaxNs.compare_exchange_weak(max, ns, std::memory_order_relaxed)) {
        }
        // Last, so that a reader that sees the count sees what it counts.
        m_Count.fetch_add(1, std::memory_order_release);
    }
    TarnDurationStats summary() const;

private:
    std::atomic<std::uint64_t> m_Count{0};
    std::atomic<std::uint64_t> m_SumNs{0};
    std::atomic<std::uint64_t> m_MaxNs{0};
    std::array<std::atomic<std::uint64_t>, kTarnDurationBuckets + 1> m_Buckets{};
};

enum class CloseReason { Trimmed, Dead, Expired, FailedValidation, Shutdown };

// The pool's monotonic clock for durations, in nanoseconds.
inline std::int64_t statsClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class PoolStatsRecorder {
public:
    // The part written under the pool's mutex; a snapshot copies it whole.
    struct Locked {
        // Borrows that waited or opened, repaired or validated a connection, each
        // with its wait in the histogram; and borrows lent at once, folded in from
        // their slots' marks (SlotWatch::lentMark) when they come back.
        std::uint64_t slowBorrows = 0;
        std::uint64_t quickBorrows = 0;
        std::uint64_t borrowWaits = 0;
        std::uint64_t borrowTimeouts = 0;
        std::uint64_t borrowErrors = 0;
        std::uint64_t returns = 0;
        std::uint64_t returnsInTransaction = 0;
        std::uint64_t leaksReported = 0;
        unsigned int peakLent = 0;
        DurationHistogram borrowWait; // slow borrows only; the quick ones waited 0
        DurationHistogram lentTime;
    };

    // Borrows and time-outs since the previous tick, for the maintenance line.
    struct TickFigures {
        std::uint64_t borrows;
        std::uint64_t timeouts;
    };

    // --- with the pool's mutex held
    // A slot was reserved for a borrower; lentNow counts it.
    void reserved(unsigned int lentNow)
    {
        if (lentNow > m_Locked.peakLent)
            m_Locked.peakLent = lentNow;
    }
    // A borrow that waited or connected ends with a handle after waitedNs.
    void slowBorrow(bool waited, std::uint64_t waitedNs)
    {
        ++m_Locked.slowBorrows;
        if (waited)
            ++m_Locked.borrowWaits;
        m_Locked.borrowWait.record(waitedNs);
    }
    // A handle lent at once has come back (or been closed); its borrow counts now.
    void quickBorrowFolded() { ++m_Locked.quickBorrows; }
    void timedOut() { ++m_Locked.borrowTimeouts; }
    void threw() { ++m_Locked.borrowErrors; }
    void leaksFound(std::size_t n) { m_Locked.leaksReported += n; }
    // The most lent at once over the recent window, at nowNs: when the current
    // window is kRecentPeakSeconds old, takeWindow() closes it (and gives its
    // peak) and another begins; peekWindow() gives the current one's so far.
    template <class Take, class Peek>
    unsigned int recentPeak(std::int64_t nowNs, Take takeWindow, Peek peekWindow)
    {
        constexpr std::int64_t kWindowNs = std::int64_t(TarnPoolStats::kRecentPeakSeconds) * 1000000000;
        if (!m_WindowStarted || nowNs - m_WindowStartNs >= kWindowNs) {
            m_PreviousWindowPeak = static_cast<unsigned int>(takeWindow());
            m_WindowStartNs = nowNs;
            m_WindowStarted = true;
        }
        return std::max(m_PreviousWindowPeak, static_cast<unsigned int>(peekWindow()));
    }
    void returned(bool inTransaction)
    {
        ++m_Locked.returns;
        if (inTransaction)
            ++m_Locked.returnsInTransaction;
    }

    // Time lent is taken for a sample of the lendings when a pool lends faster
    // than its clock can be read for free: whether to time this one.
    bool timeThisLending() { return --m_UntilSample <= 0; }
    // The sampled lending starts at nowNs; spaces the next sample so that timing
    // stays under about one clock pair per kSampleSpacingNs.
    void lendingTimed(std::int64_t nowNs);
    void heldFor(std::uint64_t ns) { m_Locked.lentTime.record(ns); }

    // Borrows counted here so far, slow and folded ones.
    std::uint64_t borrowsCounted() const { return m_Locked.slowBorrows + m_Locked.quickBorrows; }

    // quickInFlight: handles lent at once and not back yet.
    TickFigures tick(std::uint64_t quickInFlight)
    {
        const std::uint64_t borrows = m_Locked.slowBorrows + m_Locked.quickBorrows + quickInFlight;
        TickFigures f{borrows - m_TickBorrows, m_Locked.borrowTimeouts - m_TickTimeouts};
        m_TickBorrows = borrows;
        m_TickTimeouts = m_Locked.borrowTimeouts;
        return f;
    }

    // --- from any thread
    void closed(CloseReason reason, std::uint64_t n = 1)
    {
        m_Closed[static_cast<int>(reason)].fetch_add(n, std::memory_order_relaxed);
    }

    // The locked part and the closed counts, taken under the mutex; turned into
    // the snapshot after it is let go.
    struct Copy {
        Locked locked;
        std::uint64_t quickInFlight;
        std::array<std::uint64_t, 5> closed;
    };
    Copy copy(std::uint64_t quickInFlight) const;
    static void fill(const Copy& copy, TarnPoolStats& stats);

    static constexpr std::int64_t kSampleSpacingNs = 10000;
    static constexpr int kMaxSampleEvery = 1024;

private:
    // The sampling's countdown first, beside the counters every borrow touches;
    // the histograms, large and seldom written, at the end.
    int m_UntilSample = 1;
    int m_SampleEvery = 1;
    std::int64_t m_LastSampleNs = 0;
    Locked m_Locked;
    std::uint64_t m_TickBorrows = 0;
    std::uint64_t m_TickTimeouts = 0;
    bool m_WindowStarted = false;
    std::int64_t m_WindowStartNs = 0;
    unsigned int m_PreviousWindowPeak = 0;
    std::array<std::atomic<std::uint64_t>, 5> m_Closed{};
};

inline double DurationHistogram::quantileNs(double q) const
{
    if (m_Count == 0)
        return 0;
    // The rank of the wanted duration among the recorded ones, counted from 1.
    const double wanted = std::ceil(std::min(std::max(q, 0.0), 1.0) * static_cast<double>(m_Count));
    const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
    std::uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        seen += m_Buckets[b];
        if (seen < rank)
            continue;
        if (b == kBuckets - 1)
            return static_cast<double>(m_MaxNs);
        const double middle = static_cast<double>(lowerBound(b)) + static_cast<double>(width(b) - 1) / 2;
        return std::min(middle, static_cast<double>(m_MaxNs));
    }
    return static_cast<double>(m_MaxNs);
}

inline TarnDurationStats DurationHistogram::summary() const
{
    TarnDurationStats s;
    s.count = m_Count;
    s.sumSeconds = static_cast<double>(m_SumNs) * 1e-9;
    s.p50 = quantileNs(0.50) * 1e-9;
    s.p90 = quantileNs(0.90) * 1e-9;
    s.p99 = quantileNs(0.99) * 1e-9;
    s.max = static_cast<double>(m_MaxNs) * 1e-9;
    std::uint64_t below = 0;
    for (int i = 0; i < kTarnDurationBuckets; ++i)
        s.buckets[i] = below += m_Published[i];
    return s;
}

inline TarnDurationStats AtomicDurations::summary() const
{
    TarnDurationStats s;
    s.count = m_Count.load(std::memory_order_acquire);
    s.sumSeconds = static_cast<double>(m_SumNs.load(std::memory_order_relaxed)) * 1e-9;
    s.max = static_cast<double>(m_MaxNs.load(std::memory_order_relaxed)) * 1e-9;
    std::array<std::uint64_t, kTarnDurationBuckets + 1> in{};
    std::uint64_t seen = 0;
    for (int i = 0; i <= kTarnDurationBuckets; ++i)
        seen += in[i] = m_Buckets[i].load(std::memory_order_relaxed);
    // A record under way may be in its bucket and not yet in the count.
    s.count = std::max(s.count, seen);
    std::uint64_t below = 0;
    for (int i = 0; i < kTarnDurationBuckets; ++i)
        s.buckets[i] = below += in[i];
    auto quantile = [&](double q) {
        if (s.count == 0)
            return 0.0;
        const std::uint64_t rank =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(s.count))));
        for (int i = 0; i < kTarnDurationBuckets; ++i)
            if (s.buckets[i] >= rank) {
                const double low = i == 0 ? 0.0 : kTarnDurationBucketSeconds[i - 1];
                return std::min((low + kTarnDurationBucketSeconds[i]) / 2, s.max);
            }
        return s.max;
    };
    s.p50 = quantile(0.50);
    s.p90 = quantile(0.90);
    s.p99 = quantile(0.99);
    return s;
}

inline void PoolStatsRecorder::lendingTimed(std::int64_t nowNs)
{
    // m_SampleEvery lendings took `since`; the next sample comes after as many as
    // fill the spacing at that rate. Lendings further apart are all timed.
    const std::int64_t since = std::max<std::int64_t>(nowNs - m_LastSampleNs, 1);
    const std::int64_t every = static_cast<std::int64_t>(m_SampleEvery) * kSampleSpacingNs / since;
    m_SampleEvery = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(every, 1), kMaxSampleEvery));
    m_UntilSample = m_SampleEvery;
    m_LastSampleNs = nowNs;
}

inline PoolStatsRecorder::Copy PoolStatsRecorder::copy(std::uint64_t quickInFlight) const
{
    Copy c{m_Locked, quickInFlight, {}};
    for (std::size_t i = 0; i < c.closed.size(); ++i)
        c.closed[i] = m_Closed[i].load(std::memory_order_relaxed);
    return c;
}

inline void PoolStatsRecorder::fill(const Copy& c, TarnPoolStats& stats)
{
    const std::uint64_t quick = c.locked.quickBorrows + c.quickInFlight;
    stats.peakLent = c.locked.peakLent;
    stats.borrows = c.locked.slowBorrows + quick;
    stats.borrowWaits = c.locked.borrowWaits;
    stats.borrowTimeouts = c.locked.borrowTimeouts;
    stats.borrowErrors = c.locked.borrowErrors;
    stats.returns = c.locked.returns;
    stats.returnsInTransaction = c.locked.returnsInTransaction;
    stats.leaksReported = c.locked.leaksReported;
    stats.connectionsClosed.trimmed = c.closed[static_cast<int>(CloseReason::Trimmed)];
    stats.connectionsClosed.dead = c.closed[static_cast<int>(CloseReason::Dead)];
    stats.connectionsClosed.expired = c.closed[static_cast<int>(CloseReason::Expired)];
    stats.connectionsClosed.failedValidation = c.closed[static_cast<int>(CloseReason::FailedValidation)];
    stats.connectionsClosed.shutdown = c.closed[static_cast<int>(CloseReason::Shutdown)];
    DurationHistogram waits = c.locked.borrowWait;
    waits.recordZeros(quick);
    stats.borrowWait = waits.summary();
    stats.lentTime = c.locked.lentTime.summary();
}

#endif
