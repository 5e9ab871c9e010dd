// Statements prepared on the PostgreSQL server: a text is prepared at the run
// that reaches DBPOOL_PREPARE_THRESHOLD and from then on only executed; a
// connection holds at most 256 names, the least recently run one deallocated
// first; a replaced connection starts afresh; a plan the server invalidated is
// prepared again; and behind pgbouncer in transaction mode, which cannot keep
// named statements, preparing stops for the whole data source at its first sign,
// with one trace line, and no statement that could run again fails for it.

#include "PgCluster.h"
#include "PgTestEnv.h"
#include "RealPool.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using std::chrono::seconds;

// DBPOOL_PREPARE_THRESHOLD while it lives; read by each connection as it opens.
class ThresholdSetting {
public:
    explicit ThresholdSetting(const char* value)
    {
        if (const char* old = std::getenv(kName))
            m_Old = old, m_HadOld = true;
        if (value)
            ::setenv(kName, value, 1);
        else
            ::unsetenv(kName);
    }
    ~ThresholdSetting()
    {
        if (m_HadOld)
            ::setenv(kName, m_Old.c_str(), 1);
        else
            ::unsetenv(kName);
    }

private:
    static constexpr const char* kName = "DBPOOL_PREPARE_THRESHOLD";
    std::string m_Old;
    bool m_HadOld = false;
};

std::unique_ptr<SADataSource> source(const std::string& server, const std::string& user,
                                     const std::string& password)
{
    return std::make_unique<SADataSource>(server, PgTestEnv::database(), user, password, SA_Client_PostgreSQL,
                                          "application_name=" + PgTestEnv::uniqueName("prep"), 0);
}

std::unique_ptr<SADataSource> source()
{
    return source(PgTestEnv::serverSpec(), PgTestEnv::superuser(), "");
}

// First column of the first row of sql on conn, with one text parameter when given.
std::string scalarOn(SAConnection* conn, const std::string& sql, const char* param = nullptr)
{
    SACommand cmd(conn, SAString(sql));
    if (param)
        cmd << param;
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(1).asString().str() : std::string();
}

// Names the session of conn holds for text (as the server got it).
int preparedAs(SAConnection* conn, const std::string& text)
{
    return std::atoi(
        scalarOn(conn, "SELECT count(*) FROM pg_prepared_statements WHERE statement = ?", text.c_str()).c_str());
}

int preparedCount(SAConnection* conn)
{
    return std::atoi(scalarOn(conn, "SELECT count(*) FROM pg_prepared_statements").c_str());
}

// Runs text with id as its parameter (when it has a mark) and checks the row it gives.
void runAndCheck(SAConnection* conn, const std::string& text, long id)
{
    SACommand cmd(conn, SAString(text));
    if (text.find('?') != std::string::npos)
        cmd << id;
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asLong(), id);
    EXPECT_EQ(cmd.Field("label").asString().str(), "x" + std::to_string(id));
    EXPECT_FALSE(cmd.FetchNext());
}


