#ifndef TARNDBMGR_COMMON_THREADMARKS_H
#define TARNDBMGR_COMMON_THREADMARKS_H

// Marks a thread while it is inside a call that a stop must wait for (a pool's
// lending without its lock, a manager's call), on a line only that thread writes.
// A mark on a shared line would move between threads, and a locked write to it
// would wait for the line at every call.
//
// A mark's count is odd while its thread is inside. The thread moves its count on
// and then, past a full barrier, reads whether what it calls into has begun to
// stop; the stop begins and then reads the marks: either the thread sees the
// stop, or the stop sees the thread inside and waits for its count to move on.
// Each kind of call has marks of its own, shared by every pool or manager, so a
// stop may also wait for a call into another one, which is short as well.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

struct alignas(64) ThreadMark {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> owned{false};
    // Calls of the owning thread inside one another: only the outermost moves the
    // count. Written by the owner alone.
    unsigned int depth = 0;
    ThreadMark* next = nullptr; // every mark of its kind ever made, newest first

    // Only the owning thread moves the count.
    void enter() { count.exchange(count.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst); }
    // The same without a barrier of its own, for a caller whose next step is an
    // atomic read-modify-write (sequentially consistent) before it reads whether
    // the stop has begun: on x86 that locked instruction is the barrier (no load
    // passes it, and it waits until this store is seen). Elsewhere a fence is.
    void enterBeforeLockedStep()
    {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__)
        std::atomic_signal_fence(std::memory_order_seq_cst);
#else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }
    void leave() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

class ThreadMarks {
public:
    enum Kind { Lending = 0, ManagerCall = 1, kKinds = 2 };

    // The calling thread's mark of that kind, taken at its first call and given up
    // as the thread ends for a later thread to take (by the system's thread-end
    // hook, after the thread's thread_local destructors). Null once it was given
    // up: the caller then does without (the locked path, a shared count).
    static ThreadMark* ofThisThread(Kind kind);

    // The marks of a kind inside at construction; each is out once its count
    // moved on.
    class Inside {
    public:
        explicit Inside(Kind kind);
        // Drops the marks that moved on: true while any is left.
        bool any();

    private:
        std::vector<std::pair<const ThreadMark*, std::uint64_t>> m_Marks;
    };

private:
    static ThreadMark* take(Kind kind);
};

#endif
