// tarndb-bench's count of borrows that gave a null: a time-out only when the
// library says TimedOut, every other reason apart and by its name, from many
// threads at once.

#include "BenchStats.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

using Reasons = std::vector<std::pair<std::string, long>>;

TEST(BenchNullBorrow, OnlyATimeOutCountsAsOneAndTheOtherReasonsAreKeptByName)
{
    struct Case {
        const char* what;
        std::vector<TarnPoolErrorCode> codes;
        long timeouts, refused;
        Reasons reasons;
    };
    // In the third row four nulls split into one time-out and three refusals; NoSlots, seen twice,
    // comes before Closing, seen once. A time-out never appears among the reasons.
    const Case cases[] = {
        {"time-outs alone", {TarnPoolErrorCode::TimedOut, TarnPoolErrorCode::TimedOut}, 2, 0, {}},
        {"a pool shutting down", {TarnPoolErrorCode::Closing}, 0, 1, {{"Closing", 1}}},
        {"both, the more frequent reason first",
         {TarnPoolErrorCode::NoSlots, TarnPoolErrorCode::TimedOut, TarnPoolErrorCode::Closing,
          TarnPoolErrorCode::NoSlots},
         1, 3, {{"NoSlots", 2}, {"Closing", 1}}},
        {"a null with no reason is not a time-out", {TarnPoolErrorCode::None}, 0, 1, {{"None", 1}}},
    };
    for (const Case& c : cases) {
        // Fresh counters for each row, since the expected values are totals and not differences.
        BenchStats stats;
        for (TarnPoolErrorCode code : c.codes)
            stats.recordNullBorrow(code);
        EXPECT_EQ(stats.timeouts.load(), c.timeouts) << c.what;
        EXPECT_EQ(stats.refusedBorrows.load(), c.refused) << c.what;
        EXPECT_EQ(stats.refusalReasons(), c.reasons) << c.what;
        EXPECT_EQ(stats.errors.load(), 0) << c.what << ": a null borrow is not a database error";
    }
}

TEST(BenchNullBorrow, ThreadsCountingAtOnceLoseNothing)
{
    BenchStats stats(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&stats, t] {
            // Of 2000 calls per thread the 1000 even ones are time-outs, which gives 8 x 1000 =
            // 8000. The odd ones are refusals: four odd-numbered threads give 4000 Closing, four
            // even-numbered ones 4000 NoSlots.
            for (int i = 0; i < 2000; ++i)
                stats.recordNullBorrow(i % 2 == 0 ? TarnPoolErrorCode::TimedOut
                                                  : (t % 2 ? TarnPoolErrorCode::Closing : TarnPoolErrorCode::NoSlots));
        });
    // The totals are exact only after every thread has finished.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(stats.timeouts.load(), 8000);
    EXPECT_EQ(stats.refusedBorrows.load(), 8000);
    const Reasons reasons = stats.refusalReasons();
    // Asserted, because the lines below index both entries.
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0].second + reasons[1].second, 8000);
    // With 4000 each the two reasons tie, so the counts are checked but not which name comes
    // first.
    EXPECT_EQ(reasons[0].second, 4000);
}

} // namespace
