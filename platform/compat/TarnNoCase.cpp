#include "TarnNoCase.h"

namespace TarnCompat {

namespace {

// ASCII only: the C locale's tolower, without reading the locale.
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

} // namespace

int compareNoCase(const char* a, const char* b)
{
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    for (;; ++a, ++b) {
        const int ca = lower(static_cast<unsigned char>(*a));
        const int cb = lower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

} // namespace TarnCompat
