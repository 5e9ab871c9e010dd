// What the pool hands its connections for statements that do not end: each
// lending gives the borrower's connection the statement time-out, "USE" runs
// within the validation time-out, and so does the rollback of a handle returned
// inside a transaction; a connection whose bound passed is replaced at its next
// lending. On a driver of the test's own whose statements hang until their bound.

#include "PoolInternals.h"
#include "NoResultStatement.h"
#include "ScriptedDriver.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed time comes from the steady clock, so a change of the system time cannot distort it. The
// cast drops fractions: 299.9 ms reads as 299.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Statements whose text contains "hang" (and "USE" while useHangs) wait for their
// bound and then fail as an ODBC driver does (HYT00); without a bound they wait
// kUnbounded. The rollback waits for its bound and then closes the connection.
struct HangingDriver : SADriver {
    // Longer than the upper limits the timing tests accept (2300 and 2400 ms), so a statement left
    // without a bound fails its test instead of blocking it for good.
    static constexpr auto kUnbounded = 3s;

    std::atomic<bool> useHangs{false};
    std::atomic<bool> rollbackHangs{false};
    std::atomic<int> connects{0};
    // Guards ran and rollbackBounds; mutable so that the const statements() can lock it too.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, int>> ran; // text, bound in force
    std::vector<int> rollbackBounds;

    struct Conn;
    // Holds a reference to its connection and reads boundMs when it executes, so a bound set after
    // the statement was created still counts. It must not outlive the connection.
    struct Stmt : NoResultStatement {
        Conn& conn;
        explicit Stmt(Conn& c) : conn(c) {}
        void execute(const std::string& sql, const SAValueList&) override;
    };
    struct Conn : SABackendConnection {
        HangingDriver& driver;
        // Zero or less means no bound to execute().
        int boundMs = 0;
        bool open = true;
        bool inTxn = false;
        explicit Conn(HangingDriver& d) : driver(d) {}
        bool isAlive() override { return open; }
        void setStatementTimeout(int ms) override { boundMs = ms; }
        void begin() override { inTxn = true; }
        void commit() override { inTxn = false; }
        void rollback() override { inTxn = false; }
        // Notes the bound first, in a scope of its own so that the mutex is not held through the
        // sleep. The transaction is over on both paths; on the hanging one isAlive() also gives
        // false from then on.
        void rollbackWithin(int ms) override
        {
            {
                std::lock_guard<std::mutex> g(driver.mutex);
                driver.rollbackBounds.push_back(ms);
            }
            inTxn = false;
            if (!driver.rollbackHangs)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            open = false;
            throw SAException(SA_Err_Connection, 0, -1, SAString("no answer; the connection was closed"));
        }
        bool inTransaction() override { return inTxn; }
        std::unique_ptr<SABackendStatement> createStatement() override { return std::make_unique<Stmt>(*this); }
    };

    const char* name() const override { return "hanging"; }
    // The pools here open one connection at set-up, so a count of 2 means that it was replaced
    // exactly once.
    std::unique_ptr<SABackendConnection> connect(const SAConnectParams&) override
    {
        ++connects;
        return std::make_unique<Conn>(*this);
    }
    std::vector<std::pair<std::string, int>> statements() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return ran;
    }
};

void HangingDriver::Stmt::execute(const std::string& sql, const SAValueList&)
{
    {
        std::lock_guard<std::mutex> g(conn.driver.mutex);
        // Recorded before any waiting, so a statement that ends in a time-out is in the list as
        // well.
        conn.driver.ran.emplace_back(sql, conn.boundMs);
    }
    // "hang" may stand anywhere in the text, but "USE " only at its start: "USE pooldb" hangs
    // while useHangs is set and passes at once otherwise.
    const bool hangs = sql.find("hang") != std::string::npos ||
                       (conn.driver.useHangs && sql.compare(0, 4, "USE ") == 0);
    if (!hangs)
        return;
    // Without a bound the statement succeeds after its wait, so a lost bound shows twice: no
    // exception, and about 3000 ms taken.
    if (conn.boundMs <= 0) {
        std::this_thread::sleep_for(kUnbounded);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(conn.boundMs));
    // The connection stays open here, so isAlive() still gives true afterwards. A replacement at
    // the next lending must come from the pool noticing the failure itself.
    throw SAException(SA_Err_DBMS, 0, -1, SAString("timeout expired"), SAString("HYT00"));
}

