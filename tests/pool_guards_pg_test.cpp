// The pool's guards on a real PostgreSQL server: a handle held too long is
// reported once and again when it comes back; a connection past its maximum
// lifetime is closed and replaced but never while lent; a connection that a
// network cut silently is caught by validation after idle, within its time-out,
// and the borrower gets a working replacement.

#include "LoopbackForwarder.h"
#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "RunQueueDelay.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnPoolGuards.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A PostgreSQL pool whose connections carry an application name of their own, so
// that the test can count its backends; the server may be a forwarder's port.
struct GuardedPool {
    std::string app = PgTestEnv::uniqueName("tarn_guard");
    TarnDBConnPool pool;

    // The application name travels in the connection options, which is what lets backends() tell
    // this pool's server processes from those of others. The kept count is fixed at 0.
    int setUp(unsigned int max, unsigned int init, const std::string& server = PgTestEnv::serverSpec())
    {
        return TarnPoolInspector::impl(pool).database(PgTestEnv::database(), server, PgTestEnv::superuser(), "",
                                                      "postgres", max, init, 0, "application_name=" + app, 10);
    }
    int backends() { return PgTestEnv::countBackends(app); }
    // Set-up with one guard's variable set, as a process configures it; the
    // variable is gone again afterwards.
    int setUpWith(const char* variable, const char* value, unsigned int max, unsigned int init)
    {
        ::setenv(variable, value, 1);
        // The result is held until the variable is removed, so a failed set-up cleans up as well
        // and later pools in this process do not inherit the guard.
        const int result = setUp(max, init);
        ::unsetenv(variable);
        return result;
    }
};

// Gives the first field of the first row as text, or an empty string when the query returns no
// row. SQLAPI numbers fields from 1.
std::string scalar(TarnTransaction& t, const char* sql)
{
    SACommand cmd(t.getConnPtr()->ptr(), sql);
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asString().str() : std::string();
}
// PostgreSQL serves each connection with a process of its own, so a changed pid means a changed
// connection, even behind the same handle.
std::string backendPid(TarnTransaction& t) { return scalar(t, "SELECT pg_backend_pid()"); }

// Tests pass 0 for the guards they do not exercise, so that only the one under test can act.
TarnPoolGuards guards(int leakSeconds, int maxLifetimeSeconds, int validateIdleMs, int validateTimeoutMs = 2000)
{
    TarnPoolGuards g;
    g.leakSeconds = leakSeconds;
    g.maxLifetimeSeconds = maxLifetimeSeconds;
    g.validateIdleMs = validateIdleMs;
    g.validateTimeoutMs = validateTimeoutMs;
    return g;
}

// ---------------------------------------------------------------- leak detection

TEST(LeakDetectionOnPostgres, AHandleHeldTooLongIsReportedOnceAndAgainWhenItComesBack)
{
    TARN_REQUIRE_PG();
    TraceCapture trace;
    GuardedPool p;
    ASSERT_EQ(p.setUpWith("DBPOOL_LEAK_SECONDS", "1", 2, 1), 0);

    // Taken before the borrow, so the measured time is never shorter than the time the handle was
    // held and the lower bound of one second stays valid.
    const auto start = Clock::now();
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    // The report names the borrower by its kernel thread id, the value of gettid, so the expected
    // text must be built on the thread that borrows.
    const std::string held = "TarnTransaction " + pointerText(t) + " held by thread " +
                             std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    // This thread only waits while the report is written elsewhere, hence polling with a generous
    // limit instead of one check.
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return trace.count(5, held) > 0; }, milliseconds(5000)));
    const auto reportedAfter = Clock::now() - start;
    EXPECT_GE(reportedAfter, milliseconds(1000));
    // Within a second of the limit, with room for a loaded machine.
    EXPECT_LT(reportedAfter, milliseconds(2500));
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolImpl::svc pool " + PgTestEnv::database() + ": " + held), 1);

    // Once per lending, however long it stays out, in the statistics too.
    std::this_thread::sleep_for(milliseconds(1200));
    // The handle has now been out for at least 1.0 + 1.2 = 2.2 seconds, more than twice the limit,
    // and there is still one report.
    EXPECT_EQ(trace.count(5, held), 1);
    EXPECT_EQ(p.pool.getStats().leaksReported, 1u);
    EXPECT_EQ(scalar(*t, "SELECT 1"), "1");
    p.pool.releaseTransaction(*t);
    // The match stops after the decimal point because the fraction varies from run to run.
    EXPECT_EQ(trace.count(2, "TarnDBConnPoolImpl::releaseTransaction pool " + PgTestEnv::database() +
                                 ": TarnTransaction " + pointerText(t) + " came back after 2."),
              1);

    // A short lending of the same handle says nothing.
    TarnTransaction* again = p.pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    p.pool.releaseTransaction(*again);
    // Longer than the one-second limit: a lending not cleared by the return would be reported
    // during this sleep.
    std::this_thread::sleep_for(milliseconds(1300));
    EXPECT_EQ(trace.count(5, held), 1);
    EXPECT_EQ(trace.count(2, "came back after"), 1);
    EXPECT_EQ(p.pool.getStats().leaksReported, 1u);
}

