// Borrowing a handle and giving it back, from 1 to 16 threads at once: on an idle
// SQLite pool with no statement (the pool's own cost, lock included), and on
// PostgreSQL with one SELECT 1 per borrow (skipped without a test server). Then
// 16 and 64 threads over 8 handles, each borrowing with a time limit for a fixed
// time: throughput, and fairness as the least over the most borrows of a thread.

#include "BenchStart.h"
#include "PgTestEnv.h"
#include "TempDir.h"
#include "ThreadShares.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

const unsigned int kHandles = 16; // one per thread at most: no borrower waits

const unsigned int kContendedHandles = 8;
const int kMaxThreads = 64;

std::unique_ptr<TarnDBConnPool> g_SQLite;
std::unique_ptr<TarnDBConnPool> g_Postgres;
std::unique_ptr<TarnDBConnPool> g_Contended;

// Borrows per thread in the contended case.
ThreadShares<kMaxThreads> g_Ops;

void BM_BorrowReturn_SQLite(benchmark::State& state)
{
    TarnDBConnPool& pool = *g_SQLite;
    for (auto _ : state) {
        TarnTransaction* t = pool.getTransaction(nullptr);
        benchmark::DoNotOptimize(t);
        pool.releaseTransaction(*t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BorrowReturn_SQLite)->ThreadRange(1, 16)->UseRealTime();

// False, with the case marked skipped, when no test server is configured.
bool postgresReady(benchmark::State& state)
{
    if (g_Postgres)
        return true;
    state.SkipWithError(("skipped: " + PgTestEnv::notConfiguredMessage()).c_str());
    for (auto _ : state) {
    }
    return false;
}

// The idle cycle of a PostgreSQL pool, beside SQLite's above: what its liveness
// check before each lending costs.
void BM_BorrowReturn_Postgres(benchmark::State& state)
{
    if (!postgresReady(state))
        return;
    TarnDBConnPool& pool = *g_Postgres;
    for (auto _ : state) {
        TarnTransaction* t = pool.getTransaction(nullptr);
        benchmark::DoNotOptimize(t);
        pool.releaseTransaction(*t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BorrowReturn_Postgres)->Threads(1)->UseRealTime();

void BM_BorrowSelectReturn_Postgres(benchmark::State& state)
{
    if (!postgresReady(state))
        return;
    TarnDBConnPool& pool = *g_Postgres;
    for (auto _ : state) {
        TarnTransaction* t = pool.getTransaction(nullptr);
        SACommand cmd(t->getConnPtr()->ptr(), "SELECT 1");
        cmd.Execute();
        benchmark::DoNotOptimize(cmd.FetchNext());
        pool.releaseTransaction(*t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BorrowSelectReturn_Postgres)->ThreadRange(1, 16)->UseRealTime();

void BM_BorrowReturn_Contended(benchmark::State& state)
{
    TarnDBConnPool& pool = *g_Contended;
    const ACE_Time_Value limit(5);
    long ops = 0;
    long missed = 0;
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 32; ++i) {
                TarnTransaction* t = pool.getTransaction(&limit);
                if (t == nullptr) {
                    ++missed;
                    continue;
                }
                pool.releaseTransaction(*t);
                ++ops;
            }
        }
        // Inside the loop: every thread has written its count before any leaves it.
        g_Ops.counts[state.thread_index()].ops = ops;
        g_Ops.counts[state.thread_index()].failures = missed;
    }
    state.SetItemsProcessed(ops);
    // Counters are summed over the threads: only the first reports.
    if (state.thread_index() == 0)
        g_Ops.report(state);
}
BENCHMARK(BM_BorrowReturn_Contended)->Threads(16)->Threads(64)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (!startBenchmarks(argc, argv))
        return 1;

    TempDir dir("tarn-bench");
    g_SQLite = std::make_unique<TarnDBConnPool>();
    if (g_SQLite->database(dir.file("bench.db"), "", "", "", "sqlite", kHandles, kHandles, kHandles, "") != 0)
        return 1;
    g_Contended = std::make_unique<TarnDBConnPool>();
    if (g_Contended->database(dir.file("contended.db"), "", "", "", "sqlite", kContendedHandles, kContendedHandles,
                              kContendedHandles, "") != 0)
        return 1;
    if (PgTestEnv::configured()) {
        g_Postgres = std::make_unique<TarnDBConnPool>();
        if (g_Postgres->database(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                                 "postgres", kHandles, kHandles, kHandles, "") != 0)
            return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_Contended.reset();
    g_Postgres.reset();
    g_SQLite.reset();
    return 0;
}
