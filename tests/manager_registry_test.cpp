// The manager's registry: creating pools by name, finding them, borrowing and
// giving back through the manager, the sum of maxima and the forced release.

#include "FreshManager.h"
#include "PoolInternals.h"
#include "ScriptedDriver.h"
#include "ManagerInternals.h"
#include "RunQueueDelay.h"
#include "TempDir.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each case gets a manager of its own, with two kinds of pool to register in it: SQLite pools on
// files in a temporary directory, and pools of client "oracle", whose connects go to the scripted
// driver. The driver counts connects, records their parameters and fails on demand, so a case can
// check what the manager passed on or refused without a real server. Cases act through the manager
// by pool name and then read the pool's own counts to see the effect.
class ManagerRegistry : public ::testing::Test {
protected:
    void SetUp() override { m_Mgr = m_Fresh.get(); }

    // The pool is registered under the full path of its file, not the short name given here, so
    // look-ups and borrows must use m_Dir.file(name) too.
    TarnDBConnPool* sqlitePool(const std::string& name, unsigned int max, unsigned int init, unsigned int keep)
    {
        return m_Mgr->createDBConnPool(m_Dir.file(name), "", "tester", "", "sqlite", max, init, keep, "", 0);
    }
    // This takes the ten-argument form of createDBConnPool, so extra and timeout reach the driver.
    // The client must stay "oracle", because m_Install puts the scripted driver in for
    // SA_Client_Oracle.
    TarnDBConnPool* scriptedPool(const std::string& name, unsigned int max, unsigned int init, unsigned int keep,
                                 const std::string& extra = "", int timeout = 0)
    {
        return m_Mgr->createDBConnPool(name, "scripted-server", "u", "p", "oracle", max, init, keep, extra, timeout);
    }

    // A null result and an exception are different outcomes: an unregistered name gives null,
    // while a pool that fails to connect throws an SAException, which passes through to the case.
    TarnTransaction* borrow(const std::string& name)
    {
        ACE_Time_Value none(0);
        return m_Mgr->getTransaction(name, &none);
    }

    TempDir m_Dir{"tarn-mgr-reg"};
    std::shared_ptr<ScriptedDriver> m_Driver = std::make_shared<ScriptedDriver>();
    // Built from m_Driver, so it has to be declared after it; members are initialised in order of
    // declaration.
    ScopedDriverInstall m_Install{SA_Client_Oracle, m_Driver};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    // Last, so that it goes first: before the driver and the files its pools use.
    // Several cases end with handles still lent, and only the tests' own calls trim.
    FreshManager m_Fresh;
};

TEST_F(ManagerRegistry, BorrowAndGiveBackByNameThroughTheManager)
{
    TarnDBConnPool* pool = sqlitePool("orders.db", 2, 1, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool(m_Dir.file("orders.db")), pool);

    TarnTransaction* t = borrow(m_Dir.file("orders.db"));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->begin(""));
    EXPECT_TRUE(t->commit(""));
    EXPECT_EQ(pool->getUsedTransCount(), 1);
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(pool->getUsedTransCount(), 0);
    EXPECT_EQ(borrow(m_Dir.file("orders.db")), t); // the lowest idle slot again
}

TEST_F(ManagerRegistry, CreatingARegisteredNameAgainResizesThatPoolAndIgnoresTheRest)
{
    TarnDBConnPool* pool = sqlitePool("resize.db", 2, 1, 0);
    ASSERT_NE(pool, nullptr);

    // Server, user, password, client and extra string all differ from the first call, so if any of
    // them were applied the checks on client and connect calls could show it. Only the sizes 5, 3,
    // 2 and the timeout 7 take effect.
    TarnDBConnPool* again = m_Mgr->createDBConnPool(m_Dir.file("resize.db"), "elsewhere", "other", "pw", "oracle",
                                                    5, 3, 2, "not a pragma!", 7);
    EXPECT_EQ(again, pool);
    EXPECT_EQ(pool->getTransactionPoolSize(), 5);
    // The resize opens connections at once: the pool had 1 from its set-up and now has the new
    // initial count of 3.
    EXPECT_EQ(pool->getCurrentTransCount(), 3);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(*pool), 2u);
    EXPECT_EQ(TarnPoolInspector::timeout(*pool), 7);
    EXPECT_EQ(TarnPoolInspector::dbClient(*pool), SA_Client_SQLite);
    EXPECT_EQ(m_Driver->connectCalls(), 0); // no oracle pool was made
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 1u);
}

