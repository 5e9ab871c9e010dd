// Borrowing a handle by name through the manager and giving it back, with a time
// limit and no statement, at 1, 4, 16 and 64 threads over 8 SQLite connections: the
// manager's path to the pool plus the pool's own lending. affinity:1 runs on a
// pool with thread affinity (TarnPoolGuards::threadAffinity), where a thread takes
// back the handle it gave back last.
//
// Each case runs every thread for the same stretch of time, so that the counter
// "fairness" (least / most borrows of any one thread) shows whether some threads
// starve while others get the handles.

#include "BenchStart.h"
#include "ThreadShares.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnPoolGuards.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const unsigned int kConnections = 8;
const std::chrono::milliseconds kStretch(1000);

// The pools without and with thread affinity, by the benchmark's argument.
std::string g_Names[2];
// Borrows of each thread in the current case; written before the end of the
// timed loop, which every thread leaves together.
ThreadShares<64> g_Ops;

void BM_ManagerBorrowReturn(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const std::size_t self = static_cast<std::size_t>(state.thread_index());
    const ACE_Time_Value limit(5);
    const std::string& name = g_Names[state.range(0) != 0 ? 1 : 0];
    long ops = 0;
    long failures = 0;
    for (auto _ : state) {
        const Clock::time_point end = Clock::now() + kStretch;
        do {
            for (int i = 0; i < 64; ++i) {
                TarnTransaction* t = TarnDBConnPoolMgr::instance()->getTransaction(name, &limit);
                if (t == nullptr) {
                    ++failures;
                    continue;
                }
                TarnDBConnPoolMgr::instance()->releaseTransaction(*t);
                ++ops;
            }
        } while (Clock::now() < end);
        g_Ops.counts[self].ops = ops;
        g_Ops.counts[self].failures = failures;
    }
    state.SetItemsProcessed(ops);
    // Counters add up over the threads: only the first one reports these.
    if (self == 0)
        g_Ops.report(state);
}
BENCHMARK(BM_ManagerBorrowReturn)
    ->ArgName("affinity")
    ->Arg(0)
    ->Arg(1)
    ->Apply(atEveryThreadCount);

} // namespace

int main(int argc, char** argv)
{
    if (!startBenchmarks(argc, argv))
        return 1;

    TempDir dir("tarn-mgr-bench");
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    mgr->setTimingPolicySwitch(false);
    for (int affine = 0; affine < 2; ++affine) {
        g_Names[affine] = dir.file(affine != 0 ? "bench-affinity.db" : "bench.db");
        TarnDBConnPool* pool = mgr->createDBConnPool(g_Names[affine], "", "bench", "", "sqlite", kConnections,
                                                     kConnections, kConnections, "", 0);
        if (pool == nullptr) {
            std::fprintf(stderr, "cannot set up the SQLite pool in %s\n", g_Names[affine].c_str());
            return 1;
        }
        TarnPoolGuards guards = pool->getGuards();
        guards.threadAffinity = affine != 0;
        pool->setGuards(guards);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TarnDBConnPoolMgr::destroy();
    return 0;
}
