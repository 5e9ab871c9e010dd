// The bit scans the lender and the statistics count on, against plain loops, on
// words that put bits at both ends and in every byte.

#include "common/BitOps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

unsigned plainCount(std::uint64_t v)
{
    unsigned n = 0;
    for (int i = 0; i < 64; ++i)
        n += static_cast<unsigned>((v >> i) & 1);
    return n;
}

unsigned plainLowest(std::uint64_t v)
{
    unsigned i = 0;
    while (((v >> i) & 1) == 0)
        ++i;
    return i;
}

unsigned plainHighest(std::uint64_t v)
{
    unsigned i = 63;
    while (((v >> i) & 1) == 0)
        --i;
    return i;
}

TEST(BitOps, CountLowestAndHighestAgreeWithPlainLoops)
{
    std::vector<std::uint64_t> words = {1,
                                        std::uint64_t(1) << 63,
                                        ~std::uint64_t(0),
                                        0x8000000000000001ULL,
                                        0x5555555555555555ULL,
                                        0xaaaaaaaaaaaaaaaaULL,
                                        0x0f0f0f0f0f0f0f0fULL,
                                        0xff00ff00ff00ff00ULL,
                                        0x00000000ffffffffULL,
                                        0xffffffff00000000ULL};
    std::mt19937_64 draw(20261225);
    // Random words with their lowest bits cleared to a varying depth, so that the
    // lowest set bit moves too.
    for (int i = 0; i < 1000; ++i)
        if (std::uint64_t w = draw() & (~std::uint64_t(0) << (i % 64)))
            words.push_back(w);
    EXPECT_EQ(TarnBits::count(0), 0u);
    for (std::uint64_t w : words) {
        SCOPED_TRACE(w);
        EXPECT_EQ(TarnBits::count(w), plainCount(w));
        EXPECT_EQ(TarnBits::lowest(w), plainLowest(w));
        EXPECT_EQ(TarnBits::highest(w), plainHighest(w));
    }
}

} // namespace
