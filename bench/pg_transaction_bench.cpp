// Transactions on PostgreSQL through the manager: BEGIN; SELECT 1; COMMIT per
// borrow, with more threads than connections (16 and 64 over a pool of 8) and
// one connection per thread (16 over 16, also with thread affinity, where a thread
// takes back the connection it gave back last). Each thread runs for the same stretch of
// time. Counters: transactions per second, "fairness" (least / most transactions
// of any one thread), the 99th percentile of the time a borrower waited for its
// handle, and the CPU time the borrowing threads spent per transaction (user and
// system, from getrusage). Skipped without a test server.
//
// For the same transaction on dedicated connections, pgbench on the same server
// (its client CPU per transaction: its user and system time from /usr/bin/time,
// divided by the transactions it ran):
//     printf 'BEGIN;\nSELECT 1;\nCOMMIT;\n' > txn.sql
//     pgbench -n -f txn.sql -M simple -c 16 -j 16 -T 10 -h HOST -p PORT -U USER DATABASE
//     pgbench -n -f txn.sql -M prepared -c 16 -j 16 -T 10 -h HOST -p PORT -U USER DATABASE

#include "BenchStart.h"
#include "PgTestEnv.h"
#include "ThreadShares.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnPoolGuards.h>
#include <tarndbmgr/TarnTransaction.h>

#include <ace/Time_Value.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <sys/resource.h>
#include <string>
#include <vector>

namespace {

// One pool per size; a pool is named by its database, so each has one of its own.
const char* const kPool8 = "tarn_bench_pool8";
const char* const kPool16 = "tarn_bench_pool16";
const char* const kPool16Affinity = "tarn_bench_pool16_affinity";

bool g_Ready = false;

const std::chrono::milliseconds kStretch(2000);
ThreadShares<64> g_Ops;

// Every thread's borrow waits and CPU time, gathered once all threads of a run are done.
struct Waits {
    std::mutex mutex;
    std::vector<double> all;
    double cpuUs = 0;
    double transactions = 0;
    int merged = 0;
    // Over every run, the calibration runs too: what figures measured from outside
    // the program (the server's CPU time, system calls) divide by.
    double everyRun = 0;
} g_Waits;

// CPU time (user and system) of the calling thread, in microseconds.
double threadCpuUs()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_Transaction(benchmark::State& state, const char* pool)
{
    if (!g_Ready) {
        state.SkipWithError(("skipped: " + PgTestEnv::notConfiguredMessage()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    const ACE_Time_Value limit(10);
    std::vector<double> waits;
    waits.reserve(1 << 16);
    using Clock = std::chrono::steady_clock;
    const double cpuBefore = threadCpuUs();
    long ops = 0;
    long failed = 0;
    for (auto _ : state) {
        const Clock::time_point end = Clock::now() + kStretch;
        Clock::time_point asked = Clock::now();
        while (asked < end) {
            TarnTransaction* t = mgr->getTransaction(pool, &limit);
            const Clock::time_point got = Clock::now();
            waits.push_back(std::chrono::duration<double, std::micro>(got - asked).count());
            if (t == nullptr) {
                state.SkipWithError("no handle within 10 s");
                ++failed;
                break;
            }
            bool ok = t->begin("");
            try {
                SACommand cmd(t->getConnPtr()->ptr(), "SELECT 1");
                cmd.Execute();
                benchmark::DoNotOptimize(cmd.FetchNext());
            } catch (SAException&) {
                ok = false;
            }
            ok = t->commit("") && ok;
            mgr->releaseTransaction(*t);
            if (!ok) {
                state.SkipWithError("a transaction failed");
                ++failed;
                break;
            }
            ++ops;
            asked = Clock::now();
        }
        // Inside the loop: every thread has written its count before any leaves it.
        g_Ops.counts[state.thread_index()].ops = ops;
        g_Ops.counts[state.thread_index()].failures = failed;
    }
    const double cpuUs = threadCpuUs() - cpuBefore;
    state.SetItemsProcessed(ops);
    state.counters["txn_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0)
        g_Ops.report(state);

    std::lock_guard<std::mutex> guard(g_Waits.mutex);
    g_Waits.all.insert(g_Waits.all.end(), waits.begin(), waits.end());
    g_Waits.cpuUs += cpuUs;
    g_Waits.transactions += static_cast<double>(ops);
    g_Waits.everyRun += static_cast<double>(ops);
    if (++g_Waits.merged == state.threads()) {
        // The last thread of the run reports for all: counters are summed over threads.
        std::vector<double>& all = g_Waits.all;
        double p99 = 0;
        if (!all.empty()) {
            const std::size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
            std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
            p99 = all[at];
        }
        state.counters["p99_borrow_wait_us"] = p99;
        state.counters["client_cpu_us_per_txn"] =
            g_Waits.transactions > 0 ? g_Waits.cpuUs / g_Waits.transactions : 0;
        all.clear();
        g_Waits.cpuUs = 0;
        g_Waits.transactions = 0;
        g_Waits.merged = 0;
    }
}

void BM_Transaction_64ThreadsPool8(benchmark::State& state) { BM_Transaction(state, kPool8); }
BENCHMARK(BM_Transaction_64ThreadsPool8)->Threads(64)->Iterations(1)->UseRealTime();

void BM_Transaction_16ThreadsPool8(benchmark::State& state) { BM_Transaction(state, kPool8); }
BENCHMARK(BM_Transaction_16ThreadsPool8)->Threads(16)->Iterations(1)->UseRealTime();

void BM_Transaction_16ThreadsPool16(benchmark::State& state) { BM_Transaction(state, kPool16); }
BENCHMARK(BM_Transaction_16ThreadsPool16)->Threads(16)->Iterations(1)->UseRealTime();

void BM_Transaction_16ThreadsPool16Affinity(benchmark::State& state) { BM_Transaction(state, kPool16Affinity); }
BENCHMARK(BM_Transaction_16ThreadsPool16Affinity)->Threads(16)->Iterations(1)->UseRealTime();

bool createPool(const char* name, unsigned int size, bool affinity = false)
{
    PgTestEnv::exec(std::string("DROP DATABASE IF EXISTS ") + name);
    PgTestEnv::exec(std::string("CREATE DATABASE ") + name);
    TarnDBConnPool* pool = TarnDBConnPoolMgr::instance()->createDBConnPool(
        name, PgTestEnv::serverSpec(), PgTestEnv::superuser(), "", "postgres", size, size, size, "", 10);
    if (pool == nullptr)
        return false;
    TarnPoolGuards guards = pool->getGuards();
    guards.threadAffinity = affinity;
    pool->setGuards(guards);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!startBenchmarks(argc, argv))
        return 1;
    if (PgTestEnv::configured()) {
        if (!createPool(kPool8, 8) || !createPool(kPool16, 16) || !createPool(kPool16Affinity, 16, true))
            return 1;
        g_Ready = true;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "pg_transaction_bench: %.0f transactions in all runs\n", g_Waits.everyRun);
    TarnDBConnPoolMgr::destroy();
    if (g_Ready) {
        PgTestEnv::exec(std::string("DROP DATABASE IF EXISTS ") + kPool8);
        PgTestEnv::exec(std::string("DROP DATABASE IF EXISTS ") + kPool16);
        PgTestEnv::exec(std::string("DROP DATABASE IF EXISTS ") + kPool16Affinity);
    }
    return 0;
}
