// On a PostgreSQL server of the test's own: statements end on a server that does
// not answer. A statement past the statement time-out is cancelled and the
// connection kept; one whose backend is stopped (SIGSTOP: the kernel still
// acknowledges, so no keepalive fires) has its connection closed and replaced.
// A COMMIT cut off that way reports an unknown outcome; the pool's own rollback
// of a returned handle, a validation and destroy() keep their bounds.

#include "RunSql.h"
#include "MustFinish.h"
#include "PgCluster.h"
#include "PoolInternals.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TarnTransaction.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Slack for a loaded machine on top of every bound.
const long long kSlackMs = 2500;
const int kGraceMs = 1000; // the cancel request's grace

int backendPid(TarnTransaction& t)
{
    SACommand cmd(t.getConnPtr()->ptr(), "SELECT pg_backend_pid()");
    cmd.Execute();
    return cmd.FetchNext() ? static_cast<int>(cmd.Field(1).asLong()) : 0;
}

long selectOne(TarnTransaction& t)
{
    SACommand cmd(t.getConnPtr()->ptr(), "SELECT 1");
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asLong() : 0;
}

// A backend stopped with SIGSTOP until this goes.
class StoppedBackend {
public:
    explicit StoppedBackend(int pid) : m_Pid(pid) { m_Stopped = pid > 0 && ::kill(pid, SIGSTOP) == 0; }
    ~StoppedBackend() { resume(); }
    bool stopped() const { return m_Stopped; }
    void resume()
    {
        if (m_Stopped)
            ::kill(m_Pid, SIGCONT);
        m_Stopped = false;
    }
    StoppedBackend(const StoppedBackend&) = delete;
    StoppedBackend& operator=(const StoppedBackend&) = delete;

private:
    int m_Pid;
    bool m_Stopped = false;
};

// Waits for work that the stopped backend would hold for ever without its bound.
// Past the limit the backend is resumed, which lets the work end, and the case
// fails: the server stays in a state that its clean-up can stop.
template <class T>
T finishesWithin(std::future<T>& done, std::chrono::milliseconds limit, StoppedBackend& stopped, const char* what)
{
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
        stopped.resume();
    }
    return mustFinish(done, std::chrono::milliseconds(30000), what);
}

// Runs work on a thread of its own, under finishesWithin.
template <class F>
auto runsWithin(F work, std::chrono::milliseconds limit, StoppedBackend& stopped, const char* what)
{
    auto done = std::async(std::launch::async, std::move(work));
    return finishesWithin(done, limit, stopped, what);
}

class StatementTimeoutOnPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(false);
        m_Server = &m_Cluster.startPrimary();
        m_App = PgTestEnv::uniqueName("tarn_stmt_to");
        m_Table = PgTestEnv::uniqueName("tarn_stmt_rows");
        PgTestEnv::exec(m_Server->admin(), "CREATE TABLE " + m_Table + " (id int)");
    }

    // A pool of one connection with these guards.
    int setUp(TarnDBConnPool& pool, const TarnPoolGuards& guards)
    {
        pool.setGuards(guards);
        return TarnPoolInspector::impl(pool).database(m_Server->database, m_Server->spec(), m_Server->superuser,
                                                     "", "postgres", 1, 1, 0, "application_name=" + m_App, 5);
    }
    // The handle of such a pool whose statements end after statementTimeoutMs; null if it could not be set up.
    TarnTransaction* lendWith(TarnDBConnPool& pool, int statementTimeoutMs)
    {
        TarnPoolGuards guards;
        guards.statementTimeoutMs = statementTimeoutMs;
        return setUp(pool, guards) == 0 ? pool.getTransaction(nullptr) : nullptr;
    }
    std::string insert() const { return "INSERT INTO " + m_Table + " VALUES (1)"; }

    PgCluster m_Cluster;
    PgCluster::Server* m_Server = nullptr;
    std::string m_App;
    std::string m_Table;
};