class PoolStatementBounds : public ::testing::Test {
protected:
    void SetUp() override { m_Install.reset(new ScopedDriverInstall(SA_Client_SQLServer, m_Driver)); }
    // The pool goes first, while its driver is still installed.
    void TearDown() override
    {
        m_Pool.reset();
        m_Install.reset();
    }

    TarnDBConnPool& pool(int statementTimeoutMs, int validateTimeoutMs, unsigned int handles = 1)
    {
        TarnPoolGuards guards;
        guards.statementTimeoutMs = statementTimeoutMs;
        guards.validateTimeoutMs = validateTimeoutMs;
        m_Pool.reset(new TarnDBConnPool());
        m_Pool->setGuards(guards);
        EXPECT_EQ(TarnPoolInspector::impl(*m_Pool).database("pooldb", "srv", "u", "p", "sqlserver", handles, handles, 0, "", 0),
                  0);
        return *m_Pool;
    }
    static void run(TarnTransaction& t, const char* sql) { SACommand(t.getConnPtr()->ptr(), sql).Execute(); }

    // Declared first and so destroyed last: connections keep a plain reference to the driver.
    std::shared_ptr<HangingDriver> m_Driver = std::make_shared<HangingDriver>();
    std::unique_ptr<ScopedDriverInstall> m_Install;
    std::unique_ptr<TarnDBConnPool> m_Pool;
};

// Two lendings of the same single connection show that the bound switches both ways each time: 300
// for "USE", 700 for the borrower, then 300 again although 700 was left in force.
TEST_F(PoolStatementBounds, EveryLendingGivesTheBorrowerTheStatementTimeoutAndUseTheValidationOne)
{
    TarnDBConnPool& p = pool(700, 300);
    for (int lending = 0; lending < 2; ++lending) {
        TarnTransaction* t = p.getTransaction(nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->getConnPtr()->ptr()->statementTimeout(), 700);
        run(*t, "SELECT 1");
        p.releaseTransaction(*t);
    }
    const auto ran = m_Driver->statements();
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], std::make_pair(std::string("USE pooldb"), 300));
    EXPECT_EQ(ran[1], std::make_pair(std::string("SELECT 1"), 700));
    EXPECT_EQ(ran[2], std::make_pair(std::string("USE pooldb"), 300));
    EXPECT_EQ(ran[3], std::make_pair(std::string("SELECT 1"), 700));

    // Off at 0, from the next lending on.
    TarnPoolGuards off = p.getGuards();
    off.statementTimeoutMs = 0;
    p.setGuards(off);
    TarnTransaction* t = p.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getConnPtr()->ptr()->statementTimeout(), 0);
    p.releaseTransaction(*t);
}

TEST_F(PoolStatementBounds, AUseThatHangsEndsAtTheValidationTimeoutAndItsConnectionIsReplaced)
{
    TarnDBConnPool& p = pool(0, 300);
    m_Driver->useHangs = true;
    const Clock::time_point start = Clock::now();
    // No handle comes out, so there is none to release. The only slot must be free again all the
    // same, or the next borrow, which has no limit, would wait forever.
    EXPECT_THROW(p.getTransaction(nullptr), SAException);
    const long long took = msSince(start);
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 300 + 2000);

    m_Driver->useHangs = false;
    TarnTransaction* t = p.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(m_Driver->connects, 2);
    // The "USE" just before ran at 300; with the statement time-out off, the borrower must find 0
    // and not that leftover.
    EXPECT_EQ(t->getConnPtr()->ptr()->statementTimeout(), 0);
    p.releaseTransaction(*t);
}

