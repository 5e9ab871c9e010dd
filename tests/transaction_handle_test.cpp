// The transaction handle: its behaviour without a connection, its name fields,
// and begin, commit and rollback on real databases.

#include "PgTestEnv.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnTransaction.h>
#include <tarndbmgr/TarnTransactionImpl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// The getters must throw exactly this text, and the failing operations must carry it in their
// trace line.
const char* const kNoConnection = "TarnTransactionImpl::getConn: not enough connections.";
// The name argument is not used: every text, the empty one included, behaves the same.
const char* const kNames[] = {"", "tx", "a name with blanks and %s"};

void expectNoConnection(const std::function<void()>& call)
{
    try {
        // Returning normally is a failure too: the line after the call is reached only if nothing
        // was thrown.
        call();
        ADD_FAILURE() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_EQ(e.ErrText().str(), kNoConnection);
    }
}

} // namespace

TEST(TransactionHandle, WithoutAConnectionGettersThrowAndOperationsReportFalse)
{
    SAPooledConnection empty;
    TarnTransaction handle(empty);
    // The braces matter: with parentheses this would declare a function instead of an object.
    TarnTransactionImpl impl{SAPooledConnection()};

    expectNoConnection([&] { handle.getConn(); });
    expectNoConnection([&] { handle.getConnPtr(); });
    expectNoConnection([&] { impl.getConn(); });
    expectNoConnection([&] { impl.getConnPtr(); });

    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        struct Op {
            const char* what;
            std::function<bool()> run;
        };
        const Op ops[] = {
            {"begin", [&] { return handle.begin(name); }},
            {"commit", [&] { return handle.commit(name); }},
            {"rollback", [&] { return handle.rollback(name); }},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(op.what);
            // A new capture for each operation, so the count of one line below belongs to this
            // call alone.
            TraceCapture trace;
            EXPECT_FALSE(op.run());
            ASSERT_EQ(trace.lines().size(), 1u);
            EXPECT_EQ(trace.lines()[0].level, 5);
            EXPECT_EQ(trace.lines()[0].module, 61);
            EXPECT_NE(trace.lines()[0].text.find(kNoConnection), std::string::npos) << trace.lines()[0].text;
            // rfind with position 0 can match only at the start, so this checks that the line
            // begins with the method's name. For begin only the message is checked.
            if (std::string(op.what) != "begin") {
                EXPECT_EQ(trace.lines()[0].text.rfind(std::string("TarnTransactionImpl::") + op.what + " ", 0), 0u)
                    << trace.lines()[0].text;
            }
        }
        // setSavePoint needs no connection: it reports success and writes no line, on the handle
        // and the implementation alike.
        TraceCapture trace;
        EXPECT_TRUE(handle.setSavePoint(name));
        EXPECT_TRUE(impl.setSavePoint(name));
        EXPECT_EQ(trace.lines().size(), 0u);
    }
}

TEST(TransactionHandle, NameFieldsStartEmptyAndTheDatabaseNameComesBackAsACopy)
{
    TarnTransactionImpl impl{SAPooledConnection()};
    EXPECT_EQ(impl.getName(), 0u);
    EXPECT_EQ(impl.getDBName(), "");

    impl.setName(7);
    impl.setDBName("orders");
    // Changing the returned string must leave the stored name as it was, which a returned
    // reference bound here by value would also allow; the check below pins the stored value.
    std::string copy = impl.getDBName();
    copy += "-changed";
    EXPECT_EQ(impl.getName(), 7u);
    EXPECT_EQ(impl.getDBName(), "orders");
}

// begin, commit and rollback through a handle, on each real backend.
class TransactionHandleOnDatabase : public ::testing::TestWithParam<SAClient_t> {
protected:
    void SetUp() override
    {
        // The PostgreSQL table lives on a server beyond this test, so it gets a unique name and is
        // dropped later. SQLite gets a new file in its own folder, where a fixed name cannot
        // clash.
        if (GetParam() == SA_Client_PostgreSQL) {
            TARN_REQUIRE_PG();
            m_Table = PgTestEnv::uniqueName("handle");
            m_Source = std::make_unique<SADataSource>(PgTestEnv::serverSpec(), PgTestEnv::database(),
                                                      PgTestEnv::superuser(), "", SA_Client_PostgreSQL, "", 0);
        } else {
            char dir[] = "/tmp/tarn-handle-XXXXXX";
            ASSERT_NE(::mkdtemp(dir), nullptr);
            m_Dir = dir;
            m_Table = "handle";
            m_Source = std::make_unique<SADataSource>("", m_Dir + "/t.db", "", "", SA_Client_SQLite, "", 0);
        }
        m_Other = open();
        run(m_Other, "CREATE TABLE " + m_Table + " (id INTEGER PRIMARY KEY)");
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, so each step first checks that there is
        // something to undo.
        if (m_Other.ptr() && !m_Table.empty() && GetParam() == SA_Client_PostgreSQL)
            run(m_Other, "DROP TABLE IF EXISTS " + m_Table);
        // The connection goes before its source, and both before the folder that holds the SQLite
        // file.
        m_Other = SAPooledConnection();
        m_Source.reset();
        if (!m_Dir.empty())
            std::filesystem::remove_all(m_Dir);
    }

    // Autocommit is on, so a statement outside begin and commit takes effect at once, as the
    // CREATE TABLE in SetUp needs.
    SAPooledConnection open() { return m_Source->GetPooledConnection(SA_AutoCommitOn, true); }

    static void run(SAConnection* conn, const std::string& sql) { SACommand(conn, sql).Execute(); }

