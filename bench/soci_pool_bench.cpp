// For comparison: SOCI's connection_pool over 8 SQLite sessions, leased with a
// time limit of 5 s and given back with no statement, at 1, 4, 16 and 64 threads,
// each for a fixed stretch, with the same fairness counter (least / most borrows
// of any one thread) as the pool's own benchmarks. Built only where Debian's
// libsoci-dev is installed.

#include "TempDir.h"

// Debian's build of SOCI turns its Boost conversions on, and its package does not
// bring Boost's headers; a pool and a session need none of them.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/connection-pool.h>
#include <soci/session.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "ThreadShares.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

const std::size_t kSessions = 8;
const int kMaxThreads = 64;
const std::chrono::milliseconds kStretch(1000);

std::unique_ptr<soci::connection_pool> g_Pool;

ThreadShares<kMaxThreads> g_Ops;

void BM_SociLeaseGiveBack(benchmark::State& state)
{
    const int self = state.thread_index();
    soci::connection_pool& pool = *g_Pool;
    long ops = 0;
    long failures = 0;
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + kStretch;
        do {
            for (int i = 0; i < 64; ++i) {
                std::size_t pos = 0;
                if (!pool.try_lease(pos, 5000)) {
                    ++failures;
                    continue;
                }
                benchmark::DoNotOptimize(pool.at(pos));
                pool.give_back(pos);
                ++ops;
            }
        } while (std::chrono::steady_clock::now() < end);
        g_Ops.counts[self].ops = ops;
        g_Ops.counts[self].failures = failures;
    }
    state.SetItemsProcessed(ops);
    if (self == 0)
        g_Ops.report(state);
}
BENCHMARK(BM_SociLeaseGiveBack)->Apply(atEveryThreadCount);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TempDir dir("tarn-soci-bench");
    const std::string file = dir.file("bench.db");
    g_Pool = std::make_unique<soci::connection_pool>(kSessions);
    try {
        for (std::size_t i = 0; i < kSessions; ++i)
            g_Pool->at(i).open(soci::sqlite3, "db=" + file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot open the SQLite sessions in %s: %s\n", file.c_str(), e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_Pool.reset();
    return 0;
}
