#ifndef TARNDBMGR_POOL_LENDINGMARKS_H
#define TARNDBMGR_POOL_LENDINGMARKS_H

// Marks a thread while it lends without a pool's lock, on a line only that thread
// writes, so that a pool's stop can wait for every borrower that may still be
// inside it. A mark on the slot's own line would move between threads with the
// slot, and its locked write would wait for the line at every borrow.
//
// A mark's count is odd while its thread is inside. The thread moves its count on
// and then, past a full barrier, reads whether the pool has closed; the stop closes
// the pool and then reads the marks: either the borrower sees the close, or the
// stop sees the borrower inside and waits for its count to move on. One mark
// serves every pool, so a stop may also wait for a borrower of another pool, which
// leaves within a few instructions as well.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

struct alignas(64) LendingMark {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> owned{false};
    LendingMark* next = nullptr; // every mark ever made, newest first

    // Only the owning thread moves the count. The borrower's next step must be a
    // claim of the lender's (an atomic read-modify-write, sequentially consistent)
    // or its count in the pool's borrowers, before it reads whether the pool has
    // closed: on x86 that locked instruction is the barrier (no load passes it, and
    // it waits until this store is seen), so the mark costs no second one.
    // Elsewhere a fence is.
    void enter()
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

class LendingMarks {
public:
    // The calling thread's mark, taken at its first borrow and given up as it ends
    // for a later thread to take. Null while the thread ends: the caller then
    // lends the locked way.
    static LendingMark* ofThisThread();

    // The marks inside at construction; each is out once its count moved on.
    class Inside {
    public:
        Inside();
        // Drops the marks that moved on: true while any is left.
        bool any();

    private:
        std::vector<std::pair<const LendingMark*, std::uint64_t>> m_Marks;
    };

private:
    static LendingMark* take();
};

#endif
