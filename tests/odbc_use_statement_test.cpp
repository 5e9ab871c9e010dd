// SQL Server and Sybase pools send "USE name" on every connection they lend. On
// psqlODBC the statement reaches a PostgreSQL server, which rejects it: the
// borrower gets the code -1 exception with the server's text, and the handle that
// could not be lent stays idle in its slot.

#include "OdbcTestEnv.h"
#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

const char* const kServerText = "syntax error at or near \"USE\"";

class OdbcUseStatementTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { OdbcTestEnv::isolate(); }

    void SetUp() override
    {
        TARN_REQUIRE_PG();
        m_App = PgTestEnv::uniqueName("odbc_use");
        ASSERT_EQ(m_Pool.database(PgTestEnv::database(),
                                  OdbcTestEnv::pgServer() + ";pqopt={application_name=" + m_App + "}",
                                  PgTestEnv::superuser(), "", GetParam(), 2, 1, 1, ""),
                  0);
    }

    // The statement the server saw last on the pool's connections.
    std::string lastStatement()
    {
        return PgTestEnv::scalar("SELECT query FROM pg_stat_activity WHERE application_name = '" + m_App + "'");
    }

    std::string m_App;
    TarnDBConnPool m_Pool;
};

class RejectedUse : public OdbcUseStatementTest {};

TEST_P(RejectedUse, EveryLendingThrowsTheServersTextAndTheHandleStaysIdle)
{
    TarnTransaction* idle = TarnPoolInspector::handle(m_Pool, 0);
    ASSERT_NE(idle, nullptr);
    ACE_Time_Value limit(2);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        TraceCapture trace;
        auto start = std::chrono::steady_clock::now();
        try {
            m_Pool.getTransaction(&limit);
            FAIL() << "a connection was lent although its USE statement failed";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrNativeCode(), -1);
            EXPECT_NE(e.ErrText().str().find(kServerText), std::string::npos) << e.ErrText().str();
        }
        // Thrown at the end of the pass, without waiting for the time limit.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);

        // The idle handle failed in the scan, the new one before it was stored.
        EXPECT_EQ(trace.count(5, std::string("TarnDBConnPoolImpl::getTransaction ErroClass=4,")), 1);
        EXPECT_EQ(trace.count(5, std::string("TarnDBConnPoolImpl::getTransaction1 ErroClass=4,")), 1);
        EXPECT_EQ(trace.count(5, kServerText), 2);

        EXPECT_EQ(TarnPoolInspector::slotStatus(m_Pool, 0), SLOT_IDLE);
        EXPECT_EQ(TarnPoolInspector::handle(m_Pool, 0), idle);
        EXPECT_EQ(TarnPoolInspector::slotStatus(m_Pool, 1), SLOT_EMPTY);
        EXPECT_EQ(m_Pool.getUsedTransCount(), 0);
    }

    // Only the idle connection is left, and its last statement named the pool's database.
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(m_App) == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(lastStatement(), "USE " + PgTestEnv::database());
}

INSTANTIATE_TEST_SUITE_P(SqlServerAndSybase, RejectedUse, ::testing::Values("sqlserver", "sybase", "sybase15"));

class NoUse : public OdbcUseStatementTest {};

TEST_P(NoUse, OtherTypesLendWithoutTheStatement)
{
    ACE_Time_Value limit(2);
    TarnTransaction* t = m_Pool.getTransaction(&limit);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, TarnPoolInspector::handle(m_Pool, 0));
    SACommand cmd(t->getConn(), "SELECT 1");
    cmd.Execute();
    cmd.Close();
    EXPECT_EQ(lastStatement(), "SELECT 1");
    m_Pool.releaseTransaction(*t);
}

INSTANTIATE_TEST_SUITE_P(Db2AndOracle, NoUse, ::testing::Values("db2", "oracle"));

} // namespace
