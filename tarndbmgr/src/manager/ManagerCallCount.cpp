#include "ManagerCall.h"

#include <TarnPause.h>

#include <chrono>

std::atomic<long>& ManagerCallCount::unmarked()
{
    static std::atomic<long> s_Unmarked{0};
    return s_Unmarked;
}

void ManagerCallCount::awaitCallsInside()
{
    // The marks first: a call never passes from its mark to the shared count.
    ThreadMarks::Inside inside(ThreadMarks::ManagerCall);
    while (inside.any() || unmarked().load(std::memory_order_seq_cst) > 0)
        TarnCompat::pauseFor(std::chrono::microseconds(200));
}
