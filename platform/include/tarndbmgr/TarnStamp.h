#ifndef TARNDBMGR_TARNSTAMP_H
#define TARNDBMGR_TARNSTAMP_H

#include <tarndbmgr/TarnCompat.h>

#include <atomic>

// A 64-bit time stamp that one thread writes without a lock while others read it:
// loaded and stored whole with every compiler and word size. A plain or volatile
// 64-bit access on 32-bit x86 may be made of two 32-bit ones, and a reader then
// sees half of an old stamp and half of a new one. Copies and plain assignments
// read and write it whole as well.
class TarnStamp {
public:
    constexpr TarnStamp(__int64 value = 0) noexcept : m_Value(value) {}
    TarnStamp(const TarnStamp& other) noexcept : m_Value(other.load()) {}
    TarnStamp& operator=(const TarnStamp& other) noexcept
    {
        store(other.load());
        return *this;
    }
    TarnStamp& operator=(__int64 value) noexcept
    {
        store(value);
        return *this;
    }
    operator __int64() const noexcept { return load(); }

    __int64 load() const noexcept { return m_Value.load(std::memory_order_relaxed); }
    void store(__int64 value) noexcept { m_Value.store(value, std::memory_order_relaxed); }

private:
    // A lock-free 64-bit atomic exists on every target the library is built for
    // (i686 has cmpxchg8b and 8-byte SSE moves); a lock would put a mutex on the
    // return path.
    static_assert(std::atomic<__int64>::is_always_lock_free, "64-bit stamps need lock-free atomics");
    static_assert(alignof(std::atomic<__int64>) == 8, "a 64-bit stamp must not straddle a cache line");
    std::atomic<__int64> m_Value;
};

#endif
