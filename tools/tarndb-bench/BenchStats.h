#ifndef TARNDB_BENCH_BENCHSTATS_H
#define TARNDB_BENCH_BENCHSTATS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tarndbmgr/TarnPoolError.h>

// One part per recording thread, each on lines of its own (a thread's part is its
// number modulo the parts), for counts that are the parts' sums.
template <class Part>
class ThreadParts {
public:
    explicit ThreadParts(int parts)
        : m_Count(parts > 0 ? static_cast<std::size_t>(parts) : 1), m_Parts(std::make_unique<Part[]>(m_Count))
    {
    }
    Part& of(int part) { return m_Parts[static_cast<std::size_t>(part) % m_Count]; }
    const Part* begin() const { return m_Parts.get(); }
    const Part* end() const { return m_Parts.get() + m_Count; }

private:
    std::size_t m_Count;
    std::unique_ptr<Part[]> m_Parts;
};

// Durations in microseconds, counted without locks into buckets that keep about
// 1.5% precision from 1 us to over an hour. Percentiles are read from the buckets.
// Each recording thread counts in a part of its own (ThreadParts).
class LatencyHistogram {
public:
    static const int kSubBuckets = 64;
    static const int kBuckets = kSubBuckets * 32;

    explicit LatencyHistogram(int parts = 1);
    void record(std::uint64_t micros, int part = 0);
    std::uint64_t count() const;
    std::uint64_t maxMicros() const;

    // The counts as they are now, to read percentiles from (also of a difference
    // between two snapshots, for one progress interval).
    using Snapshot = std::vector<std::uint64_t>;
    Snapshot snapshot() const;
    static double percentileMillis(const Snapshot& counts, double fraction);
    static Snapshot minus(const Snapshot& later, const Snapshot& earlier);
    // p50, p90, p99 and the largest value, in ms, from one look at the counts. A
    // percentile is its bucket's upper edge, which can lie past the largest value
    // recorded: it is never given as more than that.
    std::array<double, 4> summaryMillis() const;

private:
    static int bucketOf(std::uint64_t micros);
    static double upperMicros(int bucket);

    struct alignas(64) Part {
        std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
        std::atomic<std::uint64_t> max{0};
    };
    ThreadParts<Part> m_Parts;
};

// A count that threads add to, each in a part of its own on a line of its own;
// its value is the parts' sum.
template <class T>
class SpreadCount {
public:
    explicit SpreadCount(int parts = 1) : m_Parts(parts) {}
    void add(int part, T n = 1) { m_Parts.of(part).value.fetch_add(n, std::memory_order_relaxed); }
    T load() const
    {
        T sum = 0;
        for (const Part& p : m_Parts)
            sum += p.value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Part {
        std::atomic<T> value{0};
    };
    ThreadParts<Part> m_Parts;
};

// When the run had no successful transaction: the longest stretch, and the way
// back from the first failure. Microseconds from the start of the run.
class OutageClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutageClock(Clock::time_point begin = Clock::now()) : m_Begin(begin) {}
    Clock::time_point begin() const { return m_Begin; }
    // Before any thread counts: the clock starts again, after the connections are made.
    void restart(Clock::time_point begin) { m_Begin = begin; }
    std::int64_t microsAt(Clock::time_point t) const;

    // A transaction that began at start and committed at end.
    void success(Clock::time_point start, Clock::time_point end);
    // A transaction that failed (or a borrow that timed out) at when.
    void failure(Clock::time_point when);

    struct Figures {
        double longestOutageSeconds = 0; // including the run's start and end
        double longestOutageFromSeconds = 0;
        double firstFailureSeconds = -1;  // -1: nothing failed
        double recoverySeconds = -1;      // first failure to the first success that began after it; -1: none
    };
    Figures figures(Clock::time_point end) const;

    // Successes closer than this to the last one noted are not noted: outages are
    // measured to this resolution.
    static constexpr std::int64_t kOutageResolutionMicros = 1000;

private:
    void noteRecovery(Clock::time_point start, std::int64_t at);

    Clock::time_point m_Begin;
    alignas(64) std::atomic<std::int64_t> m_LastSuccess{0};
    alignas(64) std::atomic<std::int64_t> m_LongestGap{0};
    std::atomic<std::int64_t> m_FirstFailure{-1};
    std::atomic<std::int64_t> m_Recovered{-1};
    mutable std::mutex m_GapMutex; // the rare new longest gap: its length and end together
    std::int64_t m_LongestGapEnd = 0;
};

// Everything the threads count during a run. What every transaction counts is
// spread over one part per thread (the thread's number), so that the threads do
// not take one line from each other at every transaction.
struct BenchStats {
    explicit BenchStats(int threads = 1);

    LatencyHistogram latency;    // a whole unit: borrow, statements, commit
    LatencyHistogram borrowWait; // getTransaction alone
    SpreadCount<long> committed;
    std::atomic<long> errors{0};
    std::atomic<long> timeouts{0};
    // Borrows that gave a null for another reason than the time limit (the pool
    // closing, no slots), as the library's lastErrorCode() tells them apart.
    std::atomic<long> refusedBorrows{0};
    SpreadCount<long> waits; // borrows that found every connection lent
    LatencyHistogram lag;        // with --rate: actual start after the scheduled one
    SpreadCount<std::uint64_t> lagMicrosTotal;
    SpreadCount<long> late;    // committed above --latency-limit
    SpreadCount<long> skipped; // with --rate and --latency-limit: late before they began
    // Of the committed units' latency, summed by the threads once they stopped.
    double latencySumMs = 0, latencySquaresMs = 0;
    OutageClock outages;

    // Committed since the last failure (all of them when none failed).
    long committedSinceError() const;
    // Counts a failure; true the first time this message is seen.
    bool recordError(const std::string& message);
    std::vector<std::pair<std::string, long>> errorMessages() const;
    // Counts a null borrow by its reason: a time-out, or a refusal under the
    // reason's name.
    void recordNullBorrow(TarnPoolErrorCode code);
    // The refusals by reason ("Closing", "NoSlots", ...), the most frequent first.
    std::vector<std::pair<std::string, long>> refusalReasons() const;

private:
    std::atomic<long> m_CommittedAtError{0};
    mutable std::mutex m_Mutex;
    std::map<std::string, long> m_Messages;
    std::map<std::string, long> m_Refusals;
};

#endif
