#ifndef TARNDBMGR_SAREFCOUNT_H
#define TARNDBMGR_SAREFCOUNT_H

#include "TarnExport.h"

#include <atomic>

// An intrusive, thread-safe reference count; the object deletes itself when the
// last reference goes.
class TARN_PLATFORM_API SARefCount {
public:
    void addRef() noexcept { m_Refs.fetch_add(1, std::memory_order_relaxed); }
    void releaseRef() noexcept
    {
        if (m_Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    long refCount() const noexcept { return m_Refs.load(std::memory_order_relaxed); }

    SARefCount(const SARefCount&) = delete;
    SARefCount& operator=(const SARefCount&) = delete;

protected:
    SARefCount() = default;
    virtual ~SARefCount();

private:
    std::atomic<long> m_Refs{0};
};

#endif
