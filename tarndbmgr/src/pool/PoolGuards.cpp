/*
 * Turns the pool's environment settings into a guards record, and supplies the clock readings and
 * thread numbers that guards compare or report. Linux uses kernel calls; elsewhere the standard
 * library serves.
 */
#include "PoolGuards.h"

#include <tarndbmgr/TarnCommonUtils.h>

#include <chrono>

#if defined(__linux__)
#  include <sys/syscall.h>
#  include <time.h>
#  include <unistd.h>
#else
#  include <functional>
#  include <thread>
#endif

TarnPoolGuards TarnPoolGuards::fromEnvironment()
{
    TarnPoolGuards g;
    g.leakSeconds = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_LEAK_SECONDS"));
    g.maxLifetimeSeconds = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_MAX_LIFETIME"));
    g.validateIdleMs = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_VALIDATE_IDLE_MS"));
    // Unset, unreadable, zero and negative all parse to 0 and so take the default: this time-out
    // cannot be switched off.
    const int timeoutMs = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_VALIDATE_TIMEOUT_MS"));
    g.validateTimeoutMs = timeoutMs > 0 ? timeoutMs : kDefaultValidateTimeoutMs;
    g.statementTimeoutMs = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_STATEMENT_TIMEOUT_MS"));
    // Only a number above 0 switches this on: "1" does, while "true" has no leading digits, parses
    // to 0 and leaves it off.
    g.threadAffinity = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_THREAD_AFFINITY")) > 0;
    g.lazyStart = parseGuardSetting(TarnCommonUtils::Tarngetenv("DBPOOL_LAZY_START")) > 0;
    return g;
}

std::int64_t guardClockNs()
{
#if defined(__linux__)
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Widened before multiplying, since 3 s is already 3000000000 ns, too large for a 32-bit
    // signed type.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

std::int64_t guardClockLagNs()
{
#if defined(__linux__)
    static const std::int64_t lag = [] {
        timespec res;
        // Without a reported resolution, 10 ms is assumed.
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0)
            return std::int64_t(10000000);
        return static_cast<std::int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
    }();
    return lag;
#else
    return 0;
#endif
}

long currentThreadId()
{
#if defined(__linux__)
    thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
    return id;
#else
    // A hash, so it need not match the id system tools show.
    thread_local const long id = static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    return id;
#endif
}
