#include "PgQuietClock.h"

#include <fstream>
#include <string>

#if defined(TARN_PG_HAS_TSC)
#  include <pthread.h>
#endif

namespace pgbackend {

std::atomic<int> PgQuietClock::s_Source{0};
std::atomic<std::int64_t> PgQuietClock::s_TicksPer64Us{0};
std::atomic<PgQuietClock::Stall> PgQuietClock::s_Stall{nullptr};

namespace {

// Samples are this far apart at least: each errs by at most half its bracket
// (a few microseconds at worst), far less than the margins below over 10 ms.
const std::int64_t kCalibrationNs = 10000000;
const int kSamples = 3;

// The counter's two reads around the clock's lie at most this far apart, or the
// sample is dropped: 20 µs at 1 GHz, where a read of the clock takes 25 ns.
const std::int64_t kMaxBracketTicks = 20000;
// So many samples dropped in a row: this machine cannot read the two together.
const int kMaxDropped = 1000;

// The two intervals' rates differ by at most this part (the monotonic clock is
// slewed by 0.05 % at most), and lie between 100 MHz and 10 GHz.
const double kAgreement = 0.005;
const double kMinTicksPerNs = 0.1;
const double kMaxTicksPerNs = 10.0;

#if defined(TARN_PG_HAS_TSC)
struct Sample {
    std::atomic<std::int64_t> ticks{0}; // the middle of the bracket
    std::atomic<std::int64_t> ns{0};
};
Sample s_Kept[kSamples];
// Twice the samples kept, plus one while a thread stores the next.
std::atomic<int> s_Phase{0};
std::atomic<int> s_Dropped{0};

// A child forked while a thread of its parent was storing a sample has no such
// thread: the half-stored sample was not counted, and is taken again.
void afterFork()
{
    const int phase = s_Phase.load(std::memory_order_relaxed);
    if (phase & 1)
        s_Phase.store(phase - 1, std::memory_order_relaxed);
}
#endif

} // namespace

PgQuietClock::Source PgQuietClock::decide()
{
    Source s = Source::Monotonic;
#if defined(TARN_PG_HAS_TSC) && defined(__linux__)
    // The kernel keeps its own time by the counter only when it found the counter
    // invariant and in step on every CPU. Decided once: a counter the kernel gives
    // up later errs by far less than the windows are long.
    std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    if (in >> name && name == "tsc")
        s = Source::Counter;
#endif
    int unknown = static_cast<int>(Source::Unknown);
#if defined(TARN_PG_HAS_TSC)
    static const int registered = pthread_atfork(nullptr, nullptr, afterFork);
    (void)registered;
#endif
    s_Source.compare_exchange_strong(unknown, static_cast<int>(s), std::memory_order_relaxed);
    return static_cast<Source>(s_Source.load(std::memory_order_relaxed));
}

void PgQuietClock::calibrate()
{
#if defined(TARN_PG_HAS_TSC)
    if (source() != Source::Counter || s_TicksPer64Us.load(std::memory_order_relaxed) > 0)
        return;
    const Stall stall = s_Stall.load(std::memory_order_relaxed);
    const std::int64_t before = static_cast<std::int64_t>(__rdtsc());
    if (stall)
        stall(Gap::BeforeClock);
    const std::int64_t ns = monotonicNs();
    if (stall)
        stall(Gap::AfterClock);
    const std::int64_t after = static_cast<std::int64_t>(__rdtsc());
    if (after - before > kMaxBracketTicks || after < before) {
        if (s_Dropped.fetch_add(1, std::memory_order_relaxed) + 1 >= kMaxDropped)
            s_Source.store(static_cast<int>(Source::Monotonic), std::memory_order_relaxed);
        return;
    }
    s_Dropped.store(0, std::memory_order_relaxed);
    const std::int64_t ticks = before + (after - before) / 2;

    int phase = s_Phase.load(std::memory_order_acquire);
    if ((phase & 1) != 0 || phase >= 2 * kSamples)
        return; // another thread is storing one, or deciding
    const int kept = phase / 2;
    if (kept > 0 && ns - s_Kept[kept - 1].ns.load(std::memory_order_relaxed) < kCalibrationNs)
        return;
    // Unchanged since it was read: no sample was stored in between.
    if (!s_Phase.compare_exchange_strong(phase, phase + 1, std::memory_order_acquire))
        return;
    if (stall)
        stall(Gap::Storing);
    s_Kept[kept].ticks.store(ticks, std::memory_order_relaxed);
    s_Kept[kept].ns.store(ns, std::memory_order_relaxed);
    if (kept + 1 < kSamples) {
        s_Phase.store(phase + 2, std::memory_order_release);
        return;
    }

    double rate[kSamples - 1];
    bool plausible = true;
    for (int i = 0; i + 1 < kSamples; ++i) {
        const double spentTicks = static_cast<double>(s_Kept[i + 1].ticks.load(std::memory_order_relaxed) -
                                                      s_Kept[i].ticks.load(std::memory_order_relaxed));
        const double spentNs = static_cast<double>(s_Kept[i + 1].ns.load(std::memory_order_relaxed) -
                                                   s_Kept[i].ns.load(std::memory_order_relaxed));
        rate[i] = spentTicks / spentNs;
        plausible = plausible && rate[i] >= kMinTicksPerNs && rate[i] <= kMaxTicksPerNs;
    }
    const double low = rate[0] < rate[1] ? rate[0] : rate[1];
    const double high = rate[0] < rate[1] ? rate[1] : rate[0];
    if (!plausible || high - low > kAgreement * high) {
        // Counter stamps taken so far are not fresh by the monotonic clock's:
        // ticks and nanoseconds since boot differ by far more than a window
        // (unless the counter ran at 1 GHz to a part in a million).
        s_Source.store(static_cast<int>(Source::Monotonic), std::memory_order_relaxed);
        s_Phase.store(phase + 2, std::memory_order_release);
        return;
    }
    // A hundredth less, of the slower of the two: a span measured in ticks never
    // comes out longer than asked.
    const std::int64_t per64Us = static_cast<std::int64_t>(low * 64000.0 * 0.99);
    s_TicksPer64Us.store(per64Us, std::memory_order_relaxed);
    s_Phase.store(phase + 2, std::memory_order_release);
#endif
}

void PgQuietClock::forget()
{
    s_TicksPer64Us.store(0, std::memory_order_relaxed);
    s_Source.store(static_cast<int>(Source::Unknown), std::memory_order_relaxed);
#if defined(TARN_PG_HAS_TSC)
    s_Phase.store(0, std::memory_order_relaxed);
    s_Dropped.store(0, std::memory_order_relaxed);
#endif
}

} // namespace pgbackend
