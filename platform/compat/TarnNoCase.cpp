/*
 * Folds only A to Z and compares byte by byte, the unbounded form running through the bounded one.
 */
#include "TarnNoCase.h"

namespace TarnCompat {

namespace {

// ASCII only: the C locale's tolower, without reading the locale.
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

} // namespace

// The largest size_t as the limit leaves the terminating zero to end the loop.
int compareNoCase(const char* a, const char* b) { return compareNoCaseN(a, b, static_cast<std::size_t>(-1)); }

int compareNoCaseN(const char* a, const char* b, std::size_t n)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (; n != 0; ++a, ++b, --n) {
        const int ca = lower(static_cast<unsigned char>(*a));
        const int cb = lower(static_cast<unsigned char>(*b));
        // Two zeros give 0; "ab" against "abc" gives 0 - 99.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

} // namespace TarnCompat