    // Whether the other connection sees a row with this id.
    bool seen(int id)
    {
        // count(*) gives a row even when nothing matches, and id is the primary key, so the value
        // is 0 or 1. Asking on m_Other shows only what the tested connection has committed.
        SACommand cmd(m_Other, "SELECT count(*) FROM " + m_Table + " WHERE id = ?");
        cmd << id;
        cmd.Execute();
        return cmd.FetchNext() && cmd.Field(1).asLong() == 1;
    }

    std::string m_Dir;
    std::string m_Table;
    std::unique_ptr<SADataSource> m_Source;
    SAPooledConnection m_Other;
};

TEST_P(TransactionHandleOnDatabase, CommittedRowIsSeenElsewhereRolledBackRowIsNot)
{
    SAPooledConnection conn = open();
    TarnTransaction handle(conn);
    TraceCapture trace;

    ASSERT_TRUE(handle.begin("first"));
    run(handle.getConn(), "INSERT INTO " + m_Table + " (id) VALUES (1)");
    EXPECT_FALSE(seen(1));
    ASSERT_TRUE(handle.commit("first"));
    EXPECT_TRUE(seen(1));

    ASSERT_TRUE(handle.begin(""));
    run(*handle.getConnPtr(), "INSERT INTO " + m_Table + " (id) VALUES (2)");
    ASSERT_TRUE(handle.rollback(""));
    EXPECT_FALSE(seen(2));

    // With nothing open, commit and rollback have nothing to do and succeed.
    EXPECT_TRUE(handle.commit("none"));
    EXPECT_TRUE(handle.rollback("none"));
    // Covers the whole test: none of the successful calls above may have written an error line.
    EXPECT_EQ(trace.count(5), 0);
}

TEST_P(TransactionHandleOnDatabase, SetConnReplacesTheConnection)
{
    // Started first so that the error line of the failing begin is collected too.
    TraceCapture trace;
    TarnTransactionImpl impl{SAPooledConnection()};
    EXPECT_FALSE(impl.begin("x"));

    SAPooledConnection conn = open();
    impl.setConn(conn);
    EXPECT_EQ(impl.getConn().ptr(), conn.ptr());
    EXPECT_EQ(impl.getConnPtr()->ptr(), conn.ptr());
    ASSERT_TRUE(impl.begin("x"));
    run(impl.getConn(), "INSERT INTO " + m_Table + " (id) VALUES (3)");
    ASSERT_TRUE(impl.commit("x"));
    EXPECT_TRUE(seen(3));

    // The handle holds its own reference: the connection lives while the handle does.
    SAConnection* raw = conn.ptr();
    // Drops the test's own reference. impl must now keep the connection open by itself, and raw
    // serves to show that it is still the same one.
    conn = SAPooledConnection();
    EXPECT_EQ(impl.getConn().ptr(), raw);
    EXPECT_TRUE(impl.getConn()->isConnected());
}

TEST_P(TransactionHandleOnDatabase, AFailedCommitIsReportedAsFalseWithALine)
{
    SAPooledConnection conn = open();
    TarnTransaction handle(conn);
    TraceCapture trace;
    ASSERT_TRUE(handle.begin("x"));
    // Closing the connection under the handle makes the commit fail in the database layer.
    handle.getConn()->Disconnect();
    EXPECT_FALSE(handle.commit("x"));
    // A lost connection is not the same as having nothing open: rollback fails as well and writes
    // its own line, even after the failed commit.
    EXPECT_FALSE(handle.rollback("x"));
    EXPECT_EQ(trace.count(5, "TarnTransactionImpl::commit ErroClass="), 1);
    EXPECT_EQ(trace.count(5, "TarnTransactionImpl::rollback ErroClass="), 1);
}

// Runs every TEST_P of the fixture once per backend, including the one defined further down, since
// gtest combines them only when the program starts.
INSTANTIATE_TEST_SUITE_P(Backends, TransactionHandleOnDatabase,
                         ::testing::Values(SA_Client_SQLite, SA_Client_PostgreSQL),
                         [](const ::testing::TestParamInfo<SAClient_t>& info) {
                             // Every client but SQLite is named PostgreSQL here, so a third
                             // backend needs a name of its own; gtest requires unique names.
                             return std::string(info.param == SA_Client_SQLite ? "SQLite" : "PostgreSQL");
                         });

// A statement ended the transaction behind the handle's back: the commit has
// nothing of it left to commit, and says so.
TEST_P(TransactionHandleOnDatabase, ACommitWhoseTransactionAStatementEndedFails)
{
    SAPooledConnection conn = open();
    TarnTransaction handle(conn);
    TraceCapture trace;
    ASSERT_TRUE(handle.begin("x"));
    run(handle.getConn(), "INSERT INTO " + m_Table + " (id) VALUES (4)");
    // Sent as plain SQL on the connection, so the handle's own rollback is never called and the
    // row with id 4 is gone before the commit.
    run(handle.getConn(), "ROLLBACK");
    EXPECT_FALSE(handle.commit("x"));
    EXPECT_EQ(trace.count(5, "TarnTransactionImpl::commit ErroClass="), 1);
    EXPECT_FALSE(seen(4));
    // After the failed commit the connection must not count itself as inside a transaction, or the
    // next begin would not start from a clean state.
    EXPECT_FALSE(conn->isInTransaction());
    // The connection goes on as before.
    ASSERT_TRUE(handle.begin("y"));
    run(handle.getConn(), "INSERT INTO " + m_Table + " (id) VALUES (5)");
    ASSERT_TRUE(handle.commit("y"));
    EXPECT_TRUE(seen(5));
}