// A table of one column and one row whose SELECT * a test prepares and then
// widens; dropped at the end.
class ShapedTable {
public:
    explicit ShapedTable(const char* prefix) : name(PgTestEnv::uniqueName(prefix)), text("SELECT * FROM " + name)
    {
        PgTestEnv::exec("CREATE TABLE " + name + " (id int)");
        PgTestEnv::exec("INSERT INTO " + name + " VALUES (1)");
    }
    ~ShapedTable()
    {
        try {
            PgTestEnv::exec("DROP TABLE " + name);
        } catch (std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Runs the SELECT * on conn: its columns.
    int columns(SAConnection* conn) const
    {
        SACommand cmd(conn, SAString(text));
        cmd.Execute();
        return cmd.FieldCount();
    }

    const std::string name;
    const std::string text;
};

// Where in its transaction a statement meets a refusal: what may be run again.
enum Where { Alone, FirstInTransaction, LaterInTransaction };
const struct {
    Where where;
    const char* what;
} kWheres[] = {
    {Alone, "on its own"},
    {FirstInTransaction, "first in a transaction"},
    {LaterInTransaction, "after another statement of its transaction"},
};

TEST(PgPreparedStatements, ATextIsPreparedAtTheRunThatReachesTheThreshold)
{
    TARN_REQUIRE_PG();
    struct Case {
        const char* setting; // null: not set
        int threshold;       // 0: never
        bool inTransaction;
        const char* text; // as the caller writes it
        const char* sent; // as the server holds it
    };
    const Case cases[] = {
        {nullptr, 5, false, "SELECT ?::int AS id, 'x' || ? AS label", "SELECT $1::int AS id, 'x' || $2 AS label"},
        {nullptr, 5, true, "SELECT 7 AS id, 'x7' AS label", "SELECT 7 AS id, 'x7' AS label"},
        {"2", 2, true, "SELECT ?::int AS id, 'x' || ? AS label", "SELECT $1::int AS id, 'x' || $2 AS label"},
        {"1", 1, false, "SELECT 7 AS id, 'x7' AS label;", "SELECT 7 AS id, 'x7' AS label;"},
        {"0", 0, false, "SELECT 7 AS id, 'x7' AS label", "SELECT 7 AS id, 'x7' AS label"},
        // Texts the extended protocol would not take as they stand are never prepared.
        {"1", 0, false, "SELECT 7 AS id, 'x7' AS label; SELECT 7 AS id, 'x7' AS label",
         "SELECT 7 AS id, 'x7' AS label; SELECT 7 AS id, 'x7' AS label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "default") + ": " + c.text);
        ThresholdSetting setting(c.setting);
        auto ds = source();
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        const bool twoParams = std::string(c.text).find('?') != std::string::npos;
        for (int run = 1; run <= 10; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            if (c.inTransaction)
                conn->BeginTrans();
            SACommand cmd(conn, c.text);
            if (twoParams)
                cmd << 7L << "7";
            cmd.Execute();
            ASSERT_TRUE(cmd.FetchNext());
            EXPECT_EQ(cmd.Field("id").asLong(), 7);
            EXPECT_EQ(cmd.Field("label").asString().str(), "x7");
            if (c.inTransaction)
                conn->Commit();
            const bool prepared = c.threshold > 0 && run >= c.threshold;
            EXPECT_EQ(preparedAs(conn, c.sent), prepared ? 1 : 0);
            // BEGIN is counted where it goes with a prepared statement.
            const bool beginPrepared = c.inTransaction && prepared && run - c.threshold + 1 >= c.threshold;
            EXPECT_EQ(preparedAs(conn, "BEGIN"), beginPrepared ? 1 : 0);
        }
    }
}

TEST(PgPreparedStatements, AConnectionHoldsAtMost256NamesAndDeallocatesTheLeastRecentlyRun)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting("1");
    auto ds = source();
    SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
    auto text = [](int i) { return "SELECT " + std::to_string(i) + " AS id, 'x" + std::to_string(i) + "' AS label"; };
    // The first text stays in use, the others come one after the other.
    const int texts = 300;
    for (int i = 1; i <= texts; ++i) {
        runAndCheck(conn, text(i), i);
        if (i % 100 == 0)
            runAndCheck(conn, text(1), 1);
    }
    // 256 names, the two queries of the check among them.
    EXPECT_EQ(preparedCount(conn), 256);
    EXPECT_EQ(preparedAs(conn, text(1)), 1);
    EXPECT_EQ(preparedAs(conn, text(2)), 0);
    EXPECT_EQ(preparedAs(conn, text(40)), 0);
    EXPECT_EQ(preparedAs(conn, text(texts)), 1);
    EXPECT_EQ(preparedCount(conn), 256);
    // A text that was deallocated is prepared again.
    runAndCheck(conn, text(2), 2);
    EXPECT_EQ(preparedAs(conn, text(2)), 1);
    EXPECT_EQ(preparedCount(conn), 256);
}

// A name evicted from the cache is deallocated in the round trip of the next
// preparation. VACUUM and CREATE INDEX CONCURRENTLY refuse to run in a
// transaction block, the implicit one of a pipeline included: that preparation
// must not put them in one with the DEALLOCATE.
TEST(PgPreparedStatements, ACommandThatRefusesATransactionBlockRunsWhenItsPreparationDeallocatesNames)
{
    TARN_REQUIRE_PG();
    const struct {
        const char* what;
        const char* threshold;
    } cases[] = {{"VACUUM", "1"}, {"VACUUM", "5"}, {"CREATE INDEX CONCURRENTLY", "1"},
                 {"CREATE INDEX CONCURRENTLY", "5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at threshold " + c.threshold);
        ThresholdSetting setting(c.threshold);
        const int threshold = std::atoi(c.threshold);
        const std::string table = PgTestEnv::uniqueName("vac");
        PgTestEnv::exec("CREATE TABLE " + table + " (id int)");
        auto ds = source();
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        auto text = [](int i) { return "SELECT " + std::to_string(i) + " AS id, 'x" + std::to_string(i) + "' AS label"; };
        // The first text gets a name; the others fill the cache (256 texts, the
        // query of preparedAs among them) behind it, so that it is evicted with
        // its name still to deallocate: by the command's first run at threshold
        // 1, by the others at 5 (texts run once get no name and prepare nothing
        // that could carry the DEALLOCATE before the command's preparation).
        for (int i = 0; i < threshold; ++i)
            runAndCheck(conn, text(0), 0);
        ASSERT_EQ(preparedAs(conn, text(0)), 1);
        const int others = threshold == 1 ? 254 : 256;
        for (int i = 1; i <= others; ++i)
            runAndCheck(conn, text(i), i);
        const std::string command = std::string(c.what) == "VACUUM"
                                        ? "VACUUM " + table
                                        : "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + table + "_id ON " + table + " (id)";
        for (int run = 1; run <= threshold + 1; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            try {
                SACommand(conn, SAString(command)).Execute();
            } catch (SAException& e) {
                ADD_FAILURE() << e.ErrSQLState().str() << " " << e.ErrText().str();
            }
        }
        EXPECT_EQ(preparedAs(conn, text(0)), 0);
        EXPECT_EQ(preparedAs(conn, command), 1);
        EXPECT_LE(preparedCount(conn), 256);
        conn = SAPooledConnection();
        PgTestEnv::exec("DROP TABLE " + table);
    }
}

// DISCARD ALL and DEALLOCATE ALL of the application's own take the session's
// names away, ours with them: the connection forgets its names and prepares
// again, later in a transaction too, and nothing else changes: its data
// source's other connections go on preparing.
TEST(PgPreparedStatements, AResetOfTheApplicationsOwnEmptiesOnlyItsConnectionsCache)
{
    TARN_REQUIRE_PG();
    const struct {
        const char* reset;
        bool inTransaction;
    } resets[] = {
        {"DISCARD ALL", false},
        {"discard all;", false},
        {"DEALLOCATE ALL", false},
        {"DEALLOCATE ALL", true},
        {"DEALLOCATE PREPARE ALL", false},
        {"SELECT 1 AS one; DEALLOCATE ALL", false},
        {"DEALLOCATE ALL; SELECT 1 AS one", true},
    };
    const std::string text = "SELECT ?::int AS id, 'x' || ? AS label";
    const std::string sent = "SELECT $1::int AS id, 'x' || $2 AS label";
    for (const char* threshold : {"1", "5"}) {
        for (const auto& c : resets) {
            SCOPED_TRACE(std::string(c.reset) + (c.inTransaction ? " in a transaction" : "") + " at threshold " +
                         threshold);
            ThresholdSetting setting(threshold);
            const int runs = std::atoi(threshold);
            TraceCapture trace;
            auto ds = source();
            SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
            SAPooledConnection sibling = ds->GetPooledConnection(SA_AutoCommitOn, true);
            long id = 0;
            auto runOn = [&](SAConnection* on) {
                SACommand cmd(on, SAString(text));
                ++id;
                cmd << id << std::to_string(id).c_str();
                cmd.Execute();
                ASSERT_TRUE(cmd.FetchNext());
                EXPECT_EQ(cmd.Field("label").asString().str(), "x" + std::to_string(id));
            };
            for (int i = 0; i < runs; ++i) {
                conn->BeginTrans();
                runOn(conn);
                conn->Commit();
            }
            ASSERT_EQ(preparedAs(conn, sent), 1);

            if (c.inTransaction)
                conn->BeginTrans();
            SACommand(conn, SAString(c.reset)).Execute();
            if (c.inTransaction)
                conn->Commit();
            EXPECT_EQ(preparedCount(conn), runs == 1 ? 1 : 0) << "the check's own query only";
            // Later in a transaction, where a missing name could not be run again.
            for (int i = 0; i < runs + 1; ++i) {
                conn->BeginTrans();
                SACommand(conn, "SELECT 1").Execute();
                try {
                    runOn(conn);
                } catch (SAException& e) {
                    ADD_FAILURE() << e.ErrSQLState().str() << " " << e.ErrText().str();
                }
                conn->Commit();
            }
            EXPECT_EQ(preparedAs(conn, sent), 1);
            for (int i = 0; i < runs; ++i)
                runOn(sibling);
            EXPECT_EQ(preparedAs(sibling, sent), 1);
            EXPECT_EQ(trace.count(5, "DBPOOL_PREPARE_THRESHOLD=0"), 0);
        }
    }
}

TEST(PgPreparedStatements, AReplacedConnectionStartsWithNone)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting(nullptr);
    RealPool p(RealPool::Postgres);
    ASSERT_EQ(p.setUp(1, 1, 0), 0);
    const std::string text = "SELECT ?::int AS id, 'x' || ?::int AS label";
    const std::string sent = "SELECT $1::int AS id, 'x' || $2::int AS label";
    auto runOn = [&](TarnTransaction& t) {
        SACommand cmd(t.getConnPtr()->ptr(), SAString(text));
        cmd << 3L << 3L;
        cmd.Execute();
        ASSERT_TRUE(cmd.FetchNext());
        EXPECT_EQ(cmd.Field("label").asString().str(), "x3");
    };

    TarnTransaction* t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 5; ++i)
        runOn(*t);
    SAConnection* old = t->getConnPtr()->ptr();
    ASSERT_EQ(preparedAs(old, sent), 1);
    p.pool.releaseTransaction(*t);

    ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(p.app), 1);
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return !old->isConnected(); }, seconds(10)));
    t = p.pool.getTransaction(nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->getConnPtr()->ptr(), old);
    // Counted afresh: four runs unprepared, the fifth prepares it.
    for (int i = 1; i <= 5; ++i) {
        runOn(*t);
        EXPECT_EQ(preparedAs(t->getConnPtr()->ptr(), sent), i == 5 ? 1 : 0) << i;
    }
    p.pool.releaseTransaction(*t);
}