TEST_F(ManagerRegistry, NineArgumentFormIgnoresItsExtraString)
{
    // The last argument is the extra string and no timeout follows, which selects the
    // nine-argument form. The driver must then see an empty string and a timeout of 0.
    ASSERT_NE(m_Mgr->createDBConnPool("nine", "scripted-server", "u", "p", "oracle", 2, 1, 0, "sslmode=require"),
              nullptr);
    EXPECT_EQ(m_Driver->lastConnectParams().extra, "");
    EXPECT_EQ(m_Driver->lastConnectParams().timeoutSeconds, 0);

    ASSERT_NE(scriptedPool("ten", 2, 1, 0, "sslmode=require", 4), nullptr);
    EXPECT_EQ(m_Driver->lastConnectParams().extra, "sslmode=require");
    EXPECT_EQ(m_Driver->lastConnectParams().timeoutSeconds, 4);
}

TEST_F(ManagerRegistry, EmptyNameMakesAnUnregisteredPoolEachTime)
{
    // An unnamed pool is not registered, so the caller owns it and must delete it; the unique_ptr
    // does so before the fixture's driver goes.
    std::unique_ptr<TarnDBConnPool> first(scriptedPool("", 2, 1, 0));
    std::unique_ptr<TarnDBConnPool> second(scriptedPool("", 2, 1, 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(m_Mgr->getDBConnPool(""), nullptr);
    EXPECT_EQ(borrow(""), nullptr);
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 0);

    // Its handles are the caller's business: the manager does not know their pool.
    TarnTransaction* t = first->getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(first->getUsedTransCount(), 1);
    first->releaseTransaction(*t);
    EXPECT_EQ(first->getUsedTransCount(), 0);
}

TEST_F(ManagerRegistry, FailedSetUpReturnsNullAndRegistersNothing)
{
    // Counts the pool rejects, then a data source that cannot connect.
    EXPECT_EQ(scriptedPool("counts", 2, 3, 0), nullptr);
    // Exactly one connect fails, and the single initial connection of "down" uses it up, so the
    // last set-up in this case succeeds. "counts" was refused for another reason: 3 initial
    // connections exceed its maximum of 2.
    m_Driver->failConnects(1, "no route to the scripted server");
    EXPECT_EQ(scriptedPool("down", 2, 1, 0), nullptr);
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 0u);
    EXPECT_EQ(m_Mgr->getDBConnPool("counts"), nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool("down"), nullptr);
    EXPECT_EQ(m_Driver->openConnections(), 0);

    // The names stay free for a set-up that works.
    EXPECT_NE(scriptedPool("down", 2, 1, 0), nullptr);
}

TEST_F(ManagerRegistry, UnknownNameGivesNullAtOnceWhateverTheLimit)
{
    ASSERT_NE(scriptedPool("known", 1, 1, 0), nullptr);
    ACE_Time_Value fiveSeconds(5);
    // Neither a null limit nor five seconds may be waited out for a name that is not registered;
    // the bound of 0.5 s is far enough below 5 s to tell the two apart.
    const std::vector<const ACE_Time_Value*> limits = {nullptr, &fiveSeconds};
    for (const ACE_Time_Value* limit : limits) {
        const TarnTest::Stopwatch took;
        EXPECT_EQ(m_Mgr->getTransaction("unknown", limit), nullptr);
        EXPECT_LT(took.seconds(), 0.5);
    }
    EXPECT_EQ(m_Mgr->getDBConnPool("unknown"), nullptr);
}

TEST_F(ManagerRegistry, PoolExceptionReachesTheCallerAndFreesTheRegistry)
{
    // With an initial count of 0 the set-up succeeds without connecting, so the first connect, and
    // its failure, happens inside the borrow.
    ASSERT_NE(scriptedPool("failing", 2, 0, 0), nullptr);
    m_Driver->failEveryConnect(true, "scripted server refuses");
    try {
        borrow("failing");
        FAIL() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_NE(std::string(e.ErrText()).find("scripted server refuses"), std::string::npos);
    }
    // The read lock went with the exception: a writer gets in.
    m_Driver->failEveryConnect(false);
    EXPECT_NE(scriptedPool("after", 1, 1, 0), nullptr);
}