TEST_F(PoolStatementBounds, TheRollbackOfAReturnKeepsTheValidationTimeoutAndAConnectionThatPassedItIsReplaced)
{
    // The two time-outs lie far apart so that the upper limit of 2400 ms tells them apart: a
    // rollback run under 5000 would exceed it.
    TarnDBConnPool& p = pool(5000, 400);
    m_Driver->rollbackHangs = true;
    TarnTransaction* t = p.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->begin(""));
    const Clock::time_point start = Clock::now();
    // The driver throws once the bound has passed, and nothing here catches it: the release has to
    // absorb the exception.
    p.releaseTransaction(*t);
    const long long took = msSince(start);
    EXPECT_GE(took, 380);
    EXPECT_LT(took, 400 + 2000);
    {
        // The lock must end with this block, since the next lending runs "USE" on this thread and
        // takes the same mutex.
        std::lock_guard<std::mutex> g(m_Driver->mutex);
        EXPECT_EQ(m_Driver->rollbackBounds, std::vector<int>{400});
    }

    m_Driver->rollbackHangs = false;
    TarnTransaction* again = p.getTransaction(nullptr);
    // The handle is the same object; only the connection behind it was exchanged.
    ASSERT_EQ(again, t);
    EXPECT_EQ(m_Driver->connects, 2);
    EXPECT_EQ(again->getConnPtr()->ptr()->statementTimeout(), 5000);
    p.releaseTransaction(*again);
}

// A borrower with a limit is back within it, one validation time-out and some
// slack however many idle connections fail their "USE" at its bound: the "USE"
// counts as the call's validation, and after the deadline it sends no second one.
struct UseLimitCase {
    const char* name;
    unsigned int idle;
    int limitMs;
    int validateTimeoutMs;
};

class PoolUseLimit : public PoolStatementBounds, public ::testing::WithParamInterface<UseLimitCase> {};

TEST_P(PoolUseLimit, ABorrowerWhoseUseHangsOnEveryIdleConnectionIsBackWithinItsLimitAndOneValidation)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const long long slackMs = 750;
#else
    const long long slackMs = 250;
#endif
    const UseLimitCase& c = GetParam();
    TarnDBConnPool& p = pool(0, c.validateTimeoutMs, c.idle);
    const int boundMs = p.getGuards().validateTimeoutMs;
    m_Driver->useHangs = true;
    ACE_Time_Value limit(0, c.limitMs * 1000);
    const Clock::time_point start = Clock::now();
    TarnTransaction* t = nullptr;
    try {
        t = p.getTransaction(&limit);
    } catch (SAException&) {
        // The failed "USE" may end it with its error: what counts is when.
    }
    const long long took = msSince(start);
    EXPECT_EQ(t, nullptr);
    EXPECT_LE(took, c.limitMs + boundMs + slackMs) << "sent \"USE\" past its limit on " << c.idle << " idle connections";
    EXPECT_EQ(p.getUsedTransCount(), 0);

    // The connections that did not answer are replaced at their next lending.
    m_Driver->useHangs = false;
    TarnTransaction* again = p.getTransaction(nullptr);
    ASSERT_NE(again, nullptr);
    p.releaseTransaction(*again);
}

INSTANTIATE_TEST_SUITE_P(HangingUse, PoolUseLimit,
                         ::testing::Values(UseLimitCase{"SixIdleShortLimit", 6, 100, 200},
                                           UseLimitCase{"FourIdleZeroLimit", 4, 0, 300},
                                           UseLimitCase{"FourIdleDefaultTimeout", 4, 100, 0}),
                         [](const ::testing::TestParamInfo<UseLimitCase>& info) { return info.param.name; });

} // namespace
