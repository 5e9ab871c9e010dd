// The stand-ins for the Windows run-time calls and the platform seams: what
// callers may pass them, and that they keep their word on every platform.

#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnStamp.h>

#include <TarnNoCase.h>
#include <TarnPause.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

TEST(Compat, CaseInsensitiveComparesIgnoreCaseAndReadANullPointerAsEmptyText)
{
    struct Case {
        const char* a;
        const char* b;
        int expected; // the sign of the result
    };
    const Case cases[] = {
        {"TIMEOUT", "timeout", 0}, {"abc", "abd", -1}, {"B", "a", 1},       {"ab", "abc", -1},
        {nullptr, nullptr, 0},     {nullptr, "", 0},   {"", nullptr, 0},    {nullptr, "a", -1},
        {"a", nullptr, 1},         {"\xC4", "\xE4", -1}, // bytes beyond ASCII compare as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        // The library's own compare on every platform; the stand-in for the
        // run-time's _stricmp where the run-time has none.
        EXPECT_EQ(sign(TarnCompat::compareNoCase(c.a, c.b)), c.expected);
        EXPECT_EQ(TarnCompat::equalNoCase(c.a, c.b), c.expected == 0);
#if !defined(_WIN32)
        EXPECT_EQ(sign(_stricmp(c.a, c.b)), c.expected);
#endif
    }
}

// Back-offs ask for tens to hundreds of microseconds. Where a sleep below a
// millisecond returns at once (Windows), such a back-off spins.
TEST(Compat, APauseBelowAMillisecondWaitsAtLeastWhatWasAsked)
{
    using namespace std::chrono;
    for (const nanoseconds asked : {nanoseconds(microseconds(50)), nanoseconds(microseconds(120)),
                                    nanoseconds(microseconds(300)), nanoseconds(milliseconds(2))}) {
        SCOPED_TRACE(std::to_string(asked.count()) + " ns");
        const auto start = steady_clock::now();
        TarnCompat::pauseFor(asked);
        const auto slept = steady_clock::now() - start;
        EXPECT_GE(slept, asked);
        // A loaded machine may oversleep; a pause that waits a tick of 15.6 ms for
        // 50 us would still pass, and still serve a back-off.
        EXPECT_LT(slept, asked + seconds(1));
    }
    const auto start = steady_clock::now();
    TarnCompat::pauseFor(nanoseconds(0));
    TarnCompat::pauseFor(nanoseconds(-5));
    EXPECT_LT(steady_clock::now() - start, milliseconds(100)) << "nothing asked, nothing waited";
}

// A stamp written by one thread while another reads it: the reader sees one of
// the values written, never halves of two. Halves differ in both words here.
TEST(Compat, AStampIsReadWholeWhileAnotherThreadWritesIt)
{
    const __int64 kA = 0x00000000FFFFFFFFLL, kB = static_cast<__int64>(0xFFFFFFFF00000000ULL);
    TarnStamp stamp(kA);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (long i = 0; !stop.load(std::memory_order_relaxed); ++i)
            stamp.store(i % 2 == 0 ? kB : kA);
    });
    long torn = 0;
    for (long i = 0; i < 2000000; ++i) {
        const __int64 seen = stamp;
        torn += seen != kA && seen != kB;
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn, 0);

    // Copies and assignments carry the value; the slot table is copied by tests
    // and by a resize.
    TarnStamp copy(stamp);
    EXPECT_TRUE(copy == kA || copy == kB);
    copy = 12345;
    TarnStamp other;
    EXPECT_EQ(other, 0);
    other = copy;
    EXPECT_EQ(other.load(), 12345);
}
