// tarndb-bench's latency histogram: percentiles read from its buckets, in order
// and never above the largest value recorded.

#include "BenchStats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(BenchHistogram, PercentilesStayInOrderAndAtOrBelowTheLargestValue)
{
    struct Case {
        const char* name;
        std::vector<std::uint64_t> micros;
    };
    // A value near the bottom of its bucket: the bucket's upper edge lies above it.
    const std::vector<Case> cases = {
        {"one value", {3021527}},
        {"a slow tail", {20991, 20991, 36351, 3021527}},
        {"exact small values", {5, 7, 9}},
    };
    for (const Case& c : cases) {
        LatencyHistogram h(2);
        int part = 0;
        for (std::uint64_t v : c.micros)
            h.record(v, part++);
        const std::array<double, 4> s = h.summaryMillis();
        const double most = static_cast<double>(c.micros.back()) / 1000.0;
        EXPECT_DOUBLE_EQ(s[3], most) << c.name;
        EXPECT_LE(s[0], s[1]) << c.name;
        EXPECT_LE(s[1], s[2]) << c.name;
        EXPECT_LE(s[2], s[3]) << c.name;
    }
}

TEST(BenchHistogram, APercentileKeepsAboutOnePointFivePercentOfItsValue)
{
    LatencyHistogram h;
    for (int i = 0; i < 99; ++i)
        h.record(1000);
    h.record(500000);
    const std::array<double, 4> s = h.summaryMillis();
    EXPECT_NEAR(s[0], 1.0, 0.016);
    EXPECT_NEAR(s[2], 1.0, 0.016);
    EXPECT_DOUBLE_EQ(s[3], 500.0);
}

} // namespace
