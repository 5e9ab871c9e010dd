// ODBC: the statement time-out reaches the driver as SQL_ATTR_QUERY_TIMEOUT, in
// whole seconds rounded up. psqlODBC ends a statement that runs past it and the
// connection goes on working.

#include "OdbcTestEnv.h"
#include "PgTestEnv.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

class OdbcStatementTimeout : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OdbcTestEnv::isolate(); }
    void SetUp() override { TARN_REQUIRE_PG(); }

    SAPooledConnection connect()
    {
        m_Source = std::make_unique<SADataSource>(SAString(OdbcTestEnv::pgServer()), SAString(PgTestEnv::database()),
                                                  SAString(PgTestEnv::superuser()), SAString(), SA_Client_DB2,
                                                  SAString(), 0);
        return m_Source->GetPooledConnection(1, true);
    }

    std::unique_ptr<SADataSource> m_Source;
};

long long secondsOfSleepCut(SAConnection* conn)
{
    const Clock::time_point start = Clock::now();
    try {
        SACommand(conn, "SELECT pg_sleep(10)").Execute();
        ADD_FAILURE() << "pg_sleep(10) ran to its end";
    } catch (SAException& e) {
        EXPECT_FALSE(e.ErrText().str().empty());
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(OdbcStatementTimeout, AStatementPastItEndsAndTheConnectionStaysUsable)
{
    SAPooledConnection conn = connect();
    // 1200 ms is 2 s for ODBC.
    conn->setStatementTimeout(1200);
    const long long took = secondsOfSleepCut(conn.ptr());
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 2000 + 2500);

    EXPECT_TRUE(conn->isConnected());
    SACommand one(conn, "SELECT 1");
    one.Execute();
    ASSERT_TRUE(one.FetchNext());
    EXPECT_EQ(one.Field(1).asLong(), 1);
}

TEST_F(OdbcStatementTimeout, ZeroLiftsIt)
{
    SAPooledConnection conn = connect();
    conn->setStatementTimeout(1000);
    conn->setStatementTimeout(0);
    SACommand cmd(conn, "SELECT pg_sleep(1.5), 7");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(2).asLong(), 7);
}

} // namespace
