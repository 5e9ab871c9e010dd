// Transactions on PostgreSQL in two round trips: BEGIN waits for the
// transaction's first statement and travels with it, COMMIT or ROLLBACK is the
// second; what callers see stays as with a BEGIN of its own. And a commit that
// did not happen is reported as such.

#include "LoopbackSocket.h"
#include "PgTestEnv.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnTransGuard.h>
#include <tarndbmgr/TarnTransaction.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <poll.h>

namespace {

// Relays one client connection to the test server and counts the client's turns:
// each time the client speaks after the server has, a round trip begins.
class TurnCountingRelay {
public:
    // Members are initialised in the order of their declaration, so m_Port must stay declared
    // ahead of m_Listener: the listener's initialiser works with m_Port, which server() reports
    // afterwards.
    TurnCountingRelay() : m_Listener(listenOnLoopback(m_Port, 1))
    {
        // The pipe has to exist before the thread starts, because relay() polls its read end from
        // the first moment.
        if (::pipe(m_Stop) != 0)
            throw std::runtime_error("TurnCountingRelay: no pipe");
        m_Thread = std::thread([this] { relay(); });
    }
    // One byte in the pipe wakes relay() from either of its polls, whether or not a client ever
    // connected. The join comes before the closes, so the thread cannot poll a descriptor that is
    // already closed or has been reused.
    ~TurnCountingRelay()
    {
        (void)::write(m_Stop[1], "x", 1);
        m_Thread.join();
        ::close(m_Stop[0]);
        ::close(m_Stop[1]);
        ::close(m_Listener);
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(m_Port); }
    // Can be read while the relay runs, since the counter is atomic. A turn is counted before the
    // same thread forwards the server's answer, so once a caller has its reply the turn that asked
    // for it is included.
    int turns() const { return m_Turns.load(); }

private:
    void relay()
    {
        // Until a client connects there are just two things to wait for. A stop request or 20
        // seconds without a client ends the thread before any socket is accepted.
        pollfd first[2] = {{m_Listener, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
        if (::poll(first, 2, 20000) <= 0 || !(first[0].revents & POLLIN))
            return;
        const int client = ::accept(m_Listener, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(PgTestEnv::port()));
        ::inet_pton(AF_INET, PgTestEnv::host().c_str(), &addr.sin_addr);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // Starts as true so that the client's very first bytes, the start of the connection's
            // handshake, count as a turn.
            bool serverSpokeLast = true;
            char buf[65536];
            for (;;) {
                // No time limit from here on: the loop ends when one side closes or fails, or when
                // the destructor writes to the pipe.
                pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_Stop[0], POLLIN, 0}};
                if (::poll(p, 3, -1) < 0 || p[2].revents)
                    break;
                // Tests for any event, not just POLLIN: a hang-up or an error then reaches the
                // read, which returns 0 or less and ends the relay.
                if (p[0].revents) {
                    const ssize_t n = ::read(client, buf, sizeof buf);
                    if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n)
                        break;
                    // Chunks that the client sends with no answer in between are one turn. A BEGIN
                    // and its statement arriving in two reads add 1; a COMMIT sent after their
                    // reply adds another, 2 in all.
                    if (serverSpokeLast)
                        ++m_Turns;
                    serverSpokeLast = false;
                }
                if (p[1].revents) {
                    const ssize_t n = ::read(server, buf, sizeof buf);
                    if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n)
                        break;
                    serverSpokeLast = true;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int m_Port = 0;
    int m_Listener;
    // Read end, then write end; relay() polls the first and the destructor writes to the second.
    int m_Stop[2] = {-1, -1};
    std::atomic<int> m_Turns{0};
    std::thread m_Thread;
};

// Connections from source() carry m_App as their application name, which lets a test terminate
// exactly its own backends. The table's primary key is what makes a repeated id fail. Results are
// checked through PgTestEnv, outside the connection under test.
class PgTransaction : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG();
        m_App = PgTestEnv::uniqueName("txn");
        m_Table = PgTestEnv::uniqueName("txn");
        PgTestEnv::exec("CREATE TABLE " + m_Table + " (id int PRIMARY KEY)");
        m_Source = source(PgTestEnv::serverSpec());
    }
    // GoogleTest calls this after a skipped SetUp too; an empty m_Table then means that there is
    // no table to drop.
    void TearDown() override
    {
        if (!m_Table.empty() && PgTestEnv::configured())
            PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Table);
    }

    // Takes the server as an argument so that a test can put a relay in between.
    std::unique_ptr<SADataSource> source(const std::string& server)
    {
        return std::make_unique<SADataSource>(server, PgTestEnv::database(), PgTestEnv::superuser(), "",
                                              SA_Client_PostgreSQL, "application_name=" + m_App, 0);
    }
    SAPooledConnection open() { return m_Source->GetPooledConnection(SA_AutoCommitOn, true); }

    // The two forms differ in how the id travels, as a bound parameter or as text within the
    // statement. The tests use both, because either may be the statement that has to carry a
    // waiting BEGIN.
    void insert(SAConnection* conn, int id, bool asParameter)
    {
        if (asParameter) {
            SACommand cmd(conn, "INSERT INTO " + m_Table + " (id) VALUES (?)");
            cmd << id;
            cmd.Execute();
        } else {
            SACommand(conn, "INSERT INTO " + m_Table + " (id) VALUES (" + std::to_string(id) + ")").Execute();
        }
    }
    // The ids committed so far, as another session sees them.
    std::string committed()
    {
        // string_agg gives null when there are no rows; coalesce turns that into an empty string,
        // so an empty table compares equal to "". The ids are ordered, which makes results such as
        // "1,4" stable.
        return PgTestEnv::scalar("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + m_Table);
    }
    // In PostgreSQL now() is the start of the transaction and statement_timestamp() that of the
    // current statement. They are equal for a statement on its own and differ once an earlier
    // statement has run in the same open transaction.
    std::string transactionStatus(SAConnection* conn)
    {
        SACommand cmd(conn, "SELECT CASE WHEN now() = statement_timestamp() THEN 'none' ELSE 'open' END");
        cmd.Execute();
        cmd.FetchNext();
        return cmd.Field(1).asString().str();
    }

    std::string m_App;
    std::string m_Table;
    std::unique_ptr<SADataSource> m_Source;
};

} // namespace

