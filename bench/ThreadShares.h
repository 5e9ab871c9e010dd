#ifndef TARN_BENCH_THREADSHARES_H
#define TARN_BENCH_THREADSHARES_H

#include <benchmark/benchmark.h>

#include <algorithm>

// The thread counts the lending benchmarks compare, each case one stretch of
// time on the wall clock: BENCHMARK(...)->Apply(atEveryThreadCount).
inline void atEveryThreadCount(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
}

// What each thread of a case did, each count on a cache line of its own so that
// counting does not slow the threads it counts, and the counters a case reports
// from them: "fairness" is the least over the most, so starving threads show.
template <int MaxThreads>
struct ThreadShares {
    struct alignas(64) Count {
        long ops = 0;
        long failures = 0;
    };
    Count counts[MaxThreads];

    // By the case's thread 0, after every thread has stored its counts.
    void report(benchmark::State& state) const
    {
        long least = counts[0].ops, most = counts[0].ops, failures = counts[0].failures;
        for (int t = 1; t < state.threads(); ++t) {
            least = std::min(least, counts[t].ops);
            most = std::max(most, counts[t].ops);
            failures += counts[t].failures;
        }
        state.counters["fairness"] = most > 0 ? static_cast<double>(least) / static_cast<double>(most) : 0.0;
        state.counters["failures"] = static_cast<double>(failures);
        state.counters["least"] = static_cast<double>(least);
        state.counters["most"] = static_cast<double>(most);
    }
};

#endif
