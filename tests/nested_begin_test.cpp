// A begin on a handle whose transaction is still open: it returns false with its
// level-5 line and leaves the open transaction and its work as they are, so the
// caller's commit or rollback still takes both statements. The same on every
// backend, whether its own BEGIN would fail (SQLite, PostgreSQL) or nest quietly
// (the scripted driver, like ODBC's manual-commit mode).

#include "RunSql.h"
#include "RealPool.h"
#include "ScriptedPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Backend { SQLite, Postgres, Scripted };

const char* nameOf(Backend b)
{
    switch (b) {
    case Backend::SQLite:
        return "SQLite";
    case Backend::Postgres:
        return "Postgres";
    default:
        return "Scripted";
    }
}

// How the outer transaction ends, and the rows it leaves.
struct Case {
    const char* what;
    bool commit;
    long rows;
};

const Case kCases[] = {
    {"commit", true, 2},
    {"rollback", false, 0},
};

class NestedBeginOn : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Postgres) {
            TARN_REQUIRE_PG();
        }
        table = PgTestEnv::uniqueName("tarn_nested");
    }
    void TearDown() override
    {
        const bool drop = real && GetParam() == Backend::Postgres;
        real.reset();
        if (drop)
            PgTestEnv::exec("DROP TABLE IF EXISTS " + table);
    }

    // A pool of two: one handle for the work, one to count from outside it.
    TarnDBConnPool& pool()
    {
        if (GetParam() == Backend::Scripted) {
            scripted = std::make_unique<ScriptedPool>();
            EXPECT_EQ(scripted->setUp(2, 2, 0), 0);
            return scripted->pool;
        }
        real = std::make_unique<RealPool>(GetParam() == Backend::SQLite ? RealPool::SQLite : RealPool::Postgres);
        EXPECT_EQ(real->setUp(2, 2, 0), 0);
        return real->pool;
    }

    bool hasDatabase() const { return GetParam() != Backend::Scripted; }
    // A handle of p, with the case's table made where there is a database.
    TarnTransaction* lendWithTable(TarnDBConnPool& p)
    {
        TarnTransaction* t = p.getTransaction(nullptr);
        if (t != nullptr && hasDatabase())
            run(t->getConnPtr()->ptr(), "CREATE TABLE " + table + " (id INT)");
        return t;
    }

    std::unique_ptr<ScriptedPool> scripted;
    std::unique_ptr<RealPool> real;
    std::string table;
};

TEST_P(NestedBeginOn, FailsAndLeavesTheOpenTransactionAndItsWorkAlone)
{
    TarnDBConnPool& p = pool();
    const bool isReal = hasDatabase();
    TarnTransaction* t = lendWithTable(p);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (isReal)
            run(conn, "DELETE FROM " + table);
        const long rollbacksBefore = scripted ? scripted->driver->rollbacks() : 0;
        TraceCapture trace;

        ASSERT_TRUE(t->begin(""));
        if (isReal)
            run(conn, "INSERT INTO " + table + " VALUES (1)");
        EXPECT_FALSE(t->begin(""));
        EXPECT_EQ(trace.count(5, "TarnTransactionImpl::begin "), 1);
        EXPECT_EQ(trace.count(5, "already open"), 1);
        EXPECT_EQ(trace.count(5), 1);
        EXPECT_TRUE(conn->isInTransaction());
        if (isReal)
            run(conn, "INSERT INTO " + table + " VALUES (2)");

        EXPECT_TRUE(c.commit ? t->commit("") : t->rollback(""));
        EXPECT_FALSE(conn->isInTransaction());
        // A second end finds nothing open and does nothing.
        EXPECT_TRUE(c.commit ? t->commit("") : t->rollback(""));
        EXPECT_EQ(trace.count(5), 1);

        if (isReal) {
            TarnTransaction* other = p.getTransaction(nullptr);
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(countRows(other->getConnPtr()->ptr(), "SELECT count(*) FROM " + table), c.rows);
            p.releaseTransaction(*other);
        } else {
            // The refused begin rolled nothing back.
            EXPECT_EQ(scripted->driver->rollbacks() - rollbacksBefore, c.commit ? 0 : 1);
        }
    }
    if (scripted) {
        EXPECT_EQ(scripted->driver->begins(), 2);
        EXPECT_EQ(scripted->driver->commits(), 1);
    }
    // After the outer transaction ended, begin works again.
    EXPECT_TRUE(t->begin(""));
    EXPECT_TRUE(t->commit(""));
    p.releaseTransaction(*t);
}

TEST_P(NestedBeginOn, AHandleGivenBackAfterARefusedBeginIsRolledBackAtItsReturn)
{
    TarnDBConnPool& p = pool();
    const bool isReal = hasDatabase();
    TarnTransaction* t = lendWithTable(p);
    ASSERT_NE(t, nullptr);
    SAConnection* conn = t->getConnPtr()->ptr();
    ASSERT_TRUE(t->begin(""));
    if (isReal)
        run(conn, "INSERT INTO " + table + " VALUES (1)");
    EXPECT_FALSE(t->begin(""));
    p.releaseTransaction(*t);

    TarnTransaction* next = p.getTransaction(nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->getConnPtr()->ptr()->isInTransaction());
    if (isReal) {
        EXPECT_EQ(countRows(next->getConnPtr()->ptr(), "SELECT count(*) FROM " + table), 0);
    }
    EXPECT_TRUE(next->begin(""));
    EXPECT_TRUE(next->commit(""));
    p.releaseTransaction(*next);
}

INSTANTIATE_TEST_SUITE_P(Backends, NestedBeginOn,
                         ::testing::Values(Backend::SQLite, Backend::Postgres, Backend::Scripted),
                         [](const ::testing::TestParamInfo<Backend>& info) { return nameOf(info.param); });

} // namespace
