#ifndef TARN_TESTS_PROCESSRUNQUEUE_H
#define TARN_TESTS_PROCESSRUNQUEUE_H

// The run-queue delay of every thread of this program, summed, sampled every few
// milliseconds while it lives. A thread can be held up by another that holds
// what it waits for and is itself kept from a CPU; a bound that allows for what
// its own thread lost (RunQueueDelay.h) can then allow for this as well. Summed,
// the figure overstates what any one call lost: on a busy machine bounds become
// loose, on a quiet one they stay as they are.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace TarnTest {

class ProcessRunQueue {
public:
    ProcessRunQueue();
    ~ProcessRunQueue();

    // What the program's threads waited for a CPU from fromNs to toNs (steady
    // clock), from the samples around the span; waits for a sample after toNs.
    // 0 where the kernel does not tell.
    std::int64_t lostBetweenNs(std::int64_t fromNs, std::int64_t toNs);

    ProcessRunQueue(const ProcessRunQueue&) = delete;
    ProcessRunQueue& operator=(const ProcessRunQueue&) = delete;

private:
    struct Sample {
        std::int64_t atNs;
        std::int64_t lostNs;
    };
    // The sum so far, threads that ended included at what they had when last seen.
    std::int64_t sumOfThreads();
    void run();

    std::mutex m_Mutex;
    std::vector<Sample> m_Samples; // oldest first, the last minute or so
    // By the sampler's thread only: each thread's wait when last seen, and what
    // threads whose number was taken again had before.
    std::map<long, std::int64_t> m_Seen;
    std::int64_t m_Before = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

} // namespace TarnTest

#endif
