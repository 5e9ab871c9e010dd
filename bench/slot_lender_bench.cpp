// The slot lender alone: borrow the lowest idle slot, finish the lending, give it
// back, with a time limit as a pool's borrower passes one, at 1, 4, 16 and 64
// threads over 8 slots, for a fixed stretch each. "fairness" is the least over the
// most borrows of any one thread. The spin variants show whether a waiter's brief
// spin before it sleeps pays.

#include "pool/SlotLender.h"

#include "ThreadShares.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace {

const std::size_t kSlots = 8;
const int kMaxThreads = 64;
const std::chrono::milliseconds kStretch(1000);

std::unique_ptr<SlotLender> g_Lender;

ThreadShares<kMaxThreads> g_Ops;

void BM_SlotLender(benchmark::State& state)
{
    const int self = state.thread_index();
    if (self == 0) {
        g_Lender = std::make_unique<SlotLender>(
            kSlots, kSlots, SlotLender::Spin{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
        for (std::size_t i = 0; i < kSlots; ++i) {
            g_Lender->claimEmpty(i);
            g_Lender->giveBack(i);
        }
    }
    long ops = 0;
    long failures = 0;
    for (auto _ : state) {
        SlotLender& lender = *g_Lender;
        const auto end = std::chrono::steady_clock::now() + kStretch;
        do {
            for (int i = 0; i < 64; ++i) {
                std::size_t slot = 0;
                SlotLender::Got got = lender.tryIdle(slot);
                bool waited = false;
                if (got != SlotLender::Got::Idle) {
                    LendDeadline limit(5000000000LL); // 5 s, read only if it waits
                    got = lender.await(slot, limit, false);
                    waited = true;
                }
                if (got != SlotLender::Got::Idle || !lender.finishLend(slot, waited)) {
                    ++failures;
                    continue;
                }
                lender.returnLent(slot);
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
BENCHMARK(BM_SlotLender)
    ->ArgNames({"spinners", "spin"})
    ->Args({0, 0})
    ->Args({2, 2000})
    ->Apply(atEveryThreadCount);

} // namespace

BENCHMARK_MAIN();
