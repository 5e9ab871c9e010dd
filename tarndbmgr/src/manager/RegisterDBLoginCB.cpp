#include "LoginCallback.h"

#include <tarndbmgr/DBLoginCB.h>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <atomic>

namespace {
// Set at most once; read by pool creation without the registration lock.
std::atomic<DBLoginCB> s_LoginCallback{nullptr};
} // namespace

DBLoginCB registeredLoginCallback() { return s_LoginCallback.load(std::memory_order_acquire); }

int registerDBLoginCB(DBLoginCB cb)
{
    if (s_LoginCallback.load(std::memory_order_acquire) != nullptr)
        return 0;
    static ACE_Thread_Mutex s_LoginCallbackMutex;
    ACE_Guard<ACE_Thread_Mutex> guard(s_LoginCallbackMutex);
    // The first registration wins; null leaves the way open for a later one.
    if (s_LoginCallback.load(std::memory_order_relaxed) == nullptr)
        s_LoginCallback.store(cb, std::memory_order_release);
    return 0;
}
