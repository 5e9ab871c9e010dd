#ifndef TARN_TESTS_MUSTFINISH_H
#define TARN_TESTS_MUSTFINISH_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

// Waits for a piece of work that a hang would keep from finishing. A hang cannot
// be cleaned up after (its thread holds locks and the test's objects), so it is
// reported and the program ends at once, instead of running into the test's
// time-out.
// Returns what the work gave.
template <class T>
T mustFinish(std::future<T>& done, std::chrono::milliseconds limit, const char* what)
{
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not finish within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

#endif
