#include "PgQuietClock.h"

#include <fstream>
#include <mutex>
#include <string>

namespace pgbackend {

std::atomic<int> PgQuietClock::s_Source{0};
std::atomic<std::int64_t> PgQuietClock::s_TicksPer64Us{0};

namespace {

// The rate is measured over at least this long: the monotonic clock's reads then
// err by far less than the margin below.
const std::int64_t kCalibrationNs = 10000000;

std::mutex s_CalibrationMutex;
std::int64_t s_FirstTicks = 0;
std::int64_t s_FirstNs = 0;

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
    s_Source.compare_exchange_strong(unknown, static_cast<int>(s), std::memory_order_relaxed);
    return static_cast<Source>(s_Source.load(std::memory_order_relaxed));
}

void PgQuietClock::calibrate()
{
#if defined(TARN_PG_HAS_TSC)
    if (source() != Source::Counter || s_TicksPer64Us.load(std::memory_order_relaxed) > 0)
        return;
    std::lock_guard<std::mutex> lock(s_CalibrationMutex);
    const std::int64_t ticks = static_cast<std::int64_t>(__rdtsc());
    const std::int64_t ns = monotonicNs();
    if (s_FirstNs == 0) {
        s_FirstTicks = ticks;
        s_FirstNs = ns;
        return;
    }
    const std::int64_t spentNs = ns - s_FirstNs;
    const std::int64_t spentTicks = ticks - s_FirstTicks;
    if (spentNs < kCalibrationNs || spentTicks <= 0)
        return;
    // A hundredth less: a span measured in ticks never comes out longer than asked.
    const std::int64_t per64Us = static_cast<std::int64_t>(static_cast<double>(spentTicks) * 64000.0 /
                                                           static_cast<double>(spentNs) * 0.99);
    if (per64Us > 0)
        s_TicksPer64Us.store(per64Us, std::memory_order_relaxed);
#endif
}

} // namespace pgbackend
