/*
 * Supplies a few Windows runtime calls on other platforms, plus a calendar clock shifted by one
 * process-wide atomic offset and a memory fill that is not optimised away.
 */
#include "tarndbmgr/TarnCompat.h"

#include "TarnNoCase.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace {
std::atomic<__int64> s_offset{0};
}

#if !defined(_WIN32)
__int64 _time64(__int64* out)
{
    // Relaxed order is enough, as no other data here is published through the offset.
    __int64 now = static_cast<__int64>(std::time(nullptr)) + s_offset.load(std::memory_order_relaxed);
    if (out)
        *out = now;
    return now;
}

// buf needs up to 33 chars, for base 2 with its terminator. Only base 10 writes a sign: -1 in base
// 16 gives ffffffff.
char* _itoa(int value, char* buf, int radix)
{
    if (radix < 2 || radix > 36) {
        buf[0] = '\0';
        return buf;
    }
    // Work on the magnitude as unsigned so INT_MIN does not overflow.
    unsigned int mag = value < 0 && radix == 10 ? 0u - static_cast<unsigned int>(value)
                                                : static_cast<unsigned int>(value);
    char tmp[40];
    int n = 0;
    // Digits come out lowest first, and the do-while makes 0 yield one digit.
    do {
        unsigned int d = mag % static_cast<unsigned int>(radix);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        mag /= static_cast<unsigned int>(radix);
    } while (mag != 0);
    int i = 0;
    if (value < 0 && radix == 10)
        buf[i++] = '-';
    while (n > 0)
        buf[i++] = tmp[--n];
    buf[i] = '\0';
    return buf;
}

int _stricmp(const char* a, const char* b) { return TarnCompat::compareNoCase(a, b); }

void Sleep(unsigned long milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
#endif

namespace TarnCompat {

void setCalendarOffset(__int64 seconds) { s_offset.store(seconds, std::memory_order_relaxed); }

__int64 calendarOffset() { return s_offset.load(std::memory_order_relaxed); }

#if defined(_WIN32)
__int64 calendarSeconds() { return ::_time64(nullptr) + s_offset.load(std::memory_order_relaxed); }
#else
// The _time64 above has already added the offset; adding it here would count it twice.
__int64 calendarSeconds() { return _time64(nullptr); }
#endif

void secureFill(void* p, std::size_t n, unsigned char value)
{
    // Stores through a volatile pointer are observable behaviour: they cannot be elided.
    volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        q[i] = value;
    // Limits reordering by the compiler only; it gives no ordering between threads.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace TarnCompat
