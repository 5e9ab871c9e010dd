#ifndef TARN_PG_QUIETCLOCK_H
#define TARN_PG_QUIETCLOCK_H

// The clock of the liveness check's short windows (a reply read to its end, a
// quiet socket, a check just made), read at every borrow of an idle connection.
//
// Where the kernel itself keeps time by the CPU's time-stamp counter (x86, its
// clock source "tsc": invariant and the same on every CPU), a stamp is a read of
// that counter, a third of the cost of the monotonic clock's read. A span is then
// measured in counter ticks at the rate found against the monotonic clock; until
// the rate is known (the first 20 ms of the process' checks) no stamp is fresh
// and every check looks at the socket. Elsewhere stamps are the monotonic clock's.
//
// The rate comes from three samples at least 10 ms apart, each a read of the
// monotonic clock between two of the counter, kept only when those two lie close
// together: a thread preempted in the middle of a sample would make the rate
// wrong for the life of the process, and every window longer by as much. The
// rates of the two intervals must agree and be those of a real CPU, or the
// monotonic clock is used after all. Nothing is locked: a fork() in the middle
// of a calibration leaves the child free to calibrate.

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#  include <x86intrin.h>
#  define TARN_PG_HAS_TSC 1
#endif

namespace pgbackend {

class PgQuietClock {
public:
    using Stamp = std::int64_t;

    static Stamp now()
    {
#if defined(TARN_PG_HAS_TSC)
        if (source() == Source::Counter)
            return static_cast<Stamp>(__rdtsc());
#endif
        return monotonicNs();
    }

    // Whether `then` lies less than `span` before `at`; never for a stamp that
    // looks later than `at` (counters of two CPUs a few ticks apart).
    static bool within(Stamp then, Stamp at, std::chrono::microseconds span)
    {
        const Stamp gone = at - then;
        return gone >= 0 && gone < inStamps(span);
    }

    // Taken where a check looks at the socket anyway: brings the counter's rate in.
    static void calibrate();

    // For tests: whether the rate is known, where stamps are counter ticks.
    static bool calibrated() { return source() != Source::Counter || s_TicksPer64Us.load(std::memory_order_relaxed) > 0; }
    // For tests: whether stamps are the counter's.
    static bool onCounter() { return source() == Source::Counter; }
    // For tests: where a calibration may be held up, as a preemption would.
    enum class Gap { BeforeClock, AfterClock, Storing };
    using Stall = void (*)(Gap);
    static void setStall(Stall stall) { s_Stall.store(stall, std::memory_order_relaxed); }
    // For tests: back to the start, as in a new process.
    static void forget();

private:
    enum class Source : int { Unknown = 0, Counter = 1, Monotonic = 2 };

    static Source source()
    {
        const Source s = static_cast<Source>(s_Source.load(std::memory_order_relaxed));
        return s != Source::Unknown ? s : decide();
    }
    static Source decide();
    static Stamp monotonicNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static Stamp inStamps(std::chrono::microseconds span)
    {
        if (source() != Source::Counter)
            return span.count() * 1000;
        // 0 until calibrated: nothing is fresh.
        return s_TicksPer64Us.load(std::memory_order_relaxed) * span.count() / 64;
    }

    static std::atomic<int> s_Source;
    // Counter ticks in 64 µs, 0 until known.
    static std::atomic<std::int64_t> s_TicksPer64Us;
    static std::atomic<Stall> s_Stall;
};

} // namespace pgbackend

#endif
