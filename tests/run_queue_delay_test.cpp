// The waits for a CPU that time bounds in the tests leave out: counted for the
// calling thread and for the whole program, and a sleep is not one of them.

#include "ProcessRunQueue.h"
#include "RunQueueDelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__linux__)
#  include <sched.h>
#endif

namespace {

using namespace std::chrono_literals;

#if defined(__linux__)
// Three threads spinning on one CPU for `span`: each waits about two thirds of it.
std::int64_t spinThreeOnOneCpu(std::chrono::milliseconds span)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    sched_getaffinity(0, sizeof one, &one);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &one))
        ++cpu;
    std::atomic<std::int64_t> lost{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 3; ++i)
        spinners.emplace_back([&] {
            cpu_set_t mine;
            CPU_ZERO(&mine);
            CPU_SET(cpu, &mine);
            sched_setaffinity(0, sizeof mine, &mine);
            const TarnTest::RunQueueClock clock;
            const auto end = std::chrono::steady_clock::now() + span;
            while (std::chrono::steady_clock::now() < end) {
            }
            lost.fetch_add(clock.lostNs());
        });
    for (std::thread& t : spinners)
        t.join();
    return lost.load();
}

TEST(RunQueueDelay, CountsWhatThreadsSharingACpuWaitForIt)
{
    TarnTest::ProcessRunQueue program;
    const std::int64_t from = TarnTest::steadyNowNs();
    const std::int64_t threads = spinThreeOnOneCpu(600ms);
    const std::int64_t to = TarnTest::steadyNowNs();
    // 3 x 600 ms of spinning on one CPU: about 1200 ms of waiting in all.
    EXPECT_GT(threads, 600 * 1000000LL);
    EXPECT_GE(program.lostBetweenNs(from, to), threads / 2);
}
#endif

TEST(RunQueueDelay, AStopwatchOfASleepingThreadKeepsTheSleep)
{
    const TarnTest::Stopwatch watch;
    std::this_thread::sleep_for(200ms);
    // A sleep is no wait for a CPU: a call that waits still shows its wait.
    EXPECT_GE(watch.elapsed(), 190ms);
}

} // namespace
