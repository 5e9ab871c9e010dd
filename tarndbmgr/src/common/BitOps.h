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

// How many bits are set. Without the instruction (x86-64's baseline has none) the
// compiler's builtin is a library call: the word is counted in place instead, as
// every lending does it once.
inline unsigned count(std::uint64_t v)
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__POPCNT__) || !defined(__x86_64__))
    return static_cast<unsigned>(__builtin_popcountll(v));
#else
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<unsigned>((v * 0x0101010101010101ULL) >> 56);
#endif
}

} // namespace TarnBits

#endif
