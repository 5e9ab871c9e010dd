#ifndef TARNDBMGR_MANAGERCALL_H
#define TARNDBMGR_MANAGERCALL_H

#include <atomic>
#include <cstddef>

#include "../common/ThreadMarks.h"

// Marks the threads inside manager calls, so that the shutdown frees a pool or a
// registry snapshot only when no call can still be using it.
//
// Each thread marks a line of its own (ThreadMarks), so that borrowers on
// different threads never write the same line. A call marks itself and only then
// reads the manager's stage; the shutdown moves the stage on and only then looks
// at the marks and waits for those inside (both sequentially consistent): either
// the call sees the new stage and leaves without touching anything, or the
// shutdown sees the call and waits for it. A call on a thread that is ending, whose
// mark is given up, counts itself in one shared count instead.
class ManagerCallCount {
public:
    // Waits until every call inside manager calls just now has left.
    static void awaitCallsInside();
    static std::atomic<long>& unmarked();
};

// Counts the calling thread in for its scope. The facade counts every call but a
// creation before it reads its implementation pointer, so that destroy() frees a
// retired implementation only once no caller can be inside it. Calls inside one
// another (a login callback that calls the manager) mark the thread once.
class CountedCall {
public:
    CountedCall() : m_pMark(ThreadMarks::ofThisThread(ThreadMarks::ManagerCall))
    {
        if (m_pMark == nullptr)
            ManagerCallCount::unmarked().fetch_add(1, std::memory_order_seq_cst);
        else if (m_pMark->depth++ == 0)
            m_pMark->enter();
    }
    ~CountedCall()
    {
        if (m_pMark == nullptr)
            ManagerCallCount::unmarked().fetch_sub(1, std::memory_order_release);
        else if (--m_pMark->depth == 0)
            m_pMark->leave();
    }

    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

private:
    ThreadMark* m_pMark;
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
