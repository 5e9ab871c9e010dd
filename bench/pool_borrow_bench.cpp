// Borrowing a handle and giving it back, from 1 to 16 threads at once: on an idle
// SQLite pool with no statement (the pool's own cost, lock included), and on
// PostgreSQL with one SELECT 1 per borrow (skipped without a test server).

#include "PgTestEnv.h"
#include "TempDir.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TraceClient.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const unsigned int kHandles = 16; // one per thread at most: no borrower waits

std::unique_ptr<TarnDBConnPool> g_SQLite;
std::unique_ptr<TarnDBConnPool> g_Postgres;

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

void BM_BorrowSelectReturn_Postgres(benchmark::State& state)
{
    if (!g_Postgres) {
        state.SkipWithError(("skipped: " + PgTestEnv::notConfiguredMessage()).c_str());
        for (auto _ : state) {
        }
        return;
    }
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

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Set-up writes a line per handle; the runs themselves write none.
    Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);

    TempDir dir("tarn-bench");
    g_SQLite = std::make_unique<TarnDBConnPool>();
    if (g_SQLite->database(dir.file("bench.db"), "", "", "", "sqlite", kHandles, kHandles, kHandles, "") != 0)
        return 1;
    if (PgTestEnv::configured()) {
        g_Postgres = std::make_unique<TarnDBConnPool>();
        if (g_Postgres->database(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                                 "postgres", kHandles, kHandles, kHandles, "") != 0)
            return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_Postgres.reset();
    g_SQLite.reset();
    return 0;
}