TEST_F(ManagerRegistry, MaxConnSizeSumsTheConfiguredMaxima)
{
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 0);
    ASSERT_NE(scriptedPool("ten", 10, 1, 0), nullptr);
    ASSERT_NE(scriptedPool("twenty", 20, 2, 0), nullptr);
    // A lent handle must not change the sum, which is taken from the maxima: 10 + 20 = 30, then 12
    // + 20 = 32 after the resize.
    ASSERT_NE(borrow("twenty"), nullptr);
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 30);
    ASSERT_NE(scriptedPool("ten", 12, 1, 0), nullptr); // resized
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 32);
}

TEST_F(ManagerRegistry, ManyPoolsAreFoundAndServedByNameInWhateverOrderTheyCame)
{
    // More pools than a look-up walks one by one, created out of order.
    std::vector<std::string> names;
    // 7 and 24 share no factor, so the names run through 0 to 23 once each, out of order: 0, 7,
    // 14, 21, 4 and so on.
    for (int i = 0; i < 24; ++i)
        names.push_back("pool" + std::to_string((i * 7) % 24));
    std::vector<TarnDBConnPool*> pools;
    for (const std::string& name : names) {
        pools.push_back(scriptedPool(name, 1, 1, 0));
        ASSERT_NE(pools.back(), nullptr) << name;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m_Mgr->getDBConnPool(names[i]), pools[i]) << names[i];
        TarnTransaction* t = borrow(names[i]);
        ASSERT_NE(t, nullptr) << names[i];
        EXPECT_EQ(pools[i]->getUsedTransCount(), 1);
        m_Mgr->releaseTransaction(*t);
        EXPECT_EQ(pools[i]->getUsedTransCount(), 0) << names[i];
    }
    // One past the last name, and then a prefix of every name: a look-up has to match the whole
    // name.
    EXPECT_EQ(m_Mgr->getDBConnPool("pool24"), nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool("pool"), nullptr);
    EXPECT_EQ(m_Mgr->getMaxConnSize(), 24);

    std::vector<std::string> statsOrder;
    for (const TarnPoolStats& stats : m_Mgr->getAllStats())
        statsOrder.push_back(stats.name);
    // The order is that of strings, not numbers, so "pool10" comes before "pool2".
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(statsOrder, sorted);
}

// One call of ForceReleaseConnection: the pool sizes before it, the value it must return and the
// handles each pool must have left.
struct ForceCase {
    int mode;
    unsigned int max, keep;
    int result;
    int handlesLeft; // of 3 idle and 1 lent
};

class ManagerForceRelease : public ManagerRegistry, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ManagerForceRelease, PassesValidModesToEveryPool)
{
    const ForceCase& c = GetParam();
    std::vector<TarnDBConnPool*> pools;
    for (const char* name : {"p1", "p2"}) {
        pools.push_back(scriptedPool(name, c.max, 4, c.keep));
        ASSERT_NE(pools.back(), nullptr);
        // Lends one of the 4 initial handles and keeps it, leaving 3 idle for the forced release
        // to act on.
        ASSERT_NE(borrow(name), nullptr);
    }
    EXPECT_EQ(m_Mgr->ForceReleaseConnection(c.mode), c.result);
    for (TarnDBConnPool* pool : pools) {
        EXPECT_EQ(pool->getCurrentTransCount(), c.handlesLeft);
        // The lent handle survives in every mode, so the count left never falls below 1.
        EXPECT_EQ(pool->getUsedTransCount(), 1);
    }
}

// The first and third rows differ only in mode: with 4 slots and 4 kept, mode 1 still drops the 3
// idle handles while mode 0 leaves all 4. In the second row 10 slots exceed the 2 kept, and mode 0
// goes down to the 1 lent handle, not to 2.
INSTANTIATE_TEST_SUITE_P(Modes, ManagerForceRelease,
                         ::testing::Values(ForceCase{1, 4, 4, 0, 1},  // every idle handle
                                           ForceCase{0, 10, 2, 0, 1}, // more slots than kept: every idle one
                                           ForceCase{0, 4, 4, 0, 4},  // as many slots as kept: none
                                           ForceCase{2, 10, 0, 1, 4}, // refused: no pool touched
                                           ForceCase{-1, 10, 0, 1, 4}));

TEST_F(ManagerRegistry, ForceReleaseWithNoPoolsIsFine)
{
    EXPECT_EQ(m_Mgr->ForceReleaseConnection(0), 0);
    EXPECT_EQ(m_Mgr->ForceReleaseConnection(1), 0);
    // The mode is checked even when there is no pool to pass it to, so 7 is refused with 1.
    EXPECT_EQ(m_Mgr->ForceReleaseConnection(7), 1);
}

} // namespace
