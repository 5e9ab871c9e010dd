#ifndef TARNDBMGR_MANAGERCALL_H
#define TARNDBMGR_MANAGERCALL_H

#include <atomic>
#include <cstddef>

// Counts the threads inside manager calls, so that the shutdown frees a pool or a
// registry snapshot only when no call can still be using it.
//
// The count is spread over cache lines, one per group of threads, so that
// borrowers on different threads never write the same line. A call adds itself
// to its line and only then reads the manager's stage; the shutdown moves the
// stage on and only then sums the lines (both sequentially consistent): either the
// call sees the new stage and leaves without touching anything, or the shutdown
// sees the call and waits for it.
class ManagerCallCount {
public:
    // The counter of the calling thread's line.
    static std::atomic<long>& ofThisThread();
    // Threads inside calls of any manager just now.
    static long total();
};

// Counts the calling thread in for its scope. The facade counts every call but a
// creation before it reads its implementation pointer, so that destroy() frees a
// retired implementation only once no caller can be inside it.
class CountedCall {
public:
    CountedCall() : m_Count(ManagerCallCount::ofThisThread()) { m_Count.fetch_add(1, std::memory_order_seq_cst); }
    ~CountedCall() { m_Count.fetch_sub(1, std::memory_order_release); }

    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

private:
    std::atomic<long>& m_Count;
};

// Whether a call that is counted already is admitted: while the stage is at most
// `latest`.
inline bool admittedAt(const std::atomic<int>& stage, int latest)
{
    return stage.load(std::memory_order_seq_cst) <= latest;
}

// Counts itself in and then admits itself: for the short steps of a creation,
// which the facade does not count as a whole (its set-up may take long).
class ManagerCall {
public:
    ManagerCall(const std::atomic<int>& stage, int latest) : m_Admitted(admittedAt(stage, latest)) {}

    bool admitted() const { return m_Admitted; }

    ManagerCall(const ManagerCall&) = delete;
    ManagerCall& operator=(const ManagerCall&) = delete;

private:
    // Declared first: counted before the stage is read.
    CountedCall m_Counted;
    bool m_Admitted;
};

#endif