// A prepared statement on its own and one that opens a transaction go to the server
// by different ways; a backend ended while either runs is said alike: a lost
// connection, with the server's last word.
TEST(PgPreparedStatements, ABackendEndedWhileAPreparedStatementRunsIsALostConnectionEitherWay)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting(nullptr);
    std::string texts[2];
    for (int inTransaction = 0; inTransaction < 2; ++inTransaction) {
        SCOPED_TRACE(inTransaction ? "first in a transaction" : "on its own");
        RealPool p(RealPool::Postgres);
        ASSERT_EQ(p.setUp(1, 1, 0), 0);
        TarnTransaction* t = p.pool.getTransaction(nullptr);
        ASSERT_NE(t, nullptr);
        SAConnection* conn = t->getConnPtr()->ptr();
        auto sleepFor = [&](double s) {
            SACommand cmd(conn, SAString("SELECT 1 AS one FROM pg_sleep(?::float8)"));
            cmd << s;
            cmd.Execute();
        };
        for (int i = 0; i < 5; ++i)
            sleepFor(0);
        ASSERT_EQ(preparedAs(conn, "SELECT 1 AS one FROM pg_sleep($1::float8)"), 1);
        if (inTransaction) {
            ASSERT_TRUE(t->begin(""));
        }
        auto killer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return PgTestEnv::terminateBackendsAndWait(p.app);
        });
        try {
            sleepFor(10);
            ADD_FAILURE() << "the statement came back";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrClass(), SA_Err_Connection) << e.ErrText().str();
            texts[inTransaction] = e.ErrText().str();
        }
        EXPECT_EQ(killer.get(), 1);
        EXPECT_FALSE(conn->isConnected());
        t->rollback("");
        p.pool.releaseTransaction(*t);
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

