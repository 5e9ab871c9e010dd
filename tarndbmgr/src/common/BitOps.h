#ifndef TARNDBMGR_COMMON_BITOPS_H
#define TARNDBMGR_COMMON_BITOPS_H

// The bit scans the lending and the statistics use on 64-bit words, through the
// compiler's own instruction where it has one.

#include <cstdint>

#if defined(_MSC_VER)
#  include <intrin.h>
#endif

namespace TarnBits {

// The index of the lowest set bit; v must not be 0.
inline unsigned lowest(std::uint64_t v)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(v));
#elif defined(_MSC_VER) && defined(_WIN64)
    unsigned long b = 0;
    _BitScanForward64(&b, v);
    return static_cast<unsigned>(b);
#else
    unsigned b = 0;
    for (; (v & 1) == 0; v >>= 1)
        ++b;
    return b;
#endif
}

// The index of the highest set bit; v must not be 0.
inline unsigned highest(std::uint64_t v)
{
#if defined(__GNUC__) || defined(__clang__)
    return 63u - static_cast<unsigned>(__builtin_clzll(v));
#elif defined(_MSC_VER) && defined(_WIN64)
    unsigned long b = 0;
    _BitScanReverse64(&b, v);
    return static_cast<unsigned>(b);
#else
    unsigned b = 0;
    while (v >>= 1)
        ++b;
    return b;
#endif
}

// How many bits are set.
inline unsigned count(std::uint64_t v)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_popcountll(v));
#else
    unsigned n = 0;
    for (; v != 0; v &= v - 1)
        ++n;
    return n;
#endif
}

} // namespace TarnBits

#endif
