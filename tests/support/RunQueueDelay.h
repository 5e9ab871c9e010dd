#ifndef TARN_TESTS_RUNQUEUEDELAY_H
#define TARN_TESTS_RUNQUEUEDELAY_H

// How long the calling thread has been ready to run but waited for a CPU, in ns,
// as the kernel counts it (/proc/thread-self/schedstat); 0 where it is not told.
// A time bound in a test adds what its thread lost this way over the interval:
// on a machine running many test programs on few cores a thread can wait for a
// CPU longer than any slack, which says nothing of the code under test.

#include <chrono>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace TarnTest {

inline std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wait from a schedstat file's text: "<time on a CPU> <time waiting for one>
// <time slices>"; 0 when it is not there.
inline std::int64_t waitingInSchedstat(const char* text)
{
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    return end != text ? std::strtoll(end, nullptr, 10) : 0;
}

inline std::int64_t runQueueDelayNs()
{
#if defined(__linux__)
    // One descriptor per thread, kept open: the call is a single pread.
    struct File {
        int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        ~File()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };
    thread_local File file;
    if (file.fd < 0)
        return 0;
    char text[96];
    const ssize_t n = ::pread(file.fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return waitingInSchedstat(text);
#else
    return 0;
#endif
}

// The run-queue delay of the calling thread since it was made.
class RunQueueClock {
public:
    RunQueueClock() : m_StartNs(runQueueDelayNs()) {}
    std::int64_t lostNs() const { return runQueueDelayNs() - m_StartNs; }

private:
    std::int64_t m_StartNs;
};

// Wall-clock time since it was made, less what the calling thread waited for a
// CPU meanwhile: for "answers at once" checks, whose fault would be a wait of
// its own, not a late turn on a busy machine.
class Stopwatch {
public:
    Stopwatch() : m_Start(std::chrono::steady_clock::now()) {}
    std::chrono::nanoseconds elapsed() const
    {
        return std::chrono::steady_clock::now() - m_Start - std::chrono::nanoseconds(m_Lost.lostNs());
    }
    double seconds() const { return std::chrono::duration<double>(elapsed()).count(); }

private:
    std::chrono::steady_clock::time_point m_Start;
    RunQueueClock m_Lost;
};

} // namespace TarnTest

#endif
