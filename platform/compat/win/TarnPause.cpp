#include "TarnPause.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#  define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace TarnCompat {

namespace {

// A high-resolution timer where the system has them (Windows 10 1803 on), the
// tick-bound one otherwise: either waits, which Sleep(0) does not.
HANDLE makeTimer()
{
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    return timer != nullptr ? timer : CreateWaitableTimerW(nullptr, TRUE, nullptr);
}

} // namespace

void pauseFor(std::chrono::nanoseconds time)
{
    if (time.count() <= 0)
        return;
    const auto end = std::chrono::steady_clock::now() + time;
    HANDLE timer = makeTimer();
    for (auto left = time; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now())) {
        // Relative due times are negative, in 100 ns units, rounded up.
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>((left.count() + 99) / 100);
        if (timer == nullptr || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            Sleep(1); // no timer to be had: a whole tick is still a wait
            continue;
        }
        WaitForSingleObject(timer, INFINITE);
    }
    if (timer != nullptr)
        CloseHandle(timer);
}

} // namespace TarnCompat