TEST_F(StatementTimeoutOnPostgres, AnsweredCancelFailsTheStatementAndKeepsTheConnection)
{
    TarnDBConnPool pool;
    TarnTransaction* t = lendWith(pool, 500);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();

    const Clock::time_point start = Clock::now();
    try {
        run(conn, "SELECT pg_sleep(10)");
        FAIL() << "pg_sleep(10) ran to its end";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrSQLState().str(), "57014");
        EXPECT_NE(e.ErrText().str().find("time-out of 500 ms passed"), std::string::npos) << e.ErrText().str();
        EXPECT_EQ(e.ErrClass(), SA_Err_DBMS);
    }
    const long long took = msSince(start);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + kGraceMs + kSlackMs);

    // Usable in the same lending, in and out of a transaction.
    EXPECT_TRUE(conn->isConnected());
    EXPECT_EQ(selectOne(*t), 1);
    ASSERT_TRUE(t->begin(""));
    run(conn, insert());
    EXPECT_TRUE(t->commit(""));
    EXPECT_EQ(PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM " + m_Table), "1");
    pool.releaseTransaction(*t);

    // And lent again as it is.
    TarnTransaction* again = pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    EXPECT_EQ(again->getConnPtr()->ptr(), conn);
    EXPECT_EQ(pool.getDatabase()->connectionsOpened(), 1);
    pool.releaseTransaction(*again);
    // The cancelled statement is the pool's one statement time-out.
    EXPECT_EQ(pool.getStats().statementTimeouts, 1u);
}

TEST_F(StatementTimeoutOnPostgres, StoppedBackendClosesTheConnectionAndTheNextLendingGetsAFreshOne)
{
    TarnDBConnPool pool;
    TarnTransaction* t = lendWith(pool, 500);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();
    const int pid = backendPid(*t);
    StoppedBackend stopped(pid);
    ASSERT_TRUE(stopped.stopped());

    const Clock::time_point start = Clock::now();
    const std::string failure = runsWithin(
        [&]() -> std::string {
            try {
                run(conn, "SELECT 1");
                return "a stopped backend answered";
            } catch (SAException& e) {
                EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
                return e.ErrText().str();
            }
        },
        10s, stopped, "a statement on a stopped backend");
    EXPECT_NE(failure.find("the connection was closed"), std::string::npos) << failure;
    const long long took = msSince(start);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + kGraceMs + kSlackMs);
    EXPECT_FALSE(conn->isConnected());
    pool.releaseTransaction(*t);

    TarnTransaction* again = pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    EXPECT_NE(again->getConnPtr()->ptr(), conn);
    EXPECT_EQ(pool.getDatabase()->connectionsOpened(), 2);
    EXPECT_EQ(selectOne(*again), 1);
    EXPECT_NE(backendPid(*again), pid);
    pool.releaseTransaction(*again);

    // Once it runs again, the stopped backend finds its session closed and ends.
    stopped.resume();
    EXPECT_TRUE(PgTestEnv::waitUntil(
        [&] { return PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                                               std::to_string(pid)) == "0"; },
        10s));
}

TEST_F(StatementTimeoutOnPostgres, CommitOnAStoppedBackendReturnsFalseWithItsOutcomeUnknown)
{
    TraceCapture trace;
    TarnDBConnPool pool;
    TarnTransaction* t = lendWith(pool, 500);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->begin(""));
    run(t->getConnPtr()->ptr(), insert());
    StoppedBackend stopped(backendPid(*t));
    ASSERT_TRUE(stopped.stopped());

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(runsWithin([&] { return t->commit(""); }, 10s, stopped, "a commit on a stopped backend"));
    EXPECT_LT(msSince(start), 500 + kGraceMs + kSlackMs);
    EXPECT_EQ(trace.count(5, "TarnTransactionImpl::commit"), 1);
    EXPECT_EQ(trace.count(5, "the outcome of the transaction is unknown"), 1);
    EXPECT_FALSE(t->getConnPtr()->ptr()->isConnected());
    pool.releaseTransaction(*t);
}

