#include "ThreadMarks.h"

#include <TarnThreadEnd.h>

#include <memory>

namespace {

// Marks are never freed: a stop may read any of them at any time. There are never
// more of a kind than the threads that have been inside such calls at once.
std::atomic<ThreadMark*> s_Marks[ThreadMarks::kKinds];

// Constant-initialised and in the initial TLS block: reading them costs no guard
// and no call. Trivially destructible, so that nothing of the marks hangs on the
// order in which a thread's thread_locals go.
__attribute__((tls_model("initial-exec"))) thread_local ThreadMark* t_Marks[ThreadMarks::kKinds] = {};
__attribute__((tls_model("initial-exec"))) thread_local bool t_Ended = false;

// Gives a mark up as its thread ends, from the system's thread-end hook, which
// runs after the thread's thread_local destructors (a manager call from one of
// them still has its mark) and hands over the mark itself: no thread_local needs
// to be read to find it. Later calls of the thread find no mark.
void giveUp(void* mark)
{
    static_cast<ThreadMark*>(mark)->owned.store(false, std::memory_order_release);
    for (ThreadMark*& cached : t_Marks)
        if (cached == mark)
            cached = nullptr;
    t_Ended = true;
}

TarnCompat::ThreadEndSlot& endSlot(ThreadMarks::Kind kind)
{
    static TarnCompat::ThreadEndSlot s_Slots[ThreadMarks::kKinds] = {TarnCompat::ThreadEndSlot(giveUp),
                                                                    TarnCompat::ThreadEndSlot(giveUp)};
    return s_Slots[kind];
}

} // namespace

ThreadMark* ThreadMarks::ofThisThread(Kind kind)
{
    ThreadMark* mark = t_Marks[kind];
    return mark != nullptr ? mark : take(kind);
}

ThreadMark* ThreadMarks::take(Kind kind)
{
    if (t_Ended)
        return nullptr;
    TarnCompat::ThreadEndSlot& atEnd = endSlot(kind);
    // A mark given up is outside (its count even, no call open): its next owner
    // goes on counting.
    for (ThreadMark* m = s_Marks[kind].load(std::memory_order_acquire); m != nullptr; m = m->next) {
        bool owned = false;
        if (!m->owned.load(std::memory_order_relaxed) &&
            m->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
            atEnd.set(m);
            t_Marks[kind] = m;
            return m;
        }
    }
    auto made = std::make_unique<ThreadMark>();
    made->owned.store(true, std::memory_order_relaxed);
    ThreadMark* mark = made.release();
    ThreadMark* head = s_Marks[kind].load(std::memory_order_relaxed);
    do {
        mark->next = head;
    } while (!s_Marks[kind].compare_exchange_weak(head, mark, std::memory_order_release, std::memory_order_relaxed));
    atEnd.set(mark);
    t_Marks[kind] = mark;
    return mark;
}

ThreadMarks::Inside::Inside(Kind kind)
{
    for (const ThreadMark* m = s_Marks[kind].load(std::memory_order_acquire); m != nullptr; m = m->next) {
        const std::uint64_t count = m->count.load(std::memory_order_seq_cst);
        if (count % 2 != 0)
            m_Marks.emplace_back(m, count);
    }
}

bool ThreadMarks::Inside::any()
{
    std::size_t kept = 0;
    for (const auto& entry : m_Marks)
        if (entry.first->count.load(std::memory_order_acquire) == entry.second)
            m_Marks[kept++] = entry;
    m_Marks.resize(kept);
    return kept != 0;
}
