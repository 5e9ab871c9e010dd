/*
 * Collects what a benchmark run's threads measure and turns it into the figures of the summary.
 * Durations go into per-thread histogram parts, which readers add up bucket by bucket into a
 * snapshot; percentiles are then computed from the snapshot, not from the live counters. Failures
 * and refusals are also tallied by text in maps under one mutex. The outage clock takes successes
 * and failures as microseconds from its begin time, and figures() adds the stretch still open at
 * the run's end.
 */
#include "BenchStats.h"

#include <algorithm>
#include <cmath>

// Values below kSubBuckets have a bucket each; above, every power of two is cut
// into kSubBuckets equal parts.
int LatencyHistogram::bucketOf(std::uint64_t v)
{
    // Also keeps zero away from __builtin_clzll, whose result is undefined for it.
    if (v < static_cast<std::uint64_t>(kSubBuckets))
        return static_cast<int>(v);
    int top = 63 - __builtin_clzll(v);          // v in [2^top, 2^(top+1))
    int shift = top - 6;                        // 64 sub-buckets per power of two
    // For 1000: top 9, shift 3, 1000 >> 3 = 125, so sub is 61 and the bucket 4 * 64 + 61 = 317.
    int sub = static_cast<int>((v >> shift) - kSubBuckets);
    int bucket = (shift + 1) * kSubBuckets + sub;
    // Durations of 2^37 us and more share the last bucket.
    return std::min(bucket, kBuckets - 1);
}

// The inverse of bucketOf, giving the largest value a bucket holds: 317 gives shift 3 and sub 61,
// so 126 * 8 - 1 = 1007. The two must change together.
double LatencyHistogram::upperMicros(int bucket)
{
    if (bucket < kSubBuckets)
        return bucket;
    int shift = bucket / kSubBuckets - 1;
    int sub = bucket % kSubBuckets;
    return std::ldexp(static_cast<double>(kSubBuckets + sub + 1), shift) - 1;
}

LatencyHistogram::LatencyHistogram(int parts) : m_Parts(parts) {}

void LatencyHistogram::record(std::uint64_t micros, int part)
{
    Part& p = m_Parts.of(part);
    p.counts[static_cast<std::size_t>(bucketOf(micros))].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = p.max.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this value is stored or a larger one
    // is there.
    while (micros > seen && !p.max.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

std::uint64_t LatencyHistogram::count() const
{
    std::uint64_t n = 0;
    for (const Part& p : m_Parts)
        for (const auto& c : p.counts)
            n += c.load(std::memory_order_relaxed);
    return n;
}

std::uint64_t LatencyHistogram::maxMicros() const
{
    std::uint64_t most = 0;
    for (const Part& p : m_Parts)
        most = std::max(most, p.max.load(std::memory_order_relaxed));
    return most;
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const
{
    Snapshot s(kBuckets);
    for (const Part& p : m_Parts)
        for (std::size_t b = 0; b < static_cast<std::size_t>(kBuckets); ++b)
            s[b] += p.counts[b].load(std::memory_order_relaxed);
    return s;
}

LatencyHistogram::Snapshot LatencyHistogram::minus(const Snapshot& later, const Snapshot& earlier)
{
    Snapshot d(later.size());
    // An earlier snapshot may be empty and then counts as zeros. The counts are unsigned and only
    // grow, so swapped arguments would wrap around.
    for (std::size_t i = 0; i < later.size(); ++i)
        d[i] = later[i] - (i < earlier.size() ? earlier[i] : 0);
    return d;
}

double LatencyHistogram::percentileMillis(const Snapshot& counts, double fraction)
{
    std::uint64_t total = 0;
    for (std::uint64_t c : counts)
        total += c;
    if (total == 0)
        return 0.0;
    // The smallest bucket at or below which `fraction` of the values lie.
    std::uint64_t rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    // A fraction of 0 would otherwise be met by the first bucket even when it is empty.
    if (rank == 0)
        rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        seen += counts[i];
        if (seen >= rank)
            return upperMicros(static_cast<int>(i)) / 1000.0;
    }
    return upperMicros(kBuckets - 1) / 1000.0;
}

std::array<double, 4> LatencyHistogram::summaryMillis() const
{
    const Snapshot s = snapshot();
    // Read after the counts: at least every value they hold.
    const double most = static_cast<double>(maxMicros()) / 1000.0;
    std::array<double, 4> out{};
    const double fractions[3] = {0.50, 0.90, 0.99};
    for (int i = 0; i < 3; ++i)
        out[static_cast<std::size_t>(i)] = std::min(percentileMillis(s, fractions[i]), most);
    out[3] = most;
    return out;
}

BenchStats::BenchStats(int threads)
    : latency(threads), borrowWait(threads), committed(threads), waits(threads), lag(threads),
      lagMicrosTotal(threads), late(threads), skipped(threads)
{
}

long BenchStats::committedSinceError() const
{
    const long since = committed.load() - m_CommittedAtError.load();
    // Other threads may commit and fail between the two loads, which can make the difference
    // negative.
    return since > 0 ? since : 0;
}

bool BenchStats::recordError(const std::string& message)
{
    errors.fetch_add(1);
    m_CommittedAtError.store(committed.load());
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A new message starts at 0, and the increment is made under the lock, so just one thread gets
    // true for it.
    return ++m_Messages[message] == 1;
}

namespace {

std::vector<std::pair<std::string, long>> mostFirst(const std::map<std::string, long>& counts)
{
    std::vector<std::pair<std::string, long>> out(counts.begin(), counts.end());
    // The map hands the entries over in name order, and the stable sort keeps that order among
    // equal counts.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

} // namespace

std::vector<std::pair<std::string, long>> BenchStats::errorMessages() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return mostFirst(m_Messages);
}

void BenchStats::recordNullBorrow(TarnPoolErrorCode code)
{
    if (code == TarnPoolErrorCode::TimedOut) {
        timeouts.fetch_add(1);
        return;
    }
    refusedBorrows.fetch_add(1);
    std::lock_guard<std::mutex> guard(m_Mutex);
    ++m_Refusals[TarnPoolErrorCodeName(code)];
}

std::vector<std::pair<std::string, long>> BenchStats::refusalReasons() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return mostFirst(m_Refusals);
}

std::int64_t OutageClock::microsAt(Clock::time_point t) const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t - m_Begin).count();
}