TEST_F(PgTransaction, WhatIsWrittenBeforeTheCommitIsSeenOnlyAfterIt)
{
    for (bool asParameter : {false, true}) {
        SCOPED_TRACE(asParameter ? "first statement with parameters" : "first statement without");
        SAPooledConnection conn = open();
        TarnTransaction handle(conn);
        // Each round needs ids of its own, since the rows of the first stay committed: 21 and 22
        // without parameters first, then 11 and 12. The searches below cannot mistake one pair for
        // the other.
        const int base = asParameter ? 10 : 20;
        ASSERT_TRUE(handle.begin(""));
        // Already true although no statement has been run yet: callers must not notice that BEGIN
        // is still waiting.
        EXPECT_TRUE(conn->isInTransaction());
        insert(conn, base + 1, asParameter);
        insert(conn, base + 2, !asParameter);
        EXPECT_EQ(committed().find(std::to_string(base + 1)), std::string::npos);
        ASSERT_TRUE(handle.commit(""));
        EXPECT_FALSE(conn->isInTransaction());
        EXPECT_NE(committed().find(std::to_string(base + 1) + "," + std::to_string(base + 2)), std::string::npos);
    }
}

TEST_F(PgTransaction, AFailingFirstStatementLeavesNoTransactionOpen)
{
    // Commits the row that the duplicate-key cases collide with; the temporary connection goes
    // back at the end of this line.
    insert(open(), 1, false);
    struct Case {
        const char* what;
        std::string sql; // fails
        bool asParameter;
    };
    // The server parses a whole query string before running any of it, so a syntax error also
    // keeps the BEGIN in front from running. The duplicate keys fail later, with the transaction
    // already open. Callers must see the same behaviour in both situations.
    const Case cases[] = {
        {"a syntax error: BEGIN never ran", "INSERT INTO " + m_Table + " (id) VALUES (2) garbage", false},
        {"a duplicate key after BEGIN", "INSERT INTO " + m_Table + " (id) VALUES (1)", false},
        {"a duplicate key with parameters", "INSERT INTO " + m_Table + " (id) VALUES (?)", true},
        {"a bad parameter", "INSERT INTO " + m_Table + " (id) VALUES (?::int)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SAPooledConnection conn = open();
        TarnTransaction handle(conn);
        TraceCapture trace;
        ASSERT_TRUE(handle.begin(""));
        SACommand bad(conn, c.sql);
        // "x" cannot be converted to int, while "1" is a valid id that is already in the table.
        if (c.asParameter)
            bad << (std::string(c.what).find("bad parameter") != std::string::npos ? "x" : "1");
        EXPECT_THROW(bad.Execute(), SAException);
        // The transaction is spoilt whether or not BEGIN ran: nothing more runs in it.
        try {
            insert(conn, 3, false);
            ADD_FAILURE() << "a statement ran in a failed transaction";
        } catch (SAException& e) {
            // 25P02 is PostgreSQL's state for a statement in a failed transaction. It is expected
            // even where BEGIN never ran; otherwise id 3 would be committed on its own and show up
            // in the check below.
            EXPECT_EQ(e.ErrSQLState().str(), "25P02") << e.ErrText().str();
        }
        EXPECT_TRUE(conn->isInTransaction());
        EXPECT_FALSE(handle.commit(""));
        EXPECT_EQ(trace.count(5, "TarnTransactionImpl::commit "), 1);
        EXPECT_FALSE(conn->isInTransaction());
        // Asks the server itself, as isInTransaction() is only the client's view.
        EXPECT_EQ(transactionStatus(conn), "none");
        // The next statement commits on its own, as outside any transaction.
        insert(conn, 4, true);
        EXPECT_EQ(committed(), "1,4");
        // Id 4 has to go, or the next case would fail on a duplicate key when it inserts it again.
        PgTestEnv::exec("DELETE FROM " + m_Table + " WHERE id = 4");
    }
}

TEST_F(PgTransaction, RollbackWithAndWithoutStatementsAndTheRoundTripsTaken)
{
    // Declared first and so destroyed last: the handle, the connection and its source go while the
    // relay is still running.
    TurnCountingRelay relay;
    auto viaRelay = source(relay.server());
    SAPooledConnection conn = viaRelay->GetPooledConnection(SA_AutoCommitOn, true);
    TarnTransaction handle(conn);
    struct Step {
        const char* what;
        std::function<void()> run;
        int turns;
    };
    // An ASSERT_ macro returns from the function it stands in, so these lambdas must return void,
    // and a failure leaves just the lambda, not the test.
    auto select1 = [&] {
        SACommand cmd(conn, "SELECT 1");
        cmd.Execute();
        ASSERT_TRUE(cmd.FetchNext());
        EXPECT_EQ(cmd.Field(1).asLong(), 1);
    };
    // Two turns are the BEGIN with its statement and then the COMMIT or ROLLBACK. A transaction
    // without statements takes 0, as its BEGIN is never sent and there is nothing to end on the
    // server.
    const Step steps[] = {
        {"BEGIN; SELECT 1; COMMIT", [&] { ASSERT_TRUE(handle.begin("")); select1(); ASSERT_TRUE(handle.commit("")); }, 2},
        {"BEGIN; SELECT ? ; COMMIT",
         [&] {
             ASSERT_TRUE(handle.begin(""));
             SACommand cmd(conn, "SELECT ?::int + 1");
             cmd << 41L;
             cmd.Execute();
             ASSERT_TRUE(cmd.FetchNext());
             EXPECT_EQ(cmd.Field(1).asLong(), 42);
             ASSERT_TRUE(handle.commit(""));
         },
         2},
        {"BEGIN; INSERT; ROLLBACK",
         [&] { ASSERT_TRUE(handle.begin("")); insert(conn, 7, true); ASSERT_TRUE(handle.rollback("")); }, 2},
        {"BEGIN; COMMIT", [&] { ASSERT_TRUE(handle.begin("")); ASSERT_TRUE(handle.commit("")); }, 0},
        {"BEGIN; ROLLBACK", [&] { ASSERT_TRUE(handle.begin("")); ASSERT_TRUE(handle.rollback("")); }, 0},
        {"SELECT 1 on its own", select1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Connecting and earlier steps have taken turns of their own, so only the difference
        // belongs to this step.
        const int before = relay.turns();
        s.run();
        EXPECT_EQ(relay.turns() - before, s.turns);
        EXPECT_FALSE(conn->isInTransaction());
    }
    EXPECT_EQ(committed(), "");
}

TEST_F(PgTransaction, BeginFailsOnABrokenConnectionAndOnAnOpenTransaction)
{
    SAPooledConnection conn = open();
    TarnTransaction handle(conn);
    TraceCapture trace;
    // A second BEGIN is refused, through the handle too, and the first goes on.
    conn->BeginTrans();
    // The refusal must leave the first transaction open, which the rollback through the handle
    // then ends.
    EXPECT_THROW(conn->BeginTrans(), SAException);
    EXPECT_FALSE(handle.begin(""));
    EXPECT_EQ(trace.count(5, "TarnTransactionImpl::begin "), 1);
    EXPECT_TRUE(conn->isInTransaction());
    EXPECT_TRUE(handle.rollback(""));
    // The counts below must not include messages from the refused BEGIN.
    trace.clear();

    ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(m_App), 1);
    // A BEGIN that merely waited for its statement would succeed here; begin() has to report the
    // lost connection itself.
    EXPECT_FALSE(handle.begin(""));
    EXPECT_EQ(trace.count(5, "BEGIN: the connection to the server is lost"), 1);
    EXPECT_FALSE(conn->isInTransaction());
}

// The server ends the session in the middle of a transaction, before or after
// the statement that carried BEGIN: the statements that follow fail as on a lost
// connection, and the commit must say it did not happen, through the handle and
// through a guard.
TEST_F(PgTransaction, ACommitAfterTheServerEndedTheSessionFails)
{
    for (bool guarded : {false, true}) {
        for (bool beforeFirstStatement : {false, true}) {
            SCOPED_TRACE(std::string(guarded ? "TarnTransGuard" : "TarnTransaction::commit") +
                         (beforeFirstStatement ? ", ended before the first statement" : ", ended after it"));
            SAPooledConnection conn = open();
            TarnTransaction handle(conn);
            TraceCapture trace;
            ASSERT_TRUE(handle.begin(""));
            if (!beforeFirstStatement)
                insert(conn, 1, true);
            // Exactly one backend is expected: the earlier rounds' backends were terminated in the
            // same way, so none of them is left under this application name.
            ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(m_App), 1);
            // Id 2 goes as text and id 3 as a parameter, so both forms must report a connection
            // error, and the second must do so after the loss has already shown once.
            for (int id : {2, 3}) {
                try {
                    insert(conn, id, id == 3);
                    ADD_FAILURE() << "a statement ran on a terminated backend";
                } catch (SAException& e) {
                    EXPECT_EQ(e.ErrClass(), SA_Err_Connection) << e.ErrText().str();
                }
            }
            if (guarded) {
                { TarnTransGuard guard(conn.ptr(), 1); }
                // Counted after the guard's block has closed, so its construction and destruction
                // together must leave exactly one such message.
                EXPECT_EQ(trace.count(5, "TarnTransGuard::TarnTransGuard "), 1);
            } else {
                EXPECT_FALSE(handle.commit(""));
                EXPECT_EQ(trace.count(5, "TarnTransactionImpl::commit "), 1);
            }
            // Row 1, where it was inserted, was never committed and vanished with its session.
            EXPECT_EQ(committed(), "");
        }
    }
}