TEST(PgPreparedStatements, APlanInvalidatedByTheServerIsPreparedAgainWhenNothingOfItsTransactionRan)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting(nullptr);
    for (const auto& c : kWheres) {
        SCOPED_TRACE(c.what);
        const ShapedTable shaped("replan");
        const std::string& table = shaped.name;
        const std::string& text = shaped.text;
        auto ds = source();
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        auto columns = [&] { return shaped.columns(conn); };
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(columns(), 1);
        ASSERT_EQ(preparedAs(conn, text), 1);
        PgTestEnv::exec("ALTER TABLE " + table + " ADD COLUMN label text DEFAULT 'x1'");

        if (c.where != Alone)
            conn->BeginTrans();
        if (c.where == LaterInTransaction) {
            SACommand(conn, SAString("INSERT INTO " + table + " VALUES (2)")).Execute();
            try {
                columns();
                ADD_FAILURE() << "a statement ran again after another one of its transaction";
            } catch (SAException& e) {
                EXPECT_EQ(e.ErrSQLState().str(), "0A000");
                EXPECT_EQ(e.ErrText().str(), "cached plan must not change result type");
            }
            conn->Rollback();
            // Prepared again at the next run.
            EXPECT_EQ(columns(), 2);
        } else {
            EXPECT_EQ(columns(), 2);
            if (c.where == FirstInTransaction) {
                SACommand(conn, SAString("INSERT INTO " + table + " VALUES (2)")).Execute();
                conn->Commit();
                EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + table), "2");
            }
        }
        EXPECT_EQ(columns(), 2);
        EXPECT_EQ(preparedAs(conn, text), 1);
    }
}