TEST_F(StatementTimeoutOnPostgres, ReturnInsideATransactionOnAStoppedBackendKeepsTheValidationBound)
{
    TraceCapture trace;
    TarnPoolGuards guards;
    guards.validateTimeoutMs = 800; // bounds the rollback at the return; no statement time-out
    TarnDBConnPool pool;
    ASSERT_EQ(setUp(pool, guards), 0);
    TarnTransaction* t = pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();
    ASSERT_TRUE(t->begin(""));
    run(conn, insert());
    StoppedBackend stopped(backendPid(*t));
    ASSERT_TRUE(stopped.stopped());

    std::future<long long> returned = std::async(std::launch::async, [&] {
        const Clock::time_point start = Clock::now();
        pool.releaseTransaction(*t);
        return msSince(start);
    });
    const long long took = finishesWithin(returned, 10s, stopped, "the return on a stopped backend");
    EXPECT_GE(took, 750);
    EXPECT_LT(took, 800 + kSlackMs);
    EXPECT_EQ(trace.count(5, "the rollback failed"), 1);
    EXPECT_EQ(pool.getUsedTransCount(), 0);

    TarnTransaction* again = pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    EXPECT_NE(again->getConnPtr()->ptr(), conn);
    EXPECT_EQ(pool.getDatabase()->connectionsOpened(), 2);
    EXPECT_EQ(selectOne(*again), 1);
    pool.releaseTransaction(*again);

    // The session's end rolls the insert back.
    stopped.resume();
    EXPECT_TRUE(PgTestEnv::waitUntil(
        [&] { return PgTestEnv::countBackends(m_Server->admin(), m_App) == 1; }, 10s));
    EXPECT_EQ(PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM " + m_Table), "0");
}

TEST_F(StatementTimeoutOnPostgres, ValidationOfAStoppedBackendKeepsItsBoundAndReplacesTheConnection)
{
    TarnPoolGuards guards;
    guards.validateIdleMs = 1;
    guards.validateTimeoutMs = 500;
    TarnDBConnPool pool;
    ASSERT_EQ(setUp(pool, guards), 0);
    TarnTransaction* t = pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();
    StoppedBackend stopped(backendPid(*t));
    pool.releaseTransaction(*t);
    ASSERT_TRUE(stopped.stopped());
    std::this_thread::sleep_for(50ms);

    const Clock::time_point start = Clock::now();
    TarnTransaction* again =
        runsWithin([&] { return pool.getTransaction(nullptr); }, 10s, stopped, "a lending on a stopped backend");
    const long long took = msSince(start);
    ASSERT_EQ(again, t);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + kSlackMs);
    EXPECT_NE(again->getConnPtr()->ptr(), conn);
    EXPECT_EQ(selectOne(*again), 1);
    pool.releaseTransaction(*again);
}

TEST_F(StatementTimeoutOnPostgres, DestroyWithAReturnerOnAStoppedBackendEndsWithinTheShutdownWaitAndTheBound)
{
    ::setenv("DBPOOL_SHUTDOWN_WAIT", "1", 1);
    ::setenv("DBPOOL_VALIDATE_TIMEOUT_MS", "1000", 1);
    TarnDBConnPoolMgr::destroy();
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    mgr->setTimingPolicySwitch(false);
    const std::string name = m_Server->database;
    ASSERT_NE(mgr->createDBConnPool(name, m_Server->spec(), m_Server->superuser, "", "postgres", 1, 1, 0,
                                    "application_name=" + m_App, 5),
              nullptr);
    ::unsetenv("DBPOOL_VALIDATE_TIMEOUT_MS");
    TarnTransaction* t = mgr->getTransaction(name, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->begin(""));
    run(t->getConnPtr()->ptr(), insert());
    StoppedBackend stopped(backendPid(*t));
    ASSERT_TRUE(stopped.stopped());

    std::future<void> returner = std::async(std::launch::async, [&] { mgr->releaseTransaction(*t); });
    // The returner is inside its rollback, which the stopped backend never answers.
    ASSERT_EQ(returner.wait_for(200ms), std::future_status::timeout);

    std::future<long long> destroyed = std::async(std::launch::async, [] {
        const Clock::time_point start = Clock::now();
        TarnDBConnPoolMgr::destroy();
        return msSince(start);
    });
    const long long took = finishesWithin(destroyed, 10s, stopped, "destroy() with a returner on a stopped backend");
    EXPECT_LT(took, 1000 + 1000 + kSlackMs);
    finishesWithin(returner, 5s, stopped, "the returner");
    ::unsetenv("DBPOOL_SHUTDOWN_WAIT");
}

} // namespace
