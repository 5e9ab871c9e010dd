// The pool's counters and duration distributions on known data: bucket bounds,
// percentiles, the sampling of lendings for timing, and the tick's differences.

#include "pool/PoolStatsRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(DurationHistogram, EveryValueLiesInItsBucketAndNoBucketIsWiderThanAnEighth)
{
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> values;
    for (int bit = 0; bit < 46; ++bit) {
        const std::uint64_t p = std::uint64_t(1) << bit;
        values.insert(values.end(), {p - 1, p, p + 1, p + p / 3});
    }
    for (int i = 0; i < 10000; ++i)
        values.push_back(random() >> (random() % 40 + 19));

    for (std::uint64_t v : values) {
        const int b = DurationHistogram::bucketOf(v);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, DurationHistogram::kBuckets);
        if (b == DurationHistogram::kBuckets - 1)
            continue; // the catch-all for 2^45 ns and more
        const std::uint64_t low = DurationHistogram::lowerBound(b);
        const std::uint64_t width = DurationHistogram::width(b);
        EXPECT_LE(low, v) << v;
        EXPECT_LT(v, low + width) << v;
        if (low >= 8) {
            EXPECT_LE(width * 8, low) << v;
        }
    }
    // Buckets follow the values' order.
    for (std::uint64_t v = 1; v < (std::uint64_t(1) << 20); v = v * 5 / 4 + 1)
        EXPECT_LE(DurationHistogram::bucketOf(v), DurationHistogram::bucketOf(v + 1)) << v;
    EXPECT_EQ(DurationHistogram::bucketOf(std::uint64_t(1) << 50), DurationHistogram::kBuckets - 1);
    EXPECT_EQ(DurationHistogram::bucketOf(~std::uint64_t(0)), DurationHistogram::kBuckets - 1);
}

struct QuantileCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, int>> data; // value in ns, how many times
    double p50, p90, p99, max;                       // expected, in ns
};

// Names the case in the test listing instead of its bytes.
void PrintTo(const QuantileCase& c, std::ostream* os) { *os << c.name; }

class DurationQuantiles : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(DurationQuantiles, AreWithinTheBucketWidthOfTheExactOnes)
{
    const QuantileCase& c = GetParam();
    DurationHistogram h;
    std::uint64_t count = 0;
    double sum = 0;
    for (auto [value, times] : c.data)
        for (int i = 0; i < times; ++i) {
            h.record(value);
            ++count;
            sum += static_cast<double>(value);
        }
    const TarnDurationStats s = h.summary();
    EXPECT_EQ(s.count, count);
    EXPECT_NEAR(s.sumSeconds, sum * 1e-9, sum * 1e-9 * 1e-12 + 1e-15);
    EXPECT_DOUBLE_EQ(s.max, c.max * 1e-9);
    // A bucket is at most an eighth of its value wide; its middle is within half of that.
    auto near = [](double got, double want) { return std::abs(got - want) <= want / 16 + 1e-9; };
    EXPECT_PRED2(near, s.p50, c.p50 * 1e-9);
    EXPECT_PRED2(near, s.p90, c.p90 * 1e-9);
    EXPECT_PRED2(near, s.p99, c.p99 * 1e-9);
    EXPECT_LE(s.p50, s.p90);
    EXPECT_LE(s.p90, s.p99);
    EXPECT_LE(s.p99, s.max);
}

std::vector<std::pair<std::uint64_t, int>> evenly(std::uint64_t step, int n)
{
    std::vector<std::pair<std::uint64_t, int>> d;
    for (int i = 1; i <= n; ++i)
        d.push_back({step * i, 1});
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    KnownData, DurationQuantiles,
    ::testing::Values(
        // 1 µs .. 1000 µs in steps of 1 µs.
        QuantileCase{"Even", evenly(1000, 1000), 500e3, 900e3, 990e3, 1000e3},
        // 990 quick borrows and 10 that waited a second: the 99th is still quick.
        QuantileCase{"TailAtOnePercent", {{1000000, 990}, {1000000000, 10}}, 1e6, 1e6, 1e6, 1e9},
        // One more slow one and the 99th is a slow one.
        QuantileCase{"TailPastOnePercent", {{1000000, 989}, {1000000000, 11}}, 1e6, 1e6, 1e9, 1e9},
        // Exact below 8 ns: handles lent at once count 0.
        QuantileCase{"ZerosAndSmall", {{0, 50}, {3, 45}, {7, 5}}, 0, 3, 7, 7},
        // A single value is every percentile, even in the catch-all bucket.
        QuantileCase{"OneHugeValue", {{std::uint64_t(1) << 50, 1}}, double(std::uint64_t(1) << 50),
                     double(std::uint64_t(1) << 50), double(std::uint64_t(1) << 50), double(std::uint64_t(1) << 50)}),
    [](const ::testing::TestParamInfo<QuantileCase>& info) { return std::string(info.param.name); });

