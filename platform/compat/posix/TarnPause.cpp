#include "TarnPause.h"

#include <cerrno>
#include <ctime>

namespace TarnCompat {

void pauseFor(std::chrono::nanoseconds time)
{
    if (time.count() <= 0)
        return;
    timespec left{static_cast<time_t>(time.count() / 1000000000), static_cast<long>(time.count() % 1000000000)};
    // A signal cuts the sleep short: the rest is slept again.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

} // namespace TarnCompat
