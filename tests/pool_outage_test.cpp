// A slow or unreachable server: connects run on the borrower's own thread without
// the pool's lock, so returns, other borrowers and maintenance never queue behind
// them, and a borrower with a limit is back within it and one connect time.

#include "PgTestEnv.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long millisSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Until a borrower is inside the connect number n (counted from 1). Reads the
// driver only: asking the pool would wait for its lock.
bool connecting(ScriptedPool& p, long n)
{
    return PgTestEnv::waitUntil([&] { return p.driver->connectsStarted() >= n; }, milliseconds(5000));
}

TEST(PoolOutage, NothingWaitsBehindAnotherBorrowersSlowConnect)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(3, 2, 0), 0);
    TarnTransaction* held = p.borrow();
    TarnTransaction* other = p.borrow();
    ASSERT_NE(other, nullptr);
    p.driver->setConnectDelayMillis(2000);
    const long started = p.driver->connectsStarted();

    // Grows into slot 2: a two-second connect.
    auto grower = std::async(std::launch::async, [&] { return p.pool.getTransaction(nullptr); });
    ASSERT_TRUE(connecting(p, started + 1));

    auto start = Clock::now();
    p.pool.releaseTransaction(*held);
    EXPECT_LT(millisSince(start), 500) << "the return waited for the connect";

    start = Clock::now();
    EXPECT_EQ(p.borrow(), held);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 3);
    EXPECT_EQ(p.impl().handle(), 0);
    EXPECT_EQ(p.impl().ForceReleaseConnection(1), 0);
    EXPECT_LT(millisSince(start), 500) << "a borrower or maintenance waited for the connect";

    ASSERT_EQ(grower.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    TarnTransaction* grown = grower.get();
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*grown)->getName(), 2u);
    EXPECT_EQ(p.pool.getUsedTransCount(), 3);
    for (TarnTransaction* t : {held, other, grown})
        p.pool.releaseTransaction(*t);
}

// Maintenance and forced release meet a handle being repaired as a lent one.
TEST(PoolOutage, AHandleUnderRepairIsNeverTrimmed)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 2, 0), 0);
    TarnTransaction* first = p.slot(0).m_pTransaction;
    p.driver->kill(ScriptedDriver::idOf(first->getConnPtr()->ptr()));
    p.driver->setConnectDelayMillis(1000);
    const long started = p.driver->connectsStarted();

    auto borrower = std::async(std::launch::async, [&] { return p.pool.getTransaction(nullptr); });
    ASSERT_TRUE(connecting(p, started + 1));
    TarnPoolInspector::setTimeInterval(p.pool, 0);
    EXPECT_EQ(p.impl().handle(), 0);
    EXPECT_EQ(p.impl().ForceReleaseConnection(1), 0);
    EXPECT_EQ(p.slot(0).m_pTransaction, first);
    EXPECT_EQ(p.slot(1).m_pTransaction, nullptr);

    ASSERT_EQ(borrower.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    TarnTransaction* t = borrower.get();
    EXPECT_EQ(t, first);
    EXPECT_TRUE(t->getConnPtr()->ptr()->isConnected());
    p.pool.releaseTransaction(*t);
}

struct OutageCase {
    const char* name;
    unsigned int max, init;
    bool killIdle; // the idle handles' connections are dead too
};

std::ostream& operator<<(std::ostream& os, const OutageCase& c) { return os << c.name; }

class PoolSlowOutage : public ::testing::TestWithParam<OutageCase> {};

// Every connect takes 1.5 s and then fails. Six borrowers with a 1 s limit at once:
// none of them waits for another's connect, and none starts a connect after its
// deadline but its first, so each is back within 1 s + 1.5 s (and slack).
TEST_P(PoolSlowOutage, EveryLimitedBorrowerIsBackWithinItsLimitAndOneConnect)
{
    const OutageCase& c = GetParam();
    const long kConnectMs = 1500;
    const long kLimitMs = 1000;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(c.max, c.init, 0), 0);
    if (c.killIdle)
        p.driver->killAll();
    p.driver->setConnectDelayMillis(static_cast<int>(kConnectMs));
    p.driver->failEveryConnect(true, "could not connect: timeout expired");

    struct Outcome {
        long ms;
        bool threw;
        TarnTransaction* trans;
    };
    const ACE_Time_Value limit(0, kLimitMs * 1000);
    std::vector<std::future<Outcome>> borrowers;
    for (int i = 0; i < 6; ++i)
        borrowers.push_back(std::async(std::launch::async, [&] {
            auto start = Clock::now();
            try {
                TarnTransaction* t = p.impl().getTransaction(&limit);
                return Outcome{millisSince(start), false, t};
            } catch (SAException&) {
                return Outcome{millisSince(start), true, nullptr};
            }
        }));
    for (auto& b : borrowers) {
        ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        Outcome o = b.get();
        EXPECT_EQ(o.trans, nullptr);
        EXPECT_LT(o.ms, kLimitMs + kConnectMs + 1500);
    }
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.pool.getCurrentTransCount(), static_cast<int>(c.init));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolSlowOutage,
                         ::testing::Values(OutageCase{"DeadIdleHandles", 4, 4, true},
                                           OutageCase{"NoHandlesYet", 4, 0, false},
                                           OutageCase{"SomeDeadSomeToGrow", 4, 2, true}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