TEST(LeakDetectionOnPostgres, IsOffUnlessConfigured)
{
    TARN_REQUIRE_PG();
    ::unsetenv("DBPOOL_LEAK_SECONDS");
    TraceCapture trace;
    GuardedPool p;
    ASSERT_EQ(p.setUp(1, 1), 0);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    // Half a second over the limit the other leak tests use, so a guard that was on with that
    // limit would have had time to report.
    std::this_thread::sleep_for(milliseconds(1500));
    p.pool.releaseTransaction(*t);
    EXPECT_EQ(trace.count(5, "held by thread"), 0);
    EXPECT_EQ(trace.count(2, "came back after"), 0);
}

TEST(LeakDetectionOnPostgres, CanBeSwitchedOnForOnePoolAfterItsSetUp)
{
    TARN_REQUIRE_PG();
    TraceCapture trace;
    GuardedPool p;
    ASSERT_EQ(p.setUp(1, 1), 0);
    // The pool is already running with the guard off; the new limit must reach it without another
    // set-up.
    p.pool.setGuards(guards(1, 0, 0));
    EXPECT_EQ(p.pool.getGuards().leakSeconds, 1);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return trace.count(5, "held by thread") == 1; }, milliseconds(5000)));
    p.pool.releaseTransaction(*t);
}

// ---------------------------------------------------------------- maximum lifetime

TEST(MaxLifetimeOnPostgres, AnIdleConnectionPastItsLifetimeIsReplacedAtTheNextLending)
{
    TARN_REQUIRE_PG();
    GuardedPool p;
    ASSERT_EQ(p.setUpWith("DBPOOL_MAX_LIFETIME", "2", 1, 1), 0);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    const std::string first = backendPid(*t);
    p.pool.releaseTransaction(*t);

    // Just over the two-second lifetime, counted from a connection opened during set-up.
    std::this_thread::sleep_for(milliseconds(2100));
    TarnTransaction* again = p.pool.getTransaction(nullptr);
    ASSERT_EQ(again, t) << "the same handle, with a new connection";
    EXPECT_NE(backendPid(*again), first);
    // A server process may outlive its closed connection for a moment, so the count is polled
    // until only the replacement is left.
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return p.backends() == 1; }, seconds(10))) << p.backends();
    p.pool.releaseTransaction(*again);
    const TarnPoolStats s = p.pool.getStats();
    // The closing is booked as expired, not dead, although both lead to a new connection. The two
    // opened are the one from set-up and its replacement.
    EXPECT_EQ(s.connectionsClosed.expired, 1u);
    EXPECT_EQ(s.connectionsClosed.dead, 0u);
    EXPECT_EQ(s.connectionsOpened, 2u);
}

TEST(MaxLifetimeOnPostgres, ALentConnectionIsKeptUntilItComesBackThenClosed)
{
    TARN_REQUIRE_PG();
    GuardedPool p;
    p.pool.setGuards(guards(0, 2, 0));
    ASSERT_EQ(p.setUp(1, 1), 0);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    const std::string first = backendPid(*t);
    std::this_thread::sleep_for(milliseconds(2100));
    // Past its lifetime, but lent: a maintenance pass leaves it alone.
    TarnPoolInspector::impl(p.pool).handle();
    EXPECT_EQ(backendPid(*t), first);
    EXPECT_EQ(p.pool.getStats().connectionsClosed.expired, 0u);

    p.pool.releaseTransaction(*t);
    // The closing happens inside the return itself, and no replacement is opened yet: the backend
    // count falls to 0 until the next borrow connects again.
    EXPECT_EQ(p.pool.getStats().connectionsClosed.expired, 1u);
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return p.backends() == 0; }, seconds(10))) << p.backends();
    TarnTransaction* again = p.pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    EXPECT_NE(backendPid(*again), first);
    p.pool.releaseTransaction(*again);
}