TEST(DurationHistogram, EmptyGivesZeros)
{
    const TarnDurationStats s = DurationHistogram().summary();
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.sumSeconds, 0);
    EXPECT_EQ(s.p50, 0);
    EXPECT_EQ(s.p99, 0);
    EXPECT_EQ(s.max, 0);
}

// Runs n lendings gapNs apart through the sampling and gives how many were timed.
int timedLendings(PoolStatsRecorder& r, std::int64_t& now, std::int64_t gapNs, int n)
{
    int timed = 0;
    for (int i = 0; i < n; ++i, now += gapNs)
        if (r.timeThisLending()) {
            r.lendingTimed(now);
            ++timed;
        }
    return timed;
}

TEST(PoolStatsRecorder, TimesEveryLendingOfASlowPoolAndASpacedSampleOfAFastOne)
{
    PoolStatsRecorder r;
    std::int64_t now = 1000000000;
    // A lending every 100 µs: all timed.
    EXPECT_EQ(timedLendings(r, now, 100000, 1000), 1000);
    // A lending every 40 ns: about one per spacing, and never fewer than one in the most.
    const int n = 1000000;
    const int timed = timedLendings(r, now, 40, n);
    const int perSpacing = static_cast<int>(PoolStatsRecorder::kSampleSpacingNs / 40);
    EXPECT_GE(timed, n / PoolStatsRecorder::kMaxSampleEvery);
    EXPECT_LE(timed, n / perSpacing * 2 + 10);
    EXPECT_GE(timed, n / perSpacing / 2);
    // Slow again: back to timing each one at once.
    now += 10000000;
    EXPECT_GE(timedLendings(r, now, 100000, 100), 99);
}

TEST(PoolStatsRecorder, CountsGoToTheirFieldsAndTheTickGivesDifferences)
{
    PoolStatsRecorder r;
    r.reserved(1);
    r.quickBorrowFolded();
    r.reserved(2);
    r.slowBorrow(true, 5000000);  // waited 5 ms
    r.slowBorrow(false, 1000000); // connected for 1 ms
    r.timedOut();
    r.threw();
    r.returned(false);
    r.returned(true);
    r.leaksFound(2);
    r.heldFor(2000000);
    r.closed(CloseReason::Trimmed, 2);
    r.closed(CloseReason::Dead);
    r.closed(CloseReason::Expired, 3);
    r.closed(CloseReason::FailedValidation, 4);
    r.closed(CloseReason::Shutdown, 5);

    TarnPoolStats s;
    // Two more lent at once and not back yet.
    PoolStatsRecorder::fill(r.copy(2), s);
    EXPECT_EQ(s.borrows, 5u);
    EXPECT_EQ(s.borrowWaits, 1u);
    EXPECT_EQ(s.borrowTimeouts, 1u);
    EXPECT_EQ(s.borrowErrors, 1u);
    EXPECT_EQ(s.returns, 2u);
    EXPECT_EQ(s.returnsInTransaction, 1u);
    EXPECT_EQ(s.leaksReported, 2u);
    EXPECT_EQ(s.peakLent, 2u);
    EXPECT_EQ(s.connectionsClosed.trimmed, 2u);
    EXPECT_EQ(s.connectionsClosed.dead, 1u);
    EXPECT_EQ(s.connectionsClosed.expired, 3u);
    EXPECT_EQ(s.connectionsClosed.failedValidation, 4u);
    EXPECT_EQ(s.connectionsClosed.shutdown, 5u);
    EXPECT_EQ(s.connectionsClosed.total(), 15u);
    // Every borrow is in the wait distribution, the quick ones as 0.
    EXPECT_EQ(s.borrowWait.count, 5u);
    EXPECT_DOUBLE_EQ(s.borrowWait.max, 0.005);
    EXPECT_NEAR(s.borrowWait.sumSeconds, 0.006, 1e-12);
    EXPECT_EQ(s.borrowWait.p50, 0);
    EXPECT_EQ(s.lentTime.count, 1u);
    EXPECT_DOUBLE_EQ(s.lentTime.max, 0.002);
    // The quick ones in the published buckets too, in the first: count and +Inf agree.
    EXPECT_EQ(s.borrowWait.buckets[0], 3u);
    EXPECT_EQ(s.borrowWait.buckets[kTarnDurationBuckets - 1], 5u);

    PoolStatsRecorder::TickFigures t = r.tick(2);
    EXPECT_EQ(t.borrows, 5u);
    EXPECT_EQ(t.timeouts, 1u);
    // One of the two in flight comes back and is folded in: no borrow is new.
    r.quickBorrowFolded();
    t = r.tick(1);
    EXPECT_EQ(t.borrows, 0u);
    r.slowBorrow(false, 10);
    t = r.tick(1);
    EXPECT_EQ(t.borrows, 1u);
    EXPECT_EQ(t.timeouts, 0u);
}

