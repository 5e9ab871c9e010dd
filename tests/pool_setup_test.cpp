// Setting a pool up: the counts it accepts, the initial handles, the data source's
// options, the environment it reads, and what a failed or repeated set-up leaves.

#include "RealPool.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SAGlobalEnv.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

// Takes pools through set-up and checks the return code, the slots, the connections opened, the
// stored settings and the trace. Scripted drivers supply connect failures at a chosen point, and
// one suite repeats the plain case on real backends. Process-wide state, such as environment
// variables, the UTF-8 option and the default thread attributes, has to be in place before the
// pool that reads it is built or set up, so the helper objects for it are declared first. A failed
// set-up may leave handles behind, which the next attempt clears away.
struct CountCase {
    unsigned int max, init, keep;
    bool accepted;
};

class PoolCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(PoolCounts, AreCheckedBeforeAnythingStarts)
{
    const CountCase c = GetParam();
    TraceCapture trace;
    ScriptedPool p;
    int result = p.setUp(c.max, c.init, c.keep);
    if (c.accepted) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(TarnPoolInspector::initialized(p.pool));
        // The table gets its full length at once, however few of its slots are filled at the
        // start.
        EXPECT_EQ(p.slots(), c.max);
        EXPECT_EQ(trace.count(5), 0);
        return;
    }
    EXPECT_EQ(result, -1);
    char line[160];
    // The longest possible text is 70 fixed characters plus three 10-digit numbers and the
    // terminator, 101 bytes for a 32-bit unsigned int, so 160 is enough.
    std::snprintf(line, sizeof line, "database param error,dbMaxConnCount=%u,dbInitConnCount=%u,dbKeepConnCount=%u",
                  c.max, c.init, c.keep);
    EXPECT_EQ(trace.count(5, line), 1);
    EXPECT_EQ(trace.lines().size(), 1u);
    // No thread, no data source, no connection.
    EXPECT_EQ(p.impl().thr_count(), 0u);
    EXPECT_EQ(p.pool.getDatabase(), nullptr);
    EXPECT_EQ(p.driver->connectCalls(), 0);
    EXPECT_EQ(p.slots(), 0u);
}

// Initial and kept counts are each compared with the maximum, and equality passes: 5/5/5 is
// accepted, while 5/6/5 and 5/5/6 each fail on one count alone. Zero slots are a valid pool.
INSTANTIATE_TEST_SUITE_P(Table, PoolCounts,
                         ::testing::Values(CountCase{5, 5, 5, true}, CountCase{5, 6, 5, false},
                                           CountCase{5, 5, 6, false}, CountCase{5, 6, 6, false},
                                           CountCase{0, 0, 0, true}, CountCase{0, 1, 0, false},
                                           // Above the published maximum of 100: not enforced.
                                           CountCase{150, 150, 150, true}));

TEST(PoolSetUp, FillsTheLowestSlotsWithNamedIdleHandles)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(5, 3, 1), 0);

    EXPECT_EQ(trace.count(2, "TarnDBConnPoolImpl dbType=oracle, MaxConn =5,InitConnCount =3,KeepConnCount=1"), 1);
    ASSERT_EQ(p.slots(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        TransSlot s = p.slot(i);
        EXPECT_EQ(s.m_Status, SLOT_IDLE) << i;
        EXPECT_EQ(s.m_ReleaseTime, 0) << i;
        ASSERT_NE(s.m_pTransaction, nullptr) << i;
        EXPECT_EQ(TarnPoolInspector::impl(*s.m_pTransaction)->getName(), i);
        EXPECT_EQ(TarnPoolInspector::impl(*s.m_pTransaction)->getDBName(), ScriptedPool::kDBName);
        // The pointer is part of the searched text, so each handle must have exactly one line of
        // its own.
        EXPECT_EQ(trace.count(2, "prepareTransactions:new TarnTransaction " + pointerText(s.m_pTransaction)), 1);
    }
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(p.slot(i).m_Status, SLOT_EMPTY) << i;
        EXPECT_EQ(p.slot(i).m_pTransaction, nullptr) << i;
    }
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 5);
    EXPECT_EQ(p.driver->openConnections(), 3);
    EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 3u);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 1u);
}