void OutageClock::success(Clock::time_point start, Clock::time_point end)
{
    std::int64_t at = microsAt(end);
    // Threads finish out of order: a gap is only counted forwards in time.
    std::int64_t previous = m_LastSuccess.load(std::memory_order_relaxed);
    // Within the resolution of the last one: read only, so that the threads do not
    // take the line from each other at every transaction.
    if (at - previous < kOutageResolutionMicros) {
        // Commits that arrive out of order land here too, as their difference is negative. They
        // can still be the first recovery.
        noteRecovery(start, at);
        return;
    }
    while (at > previous && !m_LastSuccess.compare_exchange_weak(previous, at, std::memory_order_relaxed)) {
    }
    // After a successful exchange previous still holds the value replaced, so the difference is
    // the gap this thread closed. m_LastSuccess starts at 0, which makes the wait for the first
    // commit a gap as well.
    if (at > previous && at - previous > m_LongestGap.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> guard(m_GapMutex);
        // Checked again under the lock, since another thread may have stored a longer gap
        // meanwhile.
        if (at - previous > m_LongestGap.load(std::memory_order_relaxed)) {
            m_LongestGap.store(at - previous, std::memory_order_relaxed);
            m_LongestGapEnd = at;
        }
    }
    noteRecovery(start, at);
}

void OutageClock::noteRecovery(Clock::time_point start, std::int64_t at)
{
    std::int64_t failed = m_FirstFailure.load(std::memory_order_relaxed);
    // A unit already running at the failure proves nothing about recovery. With a failure at 2.0
    // s, one that ran from 1.9 to 2.1 s is passed over; one from 2.5 to 2.6 s gives a recovery of
    // 0.6 s.
    if (failed >= 0 && m_Recovered.load(std::memory_order_relaxed) < 0 && microsAt(start) > failed) {
        std::int64_t none = -1;
        m_Recovered.compare_exchange_strong(none, at, std::memory_order_relaxed);
    }
}

void OutageClock::failure(Clock::time_point when)
{
    if (m_FirstFailure.load(std::memory_order_relaxed) >= 0)
        return;
    std::int64_t none = -1;
    // Exchanging only from -1 lets one thread set the first failure; later ones leave it alone.
    m_FirstFailure.compare_exchange_strong(none, microsAt(when), std::memory_order_relaxed);
}

OutageClock::Figures OutageClock::figures(Clock::time_point end) const
{
    Figures f;
    std::int64_t last = m_LastSuccess.load();
    std::int64_t tail = microsAt(end) - last;
    std::int64_t longest, longestEnd;
    {
        std::lock_guard<std::mutex> guard(m_GapMutex);
        longest = m_LongestGap.load();
        longestEnd = m_LongestGapEnd;
    }
    // With the last success at 25 s and the end at 30 s, a tail of 5 s replaces a longest gap of 3
    // s and is reported from 25 s. Without any success the tail is the whole run.
    if (tail > longest) {
        longest = tail;
        longestEnd = microsAt(end);
    }
    f.longestOutageSeconds = static_cast<double>(longest) / 1e6;
    f.longestOutageFromSeconds = static_cast<double>(longestEnd - longest) / 1e6;
    std::int64_t failed = m_FirstFailure.load();
    std::int64_t recovered = m_Recovered.load();
    if (failed >= 0)
        f.firstFailureSeconds = static_cast<double>(failed) / 1e6;
    if (failed >= 0 && recovered >= 0)
        f.recoverySeconds = static_cast<double>(recovered - failed) / 1e6;
    return f;
}
