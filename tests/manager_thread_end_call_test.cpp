// Manager calls from a thread that is ending (a thread_local destructor): a borrow
// with a time limit and a give-back start and join no thread and wait for no
// other one, so they finish while other threads start and end, as they must on
// Windows, where the ending thread holds the loader lock. The shutdown waits for
// such a call and the call's thread gives its mark back.

#include "FreshManager.h"
#include "MustFinish.h"
#include "ScriptedDriver.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_Lent{0}, g_Returned{0};

struct BorrowsAtThreadEnd {
    bool armed = false;
    ~BorrowsAtThreadEnd()
    {
        if (!armed)
            return;
        ACE_Time_Value limit(1);
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        for (int i = 0; i < 50; ++i) {
            TarnTransaction* t = mgr->getTransaction("enddb", &limit);
            if (t == nullptr)
                continue;
            g_Lent.fetch_add(1);
            // Another thread starts and ends meanwhile: under a loader lock held
            // by a call that waited for it, this would never finish.
            mgr->releaseTransaction(*t);
            g_Returned.fetch_add(1);
        }
    }
};
thread_local BorrowsAtThreadEnd t_AtEnd;

TEST(ManagerThreadEndCall, BorrowsAndReturnsFinishWhileOtherThreadsStartAndEnd)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    FreshManager fresh;
    ASSERT_NE(fresh.get()->createDBConnPool("enddb", "scripted-server", "u", "p", "oracle", 2, 1, 1, "", 0), nullptr);

    std::promise<bool> ended;
    std::future<bool> done = ended.get_future();
    std::thread starter;
    {
        std::thread ending([] { t_AtEnd.armed = true; });
        // Threads start and end while the ending one is inside its calls.
        starter = std::thread([&] {
            for (int i = 0; i < 20; ++i)
                std::thread([] {}).join();
        });
        ending.join();
        starter.join();
        ended.set_value(true);
    }
    auto finished = std::async(std::launch::async, [&] { return done.get(); });
    EXPECT_TRUE(mustFinish(finished, std::chrono::milliseconds(30000), "calls from an ending thread"));
    EXPECT_EQ(g_Lent.load(), 50);
    EXPECT_EQ(g_Returned.load(), 50);
}

} // namespace