TEST(PoolSetUp, WithNoInitialHandlesProbesTheDataSourceOnce)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(4, 0, 0), 0);
    // Without an initial handle nothing else would show whether the database can be reached, so
    // set-up opens one connection as a test.
    EXPECT_EQ(p.driver->connectCalls(), 1);
    // The probe is not kept.
    EXPECT_EQ(p.driver->openConnections(), 0);
    ASSERT_EQ(p.slots(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(p.slot(i).m_Status, SLOT_EMPTY);
}

TEST(PoolSetUp, WithNoSlotsAtAllLendsNothing)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(0, 0, 0), 0);
    // The probe does not depend on the maximum: even a pool that can never lend a handle connects
    // once.
    EXPECT_EQ(p.driver->connectCalls(), 1);
    EXPECT_EQ(p.slots(), 0u);
    ACE_Time_Value limit(5);
    EXPECT_EQ(p.impl().getTransaction(&limit), nullptr);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::getTransaction Controller is empty"), 1);
}

TEST(PoolSetUp, FailsWhenTheProbeFails)
{
    TraceCapture trace;
    ScriptedPool p;
    // Message and code are made up here so that the trace line below can prove that both pass
    // through unchanged, 17 as nativeCode.
    p.driver->failConnects(1, "server not reachable", 17);
    EXPECT_EQ(p.setUp(4, 0, 0), -1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::prepareTransactions ErroClass=3,nativeCode=17,Msg:server not reachable"),
              1);
    // One failure gives two lines: the detail from the step that failed and this summary from the
    // caller.
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::database prepareTransactions failed"), 1);
    EXPECT_FALSE(TarnPoolInspector::initialized(p.pool));
}

TEST(PoolSetUp, AConnectFailureKeepsTheHandlesMadeBeforeIt)
{
    TraceCapture trace;
    ScriptedPool p;
    // Two connects succeed, the third fails and a fourth would succeed again.
    p.driver->failConnectsAfter(2, 1, "too many clients");
    EXPECT_EQ(p.setUp(5, 4, 0), -1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::prepareTransactions "), 1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::database prepareTransactions failed"), 1);
    EXPECT_FALSE(TarnPoolInspector::initialized(p.pool));
    EXPECT_EQ(p.slot(0).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.slot(1).m_Status, SLOT_IDLE);
    EXPECT_EQ(p.slot(2).m_Status, SLOT_EMPTY);
    // Still 2, so no fourth connect was tried after the failure. The handles in slots 0 and 1 stay
    // open even though set-up returned -1.
    EXPECT_EQ(p.driver->openConnections(), 2);
}

TEST(PoolSetUp, AnUnknownTypeFailsInTheDataSourceAndLeavesTheTableEmpty)
{
    TraceCapture trace;
    TarnDBConnPool pool;
    // No scripted driver is installed, because the type name is refused before a connection is
    // attempted.
    EXPECT_EQ(TarnPoolInspector::impl(pool).database("db", "", "u", "p", "no-such-type", 3, 1, 0, "", 0), -1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::database ErroClass="), 1);
    EXPECT_FALSE(TarnPoolInspector::initialized(pool));
    // Unlike after a connect failure, there are no slots here: the error comes before the table is
    // sized.
    EXPECT_EQ(TarnPoolInspector::slotCount(pool), 0u);
    EXPECT_EQ(pool.getDatabase(), nullptr);
}

TEST(PoolSetUp, ASecondAttemptReleasesWhatTheFailedOneLeft)
{
    ScriptedPool p;
    p.driver->failConnectsAfter(2, 1);
    ASSERT_EQ(p.setUp(5, 3, 0), -1);
    ASSERT_EQ(p.driver->openConnections(), 2);

    // The single scripted failure was used up by the first attempt, so this one gets all its
    // connections.
    ASSERT_EQ(p.setUp(5, 3, 0), 0);
    // The two handles of the first attempt are gone with their connections.
    EXPECT_EQ(p.driver->openConnections(), 3);
    EXPECT_EQ(p.driver->closedConnections(), 2);
    // The driver has made 2 + 3 = 5 connections by now, but this counter shows 3, so the second
    // attempt works with a new data source rather than the first one.
    EXPECT_EQ(p.pool.getDatabase()->connectionsOpened(), 3);
    EXPECT_TRUE(TarnPoolInspector::initialized(p.pool));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(p.slot(i).m_Status, SLOT_IDLE);
}

TEST(PoolSetUp, ASecondCallAfterSuccessKeepsTheFirst)
{
    TraceCapture trace;
    ScriptedPool p;
    ASSERT_EQ(p.setUp(5, 2, 1, 7), 0);
    SADataSource* first = p.pool.getDatabase();
    // Drops the lines of the first set-up, so the check for zero lines covers the second call
    // alone.
    trace.clear();

    // Every argument differs from the first call, so one that took effect would show in the checks
    // below. The repeated call reports success, not an error.
    EXPECT_EQ(p.impl().database("otherdb", "elsewhere", "someone", "x", "sqlserver", 9, 9, 9, "e", 30), 0);
    EXPECT_EQ(trace.lines().size(), 0u);
    EXPECT_EQ(p.pool.getDatabase(), first);
    EXPECT_EQ(p.pool.getTransactionPoolSize(), 5);
    EXPECT_EQ(TarnPoolInspector::initConnCount(p.pool), 2u);
    EXPECT_EQ(TarnPoolInspector::keepConnCount(p.pool), 1u);
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), 7);
    EXPECT_EQ(TarnPoolInspector::dbName(p.pool), ScriptedPool::kDBName);
    EXPECT_EQ(p.driver->connectCalls(), 2);
}

