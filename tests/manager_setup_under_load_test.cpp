// Setting a pool up through the manager while other pools are busy: a creation
// never waits for a borrower, and a borrower never waits for another pool's
// set-up, however slow or silent its server.

#include "FreshManager.h"
#include "ManagerInternals.h"
#include "MustFinish.h"
#include "RunQueueDelay.h"
#include "ScriptedDriver.h"
#include "SilentServer.h"
#include "TempDir.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class SetUpUnderLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
        m_Mgr = m_Fresh.get();
    }
    void TearDown() override { Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel); }

    TarnDBConnPool* sqlitePool(const std::string& name, unsigned int max, unsigned int init = 1)
    {
        return m_Mgr->createDBConnPool(m_Dir.file(name), "", "tester", "", "sqlite", max, init, 0, "", 0);
    }

    TempDir m_Dir{"tarn-mgr-load"};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_INFO;
    // Last, so that it goes first: before the files its pools use.
    FreshManager m_Fresh;
};

TEST_F(SetUpUnderLoad, HolderOfAHandleCreatesAPoolWhileAnotherWaitsForThatHandle)
{
    const std::string name = m_Dir.file("held.db");
    ASSERT_NE(sqlitePool("held.db", 1), nullptr);
    ACE_Time_Value limit(5);
    TarnTransaction* held = m_Mgr->getTransaction(name, &limit);
    ASSERT_NE(held, nullptr);
    std::future<TarnTransaction*> waiter =
        std::async(std::launch::async, [&] { return m_Mgr->getTransaction(name, nullptr); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the borrower did not wait";

    // This very thread holds what the waiter waits for.
    std::future<void> creating = std::async(std::launch::async, [&] {
        EXPECT_NE(sqlitePool("new.db", 1), nullptr);
        EXPECT_NE(sqlitePool("held.db", 2), nullptr); // the same name: a resize
    });
    mustFinish(creating, 10s, "the creations by the holder");
    m_Mgr->releaseTransaction(*held);
    // The held handle, or one the resize made room for.
    TarnTransaction* gotten = mustFinish(waiter, 5s, "the waiter after the return");
    ASSERT_NE(gotten, nullptr);
    m_Mgr->releaseTransaction(*gotten);
    EXPECT_EQ(m_Mgr->getDBConnPool(name)->getUsedTransCount(), 0);
}

TEST_F(SetUpUnderLoad, CreationUnderSteadyLoadCompletesPromptly)
{
    const std::string name = m_Dir.file("busy.db");
    TarnDBConnPool* busy = sqlitePool("busy.db", 2, 2);
    ASSERT_NE(busy, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> borrows{0};
    std::vector<std::future<void>> load;
    for (int i = 0; i < 8; ++i)
        load.push_back(std::async(std::launch::async, [&, i] {
            ACE_Time_Value limit(5);
            while (!stop.load()) {
                TarnTransaction* t = m_Mgr->getTransaction(name, i % 2 == 0 ? nullptr : &limit);
                if (t == nullptr)
                    continue;
                borrows.fetch_add(1);
                std::this_thread::sleep_for(100us);
                m_Mgr->releaseTransaction(*t);
            }
        }));
    std::this_thread::sleep_for(300ms);

    // The load would go on for 8 s if the creation had to wait for it to stop.
    Clock::time_point start = Clock::now();
    std::future<double> creating = std::async(std::launch::async, [&] {
        EXPECT_NE(sqlitePool("fresh.db", 2), nullptr);
        return secondsSince(start);
    });
    std::future_status status = creating.wait_for(8s);
    stop.store(true);
    for (std::future<void>& f : load)
        mustFinish(f, 10s, "a borrower");
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_LT(creating.get(), 2.0);
    EXPECT_GT(borrows.load(), 100);
    EXPECT_EQ(busy->getUsedTransCount(), 0);
}

TEST_F(SetUpUnderLoad, CreatorsOfOneNameAtOnceAllGetTheOnePoolThatWasRegistered)
{
    // Each set-up takes long enough for all four to be in it together.
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    driver->setConnectDelayMillis(300);
    const int kCreators = 4;
    std::vector<std::future<TarnDBConnPool*>> creators;
    for (int i = 0; i < kCreators; ++i)
        creators.push_back(std::async(std::launch::async, [&] {
            return m_Mgr->createDBConnPool("shared", "scripted-server", "u", "p", "oracle", 3, 1, 0, "", 0);
        }));
    std::vector<TarnDBConnPool*> got;
    for (std::future<TarnDBConnPool*>& c : creators)
        got.push_back(mustFinish(c, 20s, "a creator"));

    TarnDBConnPool* registered = m_Mgr->getDBConnPool("shared");
    ASSERT_NE(registered, nullptr);
    for (TarnDBConnPool* p : got)
        EXPECT_EQ(p, registered);
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 1u);
    // The pools that lost the race are gone with their connections.
    EXPECT_EQ(driver->openConnections(), registered->getCurrentTransCount());
    TarnTransaction* t = m_Mgr->getTransaction("shared", nullptr);
    ASSERT_NE(t, nullptr);
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(registered->getUsedTransCount(), 0);
}

// A second pool set up on a server that is slow or silent; the borrow from a
// healthy pool meanwhile must not wait for it.
enum class SlowServer { Delayed, Silent };

class BorrowDuringAnotherSetUp : public SetUpUnderLoad, public ::testing::WithParamInterface<SlowServer> {};

TEST_P(BorrowDuringAnotherSetUp, HealthyPoolLendsAtOnce)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    std::unique_ptr<SilentServer> silent;
    const std::string healthy = m_Dir.file("healthy.db");
    ASSERT_NE(sqlitePool("healthy.db", 1), nullptr);

    std::future<void> slowSetUp;
    if (GetParam() == SlowServer::Delayed) {
        driver->setConnectDelayMillis(3000);
        slowSetUp = std::async(std::launch::async, [&] {
            m_Mgr->createDBConnPool("slow", "scripted-server", "u", "p", "oracle", 1, 1, 0, "", 0);
        });
    } else {
        silent = std::make_unique<SilentServer>();
        const std::string server = "127.0.0.1:" + std::to_string(silent->port());
        slowSetUp = std::async(std::launch::async, [&, server] {
            EXPECT_EQ(m_Mgr->createDBConnPool("silent", server, "u", "p", "postgres", 1, 1, 0, "", 3), nullptr);
        });
    }
    ASSERT_EQ(slowSetUp.wait_for(300ms), std::future_status::timeout) << "the set-up was not slow";

    ACE_Time_Value oneSecond(1);
    const TarnTest::Stopwatch took;
    TarnTransaction* t = m_Mgr->getTransaction(healthy, &oneSecond);
    EXPECT_LT(took.seconds(), 0.5);
    ASSERT_NE(t, nullptr);
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(m_Mgr->getDBConnPool(healthy)->getUsedTransCount(), 0);
    mustFinish(slowSetUp, 20s, "the slow set-up");
}

INSTANTIATE_TEST_SUITE_P(Servers, BorrowDuringAnotherSetUp, ::testing::Values(SlowServer::Delayed, SlowServer::Silent),
                         [](const ::testing::TestParamInfo<SlowServer>& info) {
                             return info.param == SlowServer::Delayed ? "Delayed" : "Silent";
                         });

} // namespace