// Each duration against the published bounds: at a bound it is in that bound's
// bucket, a nanosecond above it in the next; above the last only in the count.
struct BucketCase {
    const char* name;
    std::uint64_t ns;
    int bucket; // the first published bucket that counts it; kTarnDurationBuckets: none
};

const BucketCase kBucketCases[] = {
    {"Zero", 0, 0},
    {"AtTheFirstBound", 10000, 0},
    {"JustPastTheFirst", 10001, 1},
    {"AtOneMillisecond", 1000000, 6},
    {"JustBelowTwoAndAHalfMs", 2499999, 7},
    {"JustPastOneSecond", 1000000001, 16},
    {"AtThirtySeconds", 30000000000, 19},
    {"PastThirtySeconds", 30000000001, kTarnDurationBuckets},
    {"Hours", std::uint64_t(1) << 50, kTarnDurationBuckets},
};

TEST(PublishedBuckets, CountEachDurationExactlyAtItsBound)
{
    for (const BucketCase& c : kBucketCases) {
        DurationHistogram locked;
        AtomicDurations atomic;
        // Beside a thousand durations below every bound, which only the first bucket takes.
        locked.recordZeros(1000);
        for (int i = 0; i < 1000; ++i)
            atomic.record(1);
        locked.record(c.ns);
        atomic.record(c.ns);
        for (const TarnDurationStats& s : {locked.summary(), atomic.summary()}) {
            EXPECT_EQ(s.count, 1001u) << c.name;
            for (int b = 0; b < kTarnDurationBuckets; ++b)
                EXPECT_EQ(s.buckets[b], b >= c.bucket ? 1001u : 1000u) << c.name << ", bucket " << b;
        }
    }
}

TEST(PublishedBuckets, AtomicDurationsKeepCountSumAndMaximumAndAPercentileWithinItsBucket)
{
    AtomicDurations d;
    EXPECT_EQ(d.summary().count, 0u);
    EXPECT_EQ(d.summary().p99, 0);
    for (int i = 0; i < 90; ++i)
        d.record(3000000); // 3 ms: between 2.5 and 5 ms
    for (int i = 0; i < 10; ++i)
        d.record(700000000); // 0.7 s: between 0.5 and 1 s
    const TarnDurationStats s = d.summary();
    EXPECT_EQ(s.count, 100u);
    EXPECT_NEAR(s.sumSeconds, 90 * 0.003 + 10 * 0.7, 1e-9);
    EXPECT_DOUBLE_EQ(s.max, 0.7);
    EXPECT_GE(s.p50, 0.0025);
    EXPECT_LE(s.p50, 0.005);
    EXPECT_GE(s.p99, 0.5);
    EXPECT_LE(s.p99, s.max);
}

// The recent peak over windows, driven by a clock of the test's: a window closes
// once it is kRecentPeakSeconds old, at the first snapshot after that.
TEST(PoolStatsRecorder, RecentPeakKeepsEachPeakForAWindowAndForgetsItAfterTwo)
{
    PoolStatsRecorder r;
    const std::int64_t w = std::int64_t(TarnPoolStats::kRecentPeakSeconds) * 1000000000;
    std::size_t window = 0; // the lender's current window peak
    std::size_t heldNow = 0;
    int closed = 0;
    auto snapshot = [&](std::int64_t now) {
        return r.recentPeak(
            now,
            [&] {
                ++closed;
                const std::size_t peak = std::max(window, heldNow);
                window = heldNow;
                return peak;
            },
            [&] { return std::max(window, heldNow); });
    };
    std::int64_t t = 5 * w;
    window = 7; // before the first snapshot
    EXPECT_EQ(snapshot(t), 7u);
    EXPECT_EQ(closed, 1);
    // Scrapes every half window: the peak of 7 stays while it is in either window.
    window = 0;
    heldNow = 2;
    EXPECT_EQ(snapshot(t + w / 2), 7u);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(snapshot(t + w), 2u) << "the window with the 7 closed one window ago";
    EXPECT_EQ(closed, 2);
    // A peak between snapshots is seen at the next and the one after.
    window = 9;
    EXPECT_EQ(snapshot(t + w + w / 2), 9u);
    EXPECT_EQ(snapshot(t + 2 * w), 9u);
    EXPECT_EQ(snapshot(t + 2 * w + w / 2), 9u);
    EXPECT_EQ(snapshot(t + 3 * w), 2u);
    EXPECT_EQ(closed, 4);
}

} // namespace