// Shares its name with a struct in the resize tests; the unnamed namespaces keep the two types
// apart.
struct TimeoutCase {
    int timeout;
    const char* option; // the data source's "TIMEOUT", empty when not set
};

class PoolTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(PoolTimeout, IsGivenToTheDataSourceOnlyWhenPositive)
{
    ScriptedPool p;
    ASSERT_EQ(p.setUp(2, 1, 0, GetParam().timeout), 0);
    // The pool stores the value as given, even -5; only what is handed to the data source is
    // filtered.
    EXPECT_EQ(TarnPoolInspector::timeout(p.pool), GetParam().timeout);
    EXPECT_STREQ(p.pool.getDatabase()->Option("TIMEOUT"), GetParam().option);
    // Set before the first handle is made, so every connection has it.
    EXPECT_EQ(p.driver->lastConnectParams().timeoutSeconds, GetParam().timeout > 0 ? GetParam().timeout : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolTimeout,
                         ::testing::Values(TimeoutCase{0, ""}, TimeoutCase{-5, ""}, TimeoutCase{30, "30"},
                                           TimeoutCase{1, "1"}));

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
public:
    // The final 1 makes setenv overwrite a value the process already has; a null value removes the
    // variable instead.
    EnvVar(const char* name, const char* value) : m_Name(name)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() { ::unsetenv(m_Name); }

    // A copy would unset the variable when it went, while the original still counted on it.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Only the pointer is kept and the destructor uses it, so the name must outlive the object;
    // the callers pass string literals.
    const char* m_Name;
};

struct LocaleCase {
    const char* value; // null: not set
    bool utf8;
};

class PoolLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(PoolLocale, SwitchesTheLayerToUtf8OnlyForTheExactWord)
{
    // The option is process-wide and never unset by the pool: start each case from off.
    SAGlobalEnv::setOption("UTF-8", "FALSE");
    EnvVar locale("TARN_LOCALE", GetParam().value);
    ScriptedPool p;
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    EXPECT_EQ(SAGlobalEnv::utf8(), GetParam().utf8);
    // The setting must also reach the connection, not just the global flag, so the parameters the
    // driver received are checked too.
    EXPECT_EQ(p.driver->lastConnectParams().utf8, GetParam().utf8);
    // Turned off again so that later tests in this process do not inherit it.
    SAGlobalEnv::setOption("UTF-8", "FALSE");
}

// Both case and hyphen count: "utf-8" and "UTF8" leave the option off.
INSTANTIATE_TEST_SUITE_P(Table, PoolLocale,
                         ::testing::Values(LocaleCase{"UTF-8", true}, LocaleCase{"utf-8", false},
                                           LocaleCase{"UTF8", false}, LocaleCase{"", false},
                                           LocaleCase{nullptr, false}));

struct IntervalCase {
    const char* value; // null: not set
    int seconds;
};

