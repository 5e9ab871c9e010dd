#include "ManagerCall.h"

#include <chrono>
#include <thread>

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
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}
