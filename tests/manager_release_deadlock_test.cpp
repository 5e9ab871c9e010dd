// Giving a handle back through the manager never waits for the registry's lock,
// and a writer of the registry (a pool creation or a resize) never waits for a
// borrower, so neither can queue behind the other.

#include "ManagerInternals.h"
#include "MustFinish.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class ReleaseDeadlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stress case writes thousands of routine lines; only failures are of interest.
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
    }
    void TearDown() override
    {
        TarnDBConnPoolMgr::destroy();
        Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
    }

    TarnDBConnPool* sqlitePool(const std::string& name, unsigned int max)
    {
        return m_Mgr->createDBConnPool(m_Dir.file(name), "", "tester", "", "sqlite", max, 1, 0, "", 0);
    }

    TempDir m_Dir{"tarn-mgr-dead"};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
};

enum class Writer { CreateAnotherPool, ResizeTheSamePool };

class ReleaseWhileAWriterWaits : public ReleaseDeadlock, public ::testing::WithParamInterface<Writer> {};

TEST_P(ReleaseWhileAWriterWaits, TheWriterGoesOnAndTheWaitingBorrowerGetsTheHandle)
{
    const Writer writer = GetParam();
    const std::string name = m_Dir.file("one.db");
    ASSERT_NE(sqlitePool("one.db", 1), nullptr);
    ACE_Time_Value limit(5);
    TarnTransaction* held = m_Mgr->getTransaction(name, &limit);
    ASSERT_NE(held, nullptr);

    // A borrower waits in the pool, without a time limit.
    std::atomic<TarnTransaction*> gotten{nullptr};
    TarnDBConnPoolMgr* mgr = m_Mgr;
    std::future<void> waiter = std::async(std::launch::async, [&, mgr] {
        TarnTransaction* t = mgr->getTransaction(name, nullptr);
        gotten.store(t);
        if (t != nullptr)
            mgr->releaseTransaction(*t);
    });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the borrower did not wait";

    // A writer of the registry does not wait for that borrower.
    std::future<void> writing = std::async(std::launch::async, [&, mgr] {
        switch (writer) {
        case Writer::CreateAnotherPool:
            EXPECT_NE(mgr->createDBConnPool(m_Dir.file("two.db"), "", "tester", "", "sqlite", 1, 1, 0, "", 0),
                      nullptr);
            break;
        case Writer::ResizeTheSamePool:
            mgr->createDBConnPool(name, "", "tester", "", "sqlite", 2, 1, 0, "", 0);
            break;
        }
    });
    mustFinish(writing, 10s, "the writer");

    // The return the borrower waits for.
    std::future<void> giving = std::async(std::launch::async, [&, mgr] { mgr->releaseTransaction(*held); });
    mustFinish(giving, 10s, "the return");
    mustFinish(waiter, 10s, "the waiting borrower");
    if (writer == Writer::CreateAnotherPool)
        EXPECT_EQ(gotten.load(), held);
    else
        EXPECT_NE(gotten.load(), nullptr); // the held handle, or one the resize made room for
    EXPECT_EQ(m_Mgr->getDBConnPool(name)->getUsedTransCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, ReleaseWhileAWriterWaits,
                         ::testing::Values(Writer::CreateAnotherPool, Writer::ResizeTheSamePool));

TEST_F(ReleaseDeadlock, ReturnCompletesWhileTheRegistryIsLocked)
{
    // Whatever the lock's policy towards waiting writers: a return does not need it.
    const std::string name = m_Dir.file("locked.db");
    TarnDBConnPool* pool = sqlitePool("locked.db", 1);
    ASSERT_NE(pool, nullptr);
    ACE_Time_Value limit(5);
    TarnTransaction* held = m_Mgr->getTransaction(name, &limit);
    ASSERT_NE(held, nullptr);

    TarnDBConnPoolMgr* mgr = m_Mgr;
    TarnManagerInspector::withRegistryLocked(m_Mgr, [&] {
        std::future<void> giving = std::async(std::launch::async, [&, mgr] { mgr->releaseTransaction(*held); });
        mustFinish(giving, 10s, "the return under the write lock");
    });
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

TEST_F(ReleaseDeadlock, BorrowersAndWritersMixedForSecondsAllFinish)
{
    const std::string name = m_Dir.file("mixed.db");
    TarnDBConnPool* pool = sqlitePool("mixed.db", 2);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> borrows{0};
    std::atomic<long> creations{0};
    TarnDBConnPoolMgr* mgr = m_Mgr;

    std::vector<std::future<void>> threads;
    for (int i = 0; i < 6; ++i)
        threads.push_back(std::async(std::launch::async, [&, mgr] {
            while (!stop.load()) {
                TarnTransaction* t = mgr->getTransaction(name, nullptr); // no limit: only a return ends a wait
                if (t == nullptr)
                    continue;
                borrows.fetch_add(1);
                std::this_thread::sleep_for(200us);
                mgr->releaseTransaction(*t);
            }
        }));
    threads.push_back(std::async(std::launch::async, [&, mgr] {
        for (int n = 0; !stop.load(); ++n) {
            mgr->createDBConnPool(name, "", "tester", "", "sqlite", 2, 1, 0, "", 0); // resize, no change
            if (n % 10 == 0)
                mgr->createDBConnPool(m_Dir.file("extra" + std::to_string(n) + ".db"), "", "tester", "", "sqlite", 1,
                                      0, 0, "", 0);
            creations.fetch_add(1);
            std::this_thread::sleep_for(2ms);
        }
    }));

    std::this_thread::sleep_for(2s);
    stop.store(true);
    for (std::future<void>& f : threads)
        mustFinish(f, 20s, "a borrower or the writer");
    EXPECT_GT(borrows.load(), 100);
    // Borrowers queueing inside the pool do not keep the writer out.
    EXPECT_GE(creations.load(), 20);
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

} // namespace