class PoolIdleLimit : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(PoolIdleLimit, IsReadFromTheEnvironmentAtConstruction)
{
    EnvVar interval("DBPOOL_TIMEINTERVAL", GetParam().value);
    TarnDBConnPool pool;
    // The pool is never set up here, which shows that the constructor alone reads the variable.
    EXPECT_EQ(TarnPoolInspector::timeInterval(pool), GetParam().seconds);
}

// An unset variable gives 600. Otherwise the leading digits are taken, so "45s" gives 45 and "abc"
// gives 0; a plain "0" is kept as zero and not replaced by the default.
INSTANTIATE_TEST_SUITE_P(Table, PoolIdleLimit,
                         ::testing::Values(IntervalCase{nullptr, 600}, IntervalCase{"", 600},
                                           IntervalCase{"120", 120}, IntervalCase{"abc", 0},
                                           IntervalCase{"45s", 45}, IntervalCase{"0", 0}));

TEST(PoolSetUp, TheFacadeDropsItsExtraArgumentAndSetsNoTimeout)
{
    auto driver = std::make_shared<ScriptedDriver>();
    // Has to be in place before the set-up with type "oracle" below looks for a driver. Declared
    // ahead of the pool, it is also destroyed after it.
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    TarnDBConnPool pool;
    ASSERT_EQ(pool.database("pooldb", "server", "user", "pw", "oracle", 3, 1, 0, "option=value;other=1"), 0);
    EXPECT_EQ(driver->lastConnectParams().extra, "");
    EXPECT_EQ(driver->lastConnectParams().database, "pooldb");
    EXPECT_EQ(driver->lastConnectParams().server, "server");
    EXPECT_EQ(driver->lastConnectParams().user, "user");
    EXPECT_STREQ(pool.getDatabase()->Option("TIMEOUT"), "");
    EXPECT_EQ(TarnPoolInspector::timeout(pool), 0);
}

class PoolSetUpOn : public ::testing::TestWithParam<RealPool::Backend> {};

TEST_P(PoolSetUpOn, OpensTheInitialConnections)
{
    if (GetParam() == RealPool::Postgres) {
        TARN_REQUIRE_PG();
    }
    RealPool p(GetParam());
    ASSERT_EQ(p.setUp(4, 2, 1), 0);
    EXPECT_EQ(p.pool.getCurrentTransCount(), 2);
    EXPECT_EQ(p.pool.getDatabase()->connectionsOpened(), 2);
    for (std::size_t i = 0; i < 2; ++i) {
        TarnTransaction* t = TarnPoolInspector::handle(p.pool, i);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->getConnPtr()->ptr()->isConnected());
    }
    if (GetParam() == RealPool::Postgres) {
        // Polled for up to ten seconds, because the server's own list of backends need not match
        // the client's view at once.
        EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(p.app) == 2; },
                                         std::chrono::seconds(10)));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolSetUpOn, ::testing::Values(RealPool::SQLite, RealPool::Postgres),
                         [](const ::testing::TestParamInfo<RealPool::Backend>& info) {
                             return std::string(RealPool::name(info.param));
                         });

#if defined(__GLIBC__)
// glibc lets a test set the stack size of every thread to come.
// Makes every thread started from now on ask for more stack than the address
// space holds, so that no thread can start; puts the default back when it goes.
class NoNewThreads {
public:
    NoNewThreads()
    {
        pthread_getattr_default_np(&m_Saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, static_cast<std::size_t>(1) << 50);
        m_Set = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        pthread_setattr_default_np(&m_Saved);
        pthread_attr_destroy(&m_Saved);
    }
    bool set() const { return m_Set; }

    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t m_Saved;
    bool m_Set;
};

TEST(PoolSetUp, FailsInsteadOfWaitingWhenTheWorkerCannotStart)
{
    TraceCapture trace;
    ScriptedPool p;
    int result;
    {
        NoNewThreads block;
        ASSERT_TRUE(block.set());
        result = p.setUp(3, 1, 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::database cannot start the worker thread"), 1);
    EXPECT_EQ(p.impl().thr_count(), 0u);
    EXPECT_EQ(p.driver->connectCalls(), 0);
    EXPECT_FALSE(TarnPoolInspector::initialized(p.pool));
}
#endif

} // namespace
