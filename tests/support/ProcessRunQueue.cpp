/*
 * Keeps a running history of how long the process's threads together have waited for a CPU, and
 * tells how much of that fell within a span of time. A background thread reads the kernel's
 * per-thread figures every 5 ms and appends a stamped total to m_Samples under m_Mutex.
 * lostBetweenNs only subtracts two of these totals, so a caller never reads /proc itself.
 */
#include "ProcessRunQueue.h"

#include "RunQueueDelay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__linux__)
#  include <dirent.h>
#endif

namespace TarnTest {

namespace {

const std::int64_t kEveryNs = 5000000;
const std::size_t kKept = 12000; // a minute of samples

} // namespace

// m_Thread is the last member declared, so the mutex and the samples exist before run() uses them.
ProcessRunQueue::ProcessRunQueue() : m_Thread([this] { run(); }) {}

ProcessRunQueue::~ProcessRunQueue()
{
    m_Stop.store(true);
    m_Thread.join();
}

std::int64_t ProcessRunQueue::sumOfThreads()
{
#if defined(__linux__)
    DIR* tasks = ::opendir("/proc/self/task");
    while (tasks != nullptr) {
        const dirent* e = ::readdir(tasks);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            char text[96];
            if (std::fgets(text, sizeof text, f) != nullptr) {
                const std::int64_t waiting = waitingInSchedstat(text);
                // Thread 41 last seen at 900 and now reading 200 adds 900 to m_Before and keeps
                // 200 here: the sum goes on to 1100 instead of falling.
                std::int64_t& seen = m_Seen[std::atol(e->d_name)];
                // Less than before: the number belongs to a new thread.
                if (waiting < seen)
                    m_Before += seen;
                seen = waiting;
            }
            std::fclose(f);
        }
    }
    if (tasks != nullptr)
        ::closedir(tasks);
#endif
    std::int64_t sum = m_Before;
    for (const auto& thread : m_Seen)
        sum += thread.second;
    return sum;
}

void ProcessRunQueue::run()
{
    while (!m_Stop.load()) {
        // Braces evaluate left to right: the stamp comes before the figures, so a sample stamped
        // at or after toNs was read after the span ended.
        const Sample s{steadyNowNs(), sumOfThreads()};
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            // Dropping half at once keeps the costly shift of the vector rare; the newest 6000
            // samples, about 30 seconds, stay.
            if (m_Samples.size() == kKept)
                m_Samples.erase(m_Samples.begin(), m_Samples.begin() + kKept / 2);
            m_Samples.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kEveryNs));
    }
}

// Waits at most 400 times 5 ms, about two seconds, then settles for the newest sample there is.
std::int64_t ProcessRunQueue::lostBetweenNs(std::int64_t fromNs, std::int64_t toNs)
{
    // A sample after the span, so that all it lost is counted.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            if (!m_Samples.empty() && m_Samples.back().atNs >= toNs)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_Samples.empty())
        return 0;
    // With samples at 5, 10 and 15 ms, a span from 7 to 12 is measured from 5 to 15.
    auto first = std::upper_bound(m_Samples.begin(), m_Samples.end(), fromNs,
                                  [](std::int64_t t, const Sample& s) { return t < s.atNs; });
    if (first != m_Samples.begin())
        --first;
    auto last = std::lower_bound(m_Samples.begin(), m_Samples.end(), toNs,
                                 [](const Sample& s, std::int64_t t) { return s.atNs < t; });
    if (last == m_Samples.end())
        --last;
    return std::max<std::int64_t>(0, last->lostNs - first->lostNs);
}

} // namespace TarnTest
