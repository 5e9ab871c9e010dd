// The clock of the PostgreSQL liveness windows: a span measured in its stamps is
// never longer than asked and not much shorter, once its rate is known.

#include "PgQuietClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using pgbackend::PgQuietClock;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void calibrated()
{
    PgQuietClock::calibrate();
    std::this_thread::sleep_for(12ms);
    PgQuietClock::calibrate();
    ASSERT_TRUE(PgQuietClock::calibrated());
}

TEST(PgQuietClock, ASpanThatPassedIsNotFreshAndOneThatDidNotIs)
{
    calibrated();
    // The real gap between the stamps is at least the wait.
    for (auto wait : {210us, 400us, 2000us}) {
        const PgQuietClock::Stamp then = PgQuietClock::now();
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < wait) {
        }
        EXPECT_FALSE(PgQuietClock::within(then, PgQuietClock::now(), 200us)) << wait.count() << " µs";
    }
    // The real gap is at most the bracket; a loaded machine may take a few tries
    // to keep it short.
    bool shortSeen = false;
    for (int i = 0; i < 100 && !shortSeen; ++i) {
        const Clock::time_point start = Clock::now();
        const PgQuietClock::Stamp then = PgQuietClock::now();
        const Clock::time_point until = start + 120us;
        while (Clock::now() < until) {
        }
        const PgQuietClock::Stamp at = PgQuietClock::now();
        if (Clock::now() - start >= 190us)
            continue;
        shortSeen = true;
        EXPECT_TRUE(PgQuietClock::within(then, at, 200us));
        // A stamp that looks later than the moment compared is never fresh.
        EXPECT_FALSE(PgQuietClock::within(at, then, 200us));
    }
    EXPECT_TRUE(shortSeen);
}

} // namespace
