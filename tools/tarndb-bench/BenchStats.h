#ifndef TARNDB_BENCH_BENCHSTATS_H
#define TARNDB_BENCH_BENCHSTATS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Durations in microseconds, counted without locks into buckets that keep about
// 1.5% precision from 1 us to over an hour. Percentiles are read from the buckets.
class LatencyHistogram {
public:
    static const int kSubBuckets = 64;
    static const int kBuckets = kSubBuckets * 32;

    void record(std::uint64_t micros);
    std::uint64_t count() const;
    std::uint64_t maxMicros() const { return m_Max.load(std::memory_order_relaxed); }

    // The counts as they are now, to read percentiles from (also of a difference
    // between two snapshots, for one progress interval).
    using Snapshot = std::vector<std::uint64_t>;
    Snapshot snapshot() const;
    static double percentileMillis(const Snapshot& counts, double fraction);
    static Snapshot minus(const Snapshot& later, const Snapshot& earlier);

private:
    static int bucketOf(std::uint64_t micros);
    static double upperMicros(int bucket);

    std::array<std::atomic<std::uint64_t>, kBuckets> m_Counts{};
    std::atomic<std::uint64_t> m_Max{0};
};

// When the run had no successful transaction: the longest stretch, and the way
// back from the first failure. Microseconds from the start of the run.
class OutageClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutageClock(Clock::time_point begin = Clock::now()) : m_Begin(begin) {}
    Clock::time_point begin() const { return m_Begin; }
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

private:
    Clock::time_point m_Begin;
    std::atomic<std::int64_t> m_LastSuccess{0};
    std::atomic<std::int64_t> m_LongestGap{0};
    std::atomic<std::int64_t> m_FirstFailure{-1};
    std::atomic<std::int64_t> m_Recovered{-1};
    mutable std::mutex m_GapMutex; // the rare new longest gap: its length and end together
    std::int64_t m_LongestGapEnd = 0;
};

// Everything the threads count during a run.
struct BenchStats {
    LatencyHistogram latency;    // a whole unit: borrow, statements, commit, give back
    LatencyHistogram borrowWait; // getTransaction alone
    std::atomic<long> committed{0};
    std::atomic<long> errors{0};
    std::atomic<long> timeouts{0};
    std::atomic<long> waits{0}; // borrows that found every connection lent
    std::atomic<long> committedSinceError{0};
    LatencyHistogram lag;        // with --rate: actual start after the scheduled one
    std::atomic<std::uint64_t> lagMicrosTotal{0};
    std::atomic<long> late{0};   // committed above --latency-limit
    std::atomic<long> skipped{0}; // with --rate and --latency-limit: late before they began
    // Of the committed units' latency, summed by the threads once they stopped.
    double latencySumMs = 0, latencySquaresMs = 0;
    OutageClock outages;

    // Counts a failure; true the first time this message is seen.
    bool recordError(const std::string& message);
    std::vector<std::pair<std::string, long>> errorMessages() const;

private:
    mutable std::mutex m_Mutex;
    std::map<std::string, long> m_Messages;
};

#endif
