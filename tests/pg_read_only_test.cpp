// On a real PostgreSQL server: a statement refused because its transaction is
// read-only (25006) condemns the connection only on a pool that asked for a
// writable server; elsewhere it is the caller's own doing and the connection
// stays as it is.

#include "RunSql.h"
#include "RealPool.h"

#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct TargetCase {
    const char* name;
    const char* target; // target_session_attrs, or null
    bool inUri;         // given in the server URI instead of dbExtra
    bool condemns;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyRefusal : public ::testing::TestWithParam<TargetCase> {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG();
        table = PgTestEnv::uniqueName("tarn_ro");
        PgTestEnv::exec("CREATE TABLE " + table + " (id int)");
    }
    void TearDown() override
    {
        if (!table.empty())
            PgTestEnv::exec("DROP TABLE IF EXISTS " + table);
    }

    std::string table;
};

TEST_P(ReadOnlyRefusal, CondemnsTheConnectionOnlyWhereAWritableServerWasAskedFor)
{
    const TargetCase& c = GetParam();
    RealPool p(RealPool::Postgres);
    std::string server = PgTestEnv::serverSpec();
    std::string extra = "application_name=" + p.app;
    if (c.target != nullptr && c.inUri)
        server = "postgresql://" + server + "/?target_session_attrs=" + c.target;
    else if (c.target != nullptr)
        extra += std::string(" target_session_attrs=") + c.target;
    ASSERT_EQ(p.impl().database(PgTestEnv::database(), server, PgTestEnv::superuser(), "", "postgres", 1, 1, 0,
                                extra, 10),
              0);

    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();
    ASSERT_TRUE(t->begin(""));
    run(conn, "SET TRANSACTION READ ONLY");
    try {
        run(conn, "INSERT INTO " + table + " VALUES (1)");
        FAIL() << "the insert in a read-only transaction went through";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrSQLState().str(), "25006") << e.ErrText().str();
    }
    EXPECT_EQ(conn->isConnected(), !c.condemns);
    EXPECT_TRUE(t->rollback(""));

    // In the same lending: a new transaction works unless the connection is condemned.
    EXPECT_EQ(t->begin(""), !c.condemns);
    if (!c.condemns) {
        run(conn, "INSERT INTO " + table + " VALUES (2)");
        EXPECT_TRUE(t->commit(""));
        EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + table), "1");
    }
    p.pool.releaseTransaction(*t);

    // The next lending reconnects only for a condemned connection.
    TarnTransaction* again = p.pool.getTransaction(nullptr);
    ASSERT_EQ(again, t);
    EXPECT_EQ(again->getConnPtr()->ptr() == conn, !c.condemns);
    EXPECT_EQ(p.pool.getDatabase()->connectionsOpened(), c.condemns ? 2 : 1);
    EXPECT_EQ(RealPool::selectOne(*again), 1);
    p.pool.releaseTransaction(*again);
}

INSTANTIATE_TEST_SUITE_P(Targets, ReadOnlyRefusal,
                         ::testing::Values(TargetCase{"NoTarget", nullptr, false, false},
                                           TargetCase{"Any", "any", false, false},
                                           TargetCase{"Primary", "primary", false, true},
                                           TargetCase{"ReadWrite", "read-write", false, true},
                                           TargetCase{"PrimaryInUri", "primary", true, true}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

} // namespace
