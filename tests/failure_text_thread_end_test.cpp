// A thread's reason for its last null, as it ends: its own to the end, still there
// in its thread_local destructors (where the compiler's thread_local is native),
// and (Windows) given up without waiting for the loader lock while the thread
// library's own lock is held, which a Windows thread that ends at the same moment
// takes under the loader lock.

#include "FreshManager.h"

#include <tarndbmgr/tarndbmgr.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#  include <windows.h>
#  include <pthread.h>
#endif

namespace {

std::string failOnPool(const std::string& name)
{
    if (TarnDBConnPoolMgr::instance()->getTransaction(name, nullptr) != nullptr)
        return "a handle from no pool";
    return TarnDBConnPoolMgr::lastError();
}

// Reads the thread's reason once more as the thread ends. Not on Windows: there
// an emulated thread_local's destructor found its own storage freed (Wine, MinGW).
#ifndef _WIN32
struct ReadsAtEnd {
    std::string* seen = nullptr;
    ~ReadsAtEnd()
    {
        if (seen != nullptr)
            *seen = TarnDBConnPoolMgr::lastError();
    }
};
thread_local ReadsAtEnd t_ReadsAtEnd;
#endif

TEST(FailureTextThreadEnd, EachThreadKeepsItsOwnReasonToItsEnd)
{
    FreshManager manager;
    const int kThreads = 6;
    std::vector<std::string> during(kThreads), atEnd(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([i, &during, &atEnd] {
#ifndef _WIN32
            t_ReadsAtEnd.seen = &atEnd[static_cast<std::size_t>(i)];
#else
            atEnd[static_cast<std::size_t>(i)] = failOnPool("no-pool-" + std::to_string(i));
#endif
            during[static_cast<std::size_t>(i)] = failOnPool("no-pool-" + std::to_string(i));
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "\"no-pool-" + std::to_string(i) + "\"";
        EXPECT_NE(during[static_cast<std::size_t>(i)].find(name), std::string::npos) << during[static_cast<std::size_t>(i)];
        EXPECT_EQ(atEnd[static_cast<std::size_t>(i)], during[static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(TarnDBConnPoolMgr::lastError().empty()) << "the main thread failed nothing";
}

#ifdef _WIN32
// The loader lock is held here the whole time, as by a Windows thread that is
// ending (its DLL_THREAD_DETACH calls): a thread that failed a call ends meanwhile.
// winpthreads runs an ending thread's key destructors under its own lock; a
// destructor that waits for the loader lock keeps that lock, and a probe that
// takes it (pthread_kill) never gets it: the deadlock a pool deletion met when
// its worker ended as its failed borrowers did.
TEST(FailureTextThreadEnd, AThreadThatFailedEndsWithoutWaitingForTheLoaderLockUnderThreadLibraryLock)
{
    using LockLoader = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
    using UnlockLoader = LONG(NTAPI*)(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto lockLoader = reinterpret_cast<LockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    auto unlockLoader =
        reinterpret_cast<UnlockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ASSERT_NE(lockLoader, nullptr);
    ASSERT_NE(unlockLoader, nullptr);

    FreshManager manager;
    HANDLE failed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE probed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proberRuns = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both threads run before the loader lock is taken: none gets past its start
    // (DLL_THREAD_ATTACH) while it is held.
    std::string reason;
    std::thread failing([&] {
        reason = failOnPool("no-pool-at-all");
        SetEvent(failed);
        WaitForSingleObject(end, INFINITE);
    });
    std::thread prober([&] {
        SetEvent(proberRuns);
        WaitForSingleObject(probe, INFINITE);
        pthread_kill(pthread_self(), 0);
        SetEvent(probed);
    });
    const HANDLE both[] = {failed, proberRuns};
    const bool running = WaitForMultipleObjects(2, both, TRUE, 30000) == WAIT_OBJECT_0;

    DWORD got = WAIT_FAILED;
    ULONG_PTR cookie = 0;
    const bool locked = running && lockLoader(0, nullptr, &cookie) == 0;
    SetEvent(end);
    if (locked) {
        // The failing thread runs its key destructors now, then waits for the
        // loader lock to end; the probe comes once it has had the time to get there.
        Sleep(500);
        SetEvent(probe);
        got = WaitForSingleObject(probed, 5000);
        unlockLoader(0, cookie);
    }
    SetEvent(probe);
    failing.join();
    prober.join();
    for (HANDLE h : {failed, end, probe, probed, proberRuns})
        CloseHandle(h);

    ASSERT_TRUE(running);
    ASSERT_TRUE(locked);
    EXPECT_NE(reason.find("no-pool-at-all"), std::string::npos) << reason;
    EXPECT_EQ(got, WAIT_OBJECT_0) << "the ending thread held winpthreads' lock while it waited for the loader lock";
}
#endif

} // namespace