TEST(MaxLifetimeOnPostgres, AMaintenanceTickClosesIdleConnectionsPastTheirLifetime)
{
    TARN_REQUIRE_PG();
    GuardedPool p;
    p.pool.setGuards(guards(0, 2, 0));
    ASSERT_EQ(p.setUp(3, 2), 0);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return p.backends() == 2; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(2100));
    // Runs the maintenance pass directly, so the test does not depend on when the pool would do
    // it. Both idle connections are past two seconds and go in this one pass.
    TarnPoolInspector::impl(p.pool).handle();
    EXPECT_EQ(p.pool.getStats().connectionsClosed.expired, 2u);
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return p.backends() == 0; }, seconds(10))) << p.backends();
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(scalar(*t, "SELECT 1"), "1");
    p.pool.releaseTransaction(*t);
}

// ---------------------------------------------------------------- validation after idle

TEST(ValidationOnPostgres, AConnectionCutSilentlyIsCaughtWithinTheTimeOutAndReplaced)
{
    TARN_REQUIRE_PG();
    // Declared before the pool and so destroyed after it: the pool's connections never lose the
    // forwarder while the pool is being torn down.
    LoopbackForwarder cut(PgTestEnv::port());
    GuardedPool p;
    // Validation is due after 200 ms idle and may take 1000 ms; the 300 ms sleep below is enough
    // to make it due.
    p.pool.setGuards(guards(0, 0, 200, 1000));
    ASSERT_EQ(p.setUp(1, 1, "127.0.0.1:" + std::to_string(cut.port())), 0);

    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    const std::string first = backendPid(*t);
    SAConnection* silenced = t->getConnPtr()->ptr();
    p.pool.releaseTransaction(*t);

    // The replacement connects through the same port, so the silence must hit the connection
    // already open and still let new ones through.
    cut.goSilent();
    std::this_thread::sleep_for(milliseconds(300));
    // What the zero-round-trip check cannot see.
    EXPECT_TRUE(silenced->isConnected());

    const auto start = Clock::now();
    TarnTransaction* again = p.pool.getTransaction(nullptr);
    const auto took = Clock::now() - start;
    ASSERT_EQ(again, t);
    EXPECT_GE(took, milliseconds(900)) << "validation waits its time-out for the silent server";
    EXPECT_LT(took, milliseconds(4000)) << "its time-out and one connect";
    // The handle is the same, but the connection object inside it is another one.
    EXPECT_NE(again->getConnPtr()->ptr(), silenced);
    EXPECT_EQ(scalar(*again, "SELECT 1"), "1");
    EXPECT_NE(backendPid(*again), first);
    p.pool.releaseTransaction(*again);

    const TarnPoolStats s = p.pool.getStats();
    EXPECT_EQ(s.connectionsClosed.failedValidation, 1u);
    EXPECT_EQ(s.connectionsClosed.dead, 0u);
    // Failed validation and reconnecting belong to one borrow: the count is 2, for the first
    // lending and this one.
    EXPECT_EQ(s.borrows, 2u);

    // Borrowed again at once: not idle long enough to be validated, and alive.
    const TarnTest::Stopwatch quick;
    TarnTransaction* third = p.pool.getTransaction(nullptr);
    // Well below the 1000 ms time-out, so no validation can have waited for a silent server here.
    EXPECT_LT(quick.elapsed(), milliseconds(500));
    EXPECT_EQ(scalar(*third, "SELECT 1"), "1");
    p.pool.releaseTransaction(*third);
    EXPECT_EQ(p.pool.getStats().connectionsClosed.failedValidation, 1u);
}

TEST(ValidationOnPostgres, AHealthyIdleConnectionPassesAndIsKept)
{
    TARN_REQUIRE_PG();
    GuardedPool p;
    ASSERT_EQ(p.setUpWith("DBPOOL_VALIDATE_IDLE_MS", "100", 1, 1), 0);
    EXPECT_EQ(p.pool.getGuards().validateIdleMs, 100);
    // No variable was set for the time-out, so this is the value a pool gets by default.
    EXPECT_EQ(p.pool.getGuards().validateTimeoutMs, 2000);
    TarnTransaction* t = p.pool.getTransaction(nullptr);
    const std::string first = backendPid(*t);
    p.pool.releaseTransaction(*t);
    // More than the configured 100 ms, so validation is due at the next borrow; the unchanged pid
    // then shows that a healthy connection survives it.
    std::this_thread::sleep_for(milliseconds(250));
    t = p.pool.getTransaction(nullptr);
    EXPECT_EQ(backendPid(*t), first);
    p.pool.releaseTransaction(*t);
    EXPECT_EQ(p.pool.getStats().connectionsClosed.total(), 0u);
    EXPECT_EQ(p.pool.getStats().connectionsOpened, 1u);
}

} // namespace
