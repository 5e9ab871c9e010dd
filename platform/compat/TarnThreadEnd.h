#ifndef TARNDBMGR_COMPAT_TARNTHREADEND_H
#define TARNDBMGR_COMPAT_TARNTHREADEND_H

#include <tarndbmgr/TarnExport.h>

namespace TarnCompat {

// One value per thread and a call with it as the thread ends, from the system's
// own thread-end hook (a POSIX thread key, a Windows fibre-local slot), not from a
// thread_local destructor: where the compiler emulates thread_local (MinGW), the
// other thread_locals may be gone when such a destructor runs. The call gets the
// value itself; it must not wait for other threads, since on Windows a thread
// that ends may hold the loader lock.
class TARN_PLATFORM_API ThreadEndSlot {
public:
    using AtEnd = void (*)(void* value);

    explicit ThreadEndSlot(AtEnd atEnd);
    // Slots live as long as the process: a thread may end while it is going.
    ~ThreadEndSlot() = default;

    // This thread's value: atEnd(value) runs as the thread ends unless it is null.
    void set(void* value);
    // This thread's value; null before set, and once atEnd has run.
    void* get() const;

    ThreadEndSlot(const ThreadEndSlot&) = delete;
    ThreadEndSlot& operator=(const ThreadEndSlot&) = delete;

private:
    unsigned long m_Key;
};

} // namespace TarnCompat

#endif