// A schema change made through the data source's own connections cannot be
// told to a statement already prepared, which the server then refuses (0A000)
// where it could not run again, later in a transaction: every connection of
// the data source prepares its texts afresh after it, and after the end of the
// transaction that held it (the old shape is back after a rollback).
TEST(PgPreparedStatements, ASchemaChangeThroughTheDataSourceMakesItsConnectionsPrepareAfresh)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting(nullptr);
    enum By { Itself, Sibling };
    enum How { OnItsOwn, Committed, RolledBack, RolledBackToASavepoint };
    const struct {
        By by;
        How how;
        int columns; // after the change
    } cases[] = {
        {Itself, OnItsOwn, 2},  {Sibling, OnItsOwn, 2},   {Sibling, Committed, 2},
        {Sibling, RolledBack, 1}, {Itself, RolledBack, 1}, {Itself, RolledBackToASavepoint, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.by == Itself ? "by itself" : "by another connection") + ", how " +
                     std::to_string(c.how));
        const ShapedTable shaped("shape");
        const std::string& table = shaped.name;
        auto ds = source();
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        SAPooledConnection sibling = ds->GetPooledConnection(SA_AutoCommitOn, true);
        auto columns = [&] { return shaped.columns(conn); };
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(columns(), 1);
        ASSERT_EQ(preparedAs(conn, shaped.text), 1);

        SAConnection* changer = c.by == Itself ? conn.operator->() : sibling.operator->();
        if (c.how != OnItsOwn)
            changer->BeginTrans();
        if (c.how == RolledBackToASavepoint)
            SACommand(changer, "SAVEPOINT before_change").Execute();
        SACommand(changer, SAString("ALTER TABLE " + table + " ADD COLUMN label text DEFAULT 'x1'")).Execute();
        if (c.how == RolledBackToASavepoint) {
            SACommand(changer, "ROLLBACK TO SAVEPOINT before_change").Execute();
            SACommand(changer, "SELECT 1").Execute();
            // Later in the transaction that changed and changed back.
            EXPECT_EQ(columns(), 1);
            changer->Commit();
        } else if (c.how == Committed) {
            changer->Commit();
        } else if (c.how == RolledBack) {
            if (c.by == Itself) {
                EXPECT_EQ(columns(), 2); // its own change, in its transaction
            }
            changer->Rollback();
        }

        // Later in a transaction, where a refusal could not be run again.
        conn->BeginTrans();
        SACommand(conn, "SELECT 1").Execute();
        try {
            EXPECT_EQ(columns(), c.columns);
        } catch (SAException& e) {
            ADD_FAILURE() << e.ErrSQLState().str() << " " << e.ErrText().str();
        }
        conn->Commit();
        EXPECT_EQ(preparedAs(conn, shaped.text), 1);
    }
}

