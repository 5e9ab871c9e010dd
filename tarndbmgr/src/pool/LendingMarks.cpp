#include "LendingMarks.h"

#include <memory>

namespace {

// Marks are never freed: a stop may read any of them at any time. There are never
// more than the threads that have borrowed at once.
std::atomic<LendingMark*> s_Marks{nullptr};

// Constant-initialised and in the initial TLS block: reading them costs no guard
// and no call.
__attribute__((tls_model("initial-exec"))) thread_local LendingMark* t_Mark = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_Ended = false;

// Gives the thread's mark up as the thread ends. Later destructors of the thread
// that borrow find no mark and lend the locked way.
struct GiveUpAtThreadEnd {
    ~GiveUpAtThreadEnd()
    {
        if (t_Mark != nullptr)
            t_Mark->owned.store(false, std::memory_order_release);
        t_Mark = nullptr;
        t_Ended = true;
    }
};

} // namespace

LendingMark* LendingMarks::ofThisThread()
{
    LendingMark* mark = t_Mark;
    return mark != nullptr ? mark : take();
}

LendingMark* LendingMarks::take()
{
    if (t_Ended)
        return nullptr;
    static thread_local GiveUpAtThreadEnd giveUp;
    (void)giveUp;
    // A mark given up is outside (its count even): its next owner goes on counting.
    for (LendingMark* m = s_Marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
        bool owned = false;
        if (!m->owned.load(std::memory_order_relaxed) &&
            m->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
            t_Mark = m;
            return m;
        }
    }
    auto made = std::make_unique<LendingMark>();
    made->owned.store(true, std::memory_order_relaxed);
    LendingMark* mark = made.release();
    LendingMark* head = s_Marks.load(std::memory_order_relaxed);
    do {
        mark->next = head;
    } while (!s_Marks.compare_exchange_weak(head, mark, std::memory_order_release, std::memory_order_relaxed));
    t_Mark = mark;
    return mark;
}

LendingMarks::Inside::Inside()
{
    for (const LendingMark* m = s_Marks.load(std::memory_order_acquire); m != nullptr; m = m->next) {
        const std::uint64_t count = m->count.load(std::memory_order_seq_cst);
        if (count % 2 != 0)
            m_Marks.emplace_back(m, count);
    }
}

bool LendingMarks::Inside::any()
{
    std::size_t kept = 0;
    for (const auto& entry : m_Marks)
        if (entry.first->count.load(std::memory_order_acquire) == entry.second)
            m_Marks[kept++] = entry;
    m_Marks.resize(kept);
    return kept != 0;
}