TEST(PgPreparedStatements, AStatementTimeOutCancelsAPreparedStatementAndItsNameStays)
{
    TARN_REQUIRE_PG();
    ThresholdSetting setting(nullptr);
    auto ds = source();
    SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
    conn->setStatementTimeout(300);
    const std::string text = "SELECT pg_sleep(?::float8) IS NULL AS slept";
    auto sleep = [&](const char* seconds) {
        SACommand cmd(conn, SAString(text));
        cmd << seconds;
        cmd.Execute();
        return cmd.FetchNext();
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sleep("0"));
    ASSERT_EQ(preparedAs(conn, "SELECT pg_sleep($1::float8) IS NULL AS slept"), 1);
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "first in a transaction" : "on its own");
        if (inTransaction)
            conn->BeginTrans();
        try {
            sleep("10");
            ADD_FAILURE() << "pg_sleep(10) ran to its end";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrSQLState().str(), "57014") << e.ErrText().str();
        }
        if (inTransaction)
            conn->Rollback();
        EXPECT_TRUE(conn->isConnected());
        EXPECT_TRUE(sleep("0"));
    }
    EXPECT_EQ(preparedAs(conn, "SELECT pg_sleep($1::float8) IS NULL AS slept"), 1);
}

// pgbouncer 1.18 in transaction mode with one server connection: every client
// connection's transactions run on it, so a name one client prepared is seen by
// all, and one it no longer holds is missing for all.
class PreparedBehindPgbouncer : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG_SERVERS(true);
        m_Server = &m_Cluster.startPrimary();
        m_Pooler = &m_Cluster.startPgbouncer(*m_Server, poolSize());
        m_Table = "prep_" + PgTestEnv::uniqueName("b");
        PgTestEnv::exec(m_Server->admin(), "CREATE TABLE " + m_Table + " (id int, label text)");
        PgTestEnv::exec(m_Server->admin(), "GRANT ALL ON " + m_Table + " TO " + m_Server->passwordUser);
    }

    virtual int poolSize() const { return 1; }

    std::unique_ptr<SADataSource> pooled()
    {
        return std::make_unique<SADataSource>(m_Pooler->spec(), m_Server->database, m_Server->passwordUser,
                                              m_Server->password, SA_Client_PostgreSQL,
                                              "application_name=tarn_prepared_test", 0);
    }

    void insert(SAConnection* conn, long id) { insertInto(m_Table, conn, id); }
    void insertInto(const std::string& table, SAConnection* conn, long id)
    {
        SACommand cmd(conn, SAString("INSERT INTO " + table + " VALUES (?, 'x' || ?)"));
        cmd << id << id;
        cmd.Execute();
        EXPECT_EQ(cmd.RowsAffected(), 1);
    }

    std::string rows() { return rowsOf(m_Table); }
    std::string rowsOf(const std::string& table)
    {
        return PgTestEnv::scalar(m_Server->admin(), "SELECT count(*) FROM " + table);
    }

    static int warnings(const TraceCapture& trace) { return trace.count(5, "DBPOOL_PREPARE_THRESHOLD=0"); }

    PgCluster m_Cluster;
    PgCluster::Server* m_Server = nullptr;
    PgCluster::Pooler* m_Pooler = nullptr;
    std::string m_Table;
};

TEST_F(PreparedBehindPgbouncer, AnotherClientsNamesOnTheServerConnectionAreNeverOurs)
{
    ThresholdSetting setting(nullptr);
    TraceCapture trace;
    // Both data sources' statements run on the one server connection, each
    // prepared under a name of its own: neither refuses nor runs the other's.
    const std::string other = "prep_" + PgTestEnv::uniqueName("o");
    PgTestEnv::exec(m_Server->admin(), "CREATE TABLE " + other + " (id int, label text)");
    PgTestEnv::exec(m_Server->admin(), "GRANT ALL ON " + other + " TO " + m_Server->passwordUser);
    auto first = pooled();
    auto second = pooled();
    SAPooledConnection a = first->GetPooledConnection(SA_AutoCommitOn, true);
    SAPooledConnection b = second->GetPooledConnection(SA_AutoCommitOn, true);
    for (long id = 1; id <= 12; ++id) {
        insert(a, id);
        insertInto(other, b, id);
    }
    EXPECT_EQ(rows(), "12");
    EXPECT_EQ(rowsOf(other), "12");
    EXPECT_EQ(preparedAs(a, "INSERT INTO " + m_Table + " VALUES ($1, 'x' || $2)"), 1);
    EXPECT_EQ(preparedAs(a, "INSERT INTO " + other + " VALUES ($1, 'x' || $2)"), 1);
    EXPECT_EQ(warnings(trace), 0);
}

// With two server connections a client's statements may run on one that holds
// another client's names: a name of ours there is missing (26000), never one of
// theirs that runs their statement with our parameters.
class PreparedBehindPgbouncerWithTwo : public PreparedBehindPgbouncer {
protected:
    int poolSize() const override { return 2; }
};

TEST_F(PreparedBehindPgbouncerWithTwo, AServerConnectionHoldingAnotherClientsNamesNeverRunsThemForOurs)
{
    ThresholdSetting setting(nullptr);
    const std::string theirs = "prep_" + PgTestEnv::uniqueName("t");
    PgTestEnv::exec(m_Server->admin(), "CREATE TABLE " + theirs + " (id int, label text)");
    PgTestEnv::exec(m_Server->admin(), "GRANT ALL ON " + theirs + " TO " + m_Server->passwordUser);
    long id = 0;
    int ours = 0;
    for (const auto& c : kWheres) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        auto mine = pooled();
        auto other = pooled();
        SAPooledConnection conn = mine->GetPooledConnection(SA_AutoCommitOn, true);
        SAPooledConnection client = other->GetPooledConnection(SA_AutoCommitOn, true);
        // Ours is prepared on one server connection...
        for (int i = 0; i < 5; ++i, ++ours)
            insert(conn, ++id);
        // ...theirs, with the same parameters, on the other, while ours is held.
        conn->BeginTrans();
        SACommand(conn, "SELECT 1").Execute();
        for (int i = 0; i < 5; ++i)
            insertInto(theirs, client, ++id);
        conn->Commit();
        // They hold the first now: ours runs on theirs.
        client->BeginTrans();
        SACommand(client, "SELECT 1").Execute();
        if (c.where != Alone)
            conn->BeginTrans();
        if (c.where == LaterInTransaction) {
            SACommand(conn, "SELECT 1").Execute();
            try {
                insert(conn, ++id);
                ADD_FAILURE() << "a name of ours ran where the server connection does not hold it";
            } catch (SAException& e) {
                EXPECT_EQ(e.ErrSQLState().str(), "26000") << e.ErrText().str();
            }
            conn->Rollback();
        } else {
            insert(conn, ++id);
            ++ours;
            if (c.where == FirstInTransaction)
                conn->Commit();
        }
        client->Commit();
        EXPECT_EQ(warnings(trace), 1);
        EXPECT_EQ(rows(), std::to_string(ours));
        EXPECT_EQ(rowsOf(theirs), std::to_string(5 * (&c - kWheres + 1)));
    }
}

TEST_F(PreparedBehindPgbouncer, ANameTheServerConnectionLostStopsPreparingAndTheStatementRunsAgain)
{
    ThresholdSetting setting(nullptr);
    const struct {
        const char* what;
        int transactions; // before the names go: 5 prepare BEGIN too
    } cases[] = {
        {"the statement's name", 0},
        {"the names of BEGIN and of the statement", 5},
    };
    long id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        const int before = std::atoi(rows().c_str());
        auto ds = pooled();
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        SAPooledConnection sibling = ds->GetPooledConnection(SA_AutoCommitOn, true);
        for (int i = 0; i < 5; ++i)
            insert(conn, ++id);
        for (int i = 0; i < c.transactions; ++i) {
            conn->BeginTrans();
            insert(conn, ++id);
            conn->Commit();
        }
        EXPECT_EQ(preparedAs(sibling, "BEGIN"), c.transactions >= 5 ? 1 : 0);
        // What a pooler that hands the client another server connection does to it.
        SACommand(sibling, "DEALLOCATE ALL").Execute();
        conn->BeginTrans();
        insert(conn, ++id);
        conn->Commit();
        EXPECT_EQ(warnings(trace), 1);
        EXPECT_EQ(trace.count(5, "does not exist"), 1);
        for (int i = 0; i < 6; ++i)
            insert(i % 2 ? conn : sibling, ++id);
        EXPECT_EQ(warnings(trace), 1);
        EXPECT_EQ(std::atoi(rows().c_str()) - before, 5 + c.transactions + 1 + 6);
    }
}

} // namespace
