// The PostgreSQL backend seen through the database access layer: liveness after
// the server drops a backend, connect failures and secrets, statements.

#include "LoopbackSocket.h"
#include "MustFinish.h"
#include "PgTestEnv.h"
#include "SilentServer.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SADriver.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SAGlobalEnv.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Exercises the PostgreSQL backend through the public data source, command and exception classes,
// against a real server that PgTestEnv describes. Connection tests build a data source, open a
// connection through connect() and check either what the session reports through one() or the
// class and text of the SAException. Statement tests share the PgTable fixture, which gives each
// test a fresh table and an autocommit connection. PgTestEnv also acts from outside the connection
// under test: it ends backends, sends notifications and reads back what was really committed.
// Steps that could hang run on their own thread with a time limit, so that a hang is reported as a
// failure.
std::unique_ptr<SADataSource> superuserSource(const std::string& extra = "")
{
    return std::make_unique<SADataSource>(PgTestEnv::serverSpec(), PgTestEnv::database(),
                                          PgTestEnv::superuser(), "", SA_Client_PostgreSQL, extra, 0);
}

// Failures leave here as SAException, so the tests that expect a refusal wrap this call in their
// try block.
SAPooledConnection connect(SADataSource& ds) { return ds.GetPooledConnection(SA_AutoCommitOn, true); }

// Gives the first column of the first row as text; columns count from 1. A missing row and a NULL
// come back as marker strings, so a comparison that fails shows which of the two it met.
std::string one(SAConnection* conn, const std::string& sql)
{
    SACommand cmd(conn, sql);
    cmd.Execute();
    if (!cmd.FetchNext())
        return "<no row>";
    return cmd.Field(1).isNull() ? "<null>" : cmd.Field(1).asString().str();
}

// A table of this test's own, dropped again at the end.
class PgTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG();
        m_Table = PgTestEnv::uniqueName("t");
        PgTestEnv::exec("CREATE TABLE " + m_Table + " (id int PRIMARY KEY, name text, score float8)");
        m_Source = superuserSource();
        m_Conn = connect(*m_Source);
    }
    void TearDown() override
    {
        // The test's connection is let go before the drop, because DROP TABLE needs an exclusive
        // lock and would wait for a transaction that still used the table.
        m_Conn = SAPooledConnection();
        // The name is still empty if SetUp ended before choosing one, and then there is no table
        // to drop.
        if (!m_Table.empty())
            PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Table);
    }

    std::string m_Table;
    std::unique_ptr<SADataSource> m_Source;
    // Declared after m_Source, so it is destroyed first and does not outlive the data source it
    // came from.
    SAPooledConnection m_Conn;
};

} // namespace

TEST(PgConnection, IsConnectedTurnsFalseOnceTheServerTerminatesTheBackend)
{
    TARN_REQUIRE_PG();
    // The unique application name marks this one backend on the server, so that the count and the
    // termination below cannot touch another test's connections.
    const std::string app = PgTestEnv::uniqueName("alive");
    auto ds = superuserSource("application_name=" + app);
    SAPooledConnection conn = connect(*ds);
    ASSERT_TRUE(conn->isConnected());
    ASSERT_EQ(PgTestEnv::countBackends(app), 1);

    ASSERT_EQ(PgTestEnv::terminateBackends(app), 1);
    // Terminating a backend only signals it, and the client learns of it when the socket delivers
    // the news. Hence the polling for up to 5 seconds instead of a single check.
    EXPECT_TRUE(PgTestEnv::waitUntil([&] { return !conn->isConnected(); }, 5000ms));

    SACommand cmd(conn, "SELECT 1");
    try {
        cmd.Execute();
        FAIL() << "a statement on a terminated backend succeeded";
    } catch (SAException& e) {
        // The loss must be classed as a connection error and not as SA_Err_DBMS, which is what a
        // statement refused by a live server gets.
        EXPECT_EQ(e.ErrClass(), SA_Err_Connection) << e.ErrText().str();
    }
}

TEST(PgConnection, IsConnectedStaysTrueOnAHealthyIdleConnection)
{
    TARN_REQUIRE_PG();
    auto ds = superuserSource();
    SAPooledConnection conn = connect(*ds);
    // Server chatter that arrives between statements (a notification) is read, not taken for a hang-up.
    SACommand(conn, "LISTEN tarn_chatter").Execute();
    PgTestEnv::exec("NOTIFY tarn_chatter");
    std::this_thread::sleep_for(100ms); // lets the notification reach the socket
    // The first call may be the one that reads the notification; the repeats check that having
    // read it does not change the answer.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(conn->isConnected());
    EXPECT_EQ(one(conn, "SELECT 41 + 1"), "42");
}

TEST(PgConnection, WrongPasswordFailsWithTheServersMessageAndNoSecret)
{
    TARN_REQUIRE_PG();
    // A unique value, so that finding it in a message or a trace line can only mean that the
    // password leaked.
    const std::string wrong = "Wr0ng-" + PgTestEnv::uniqueName("secret");
    // Starts capturing before the data source exists, so the trace covers the whole attempt.
    TraceCapture trace;
    SADataSource bad(PgTestEnv::serverSpec(), PgTestEnv::database(), PgTestEnv::passwordUser(), wrong,
                     SA_Client_PostgreSQL, "", 0);
    try {
        connect(bad);
        FAIL() << "connected with a wrong password";
    } catch (SAException& e) {
        const std::string text = e.ErrText().str();
        EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
        EXPECT_NE(text.find("password authentication failed for user \"" + PgTestEnv::passwordUser() + "\""),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find(wrong), std::string::npos) << text;
        // libpq ends its error messages with a newline, which must not reach the exception's text.
        EXPECT_NE(text.back(), '\n');
        for (int i = 0; i < e.GetSubExceptionCount(); ++i)
            EXPECT_EQ(e.GetSubExceptionSet()[i]->ErrText().str().find(wrong), std::string::npos);
    }
    for (const TraceCapture::Line& line : trace.lines())
        EXPECT_EQ(line.text.find(wrong), std::string::npos) << line.text;

    // The same role with its own password gets in: the failure above was the password.
    SADataSource good(PgTestEnv::serverSpec(), PgTestEnv::database(), PgTestEnv::passwordUser(),
                      PgTestEnv::password(), SA_Client_PostgreSQL, "", 0);
    SAPooledConnection conn = connect(good);
    EXPECT_EQ(one(conn, "SELECT current_user"), PgTestEnv::passwordUser());
}

TEST(PgConnection, SettingsTravelAsKeywordsAndCannotInjectOptions)
{
    TARN_REQUIRE_PG();
    struct Case {
        const char* what;
        std::string database;
        std::string extra;
        std::string expected; // fragment of the error text
    };
    // In the first case the whole string, blank and "user=nobody" included, must come back inside
    // the quotes of the server's message. Had it been split into settings, the error would name
    // another database or user. The last case has a keyword without "=", and only the keyword is
    // looked for in the error text.
    const Case cases[] = {
        {"a database name holding an option is just a name", PgTestEnv::database() + " user=nobody",
         "", "database \"" + PgTestEnv::database() + " user=nobody\" does not exist"},
        {"an unknown setting in extra", PgTestEnv::database(), "no_such_option=1",
         "invalid connection option \"no_such_option\""},
        {"a malformed extra", PgTestEnv::database(), "application_name", "application_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SADataSource ds(PgTestEnv::serverSpec(), c.database, PgTestEnv::superuser(), "",
                        SA_Client_PostgreSQL, c.extra, 0);
        try {
            connect(ds);
            // ADD_FAILURE records the failure and goes on, so one bad case does not hide the
            // others; FAIL would leave the test.
            ADD_FAILURE() << "connected";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
            EXPECT_NE(e.ErrText().str().find(c.expected), std::string::npos) << e.ErrText().str();
        }
    }
}

TEST(PgConnection, ServerAsUriAndExtraSettingsAndUtf8)
{
    TARN_REQUIRE_PG();
    // User, server and database all travel in the URI, which is why the separate arguments below
    // are empty.
    const std::string uri = "postgresql://" + PgTestEnv::superuser() + "@" + PgTestEnv::serverSpec() + "/" +
                            PgTestEnv::database() + "?application_name=tarn_uri";
    // The inner single quotes keep "-c search_path=pg_catalog" together as one value despite its
    // blank.
    SADataSource ds(uri, "", "", "", SA_Client_PostgreSQL, "options='-c search_path=pg_catalog'", 0);
    ds.setOption("TIMEOUT", "5");
    // The option is global, so it is turned on only around this connect. The encoding is queried
    // after it is off again, which shows that the session keeps what it was opened with.
    SAGlobalEnv::setOption("UTF-8", "TRUE");
    SAPooledConnection conn = connect(ds);
    SAGlobalEnv::setOption("UTF-8", "FALSE");
    EXPECT_EQ(one(conn, "SELECT current_database()"), PgTestEnv::database());
    EXPECT_EQ(one(conn, "SHOW application_name"), "tarn_uri");
    EXPECT_EQ(one(conn, "SHOW search_path"), "pg_catalog");
    EXPECT_EQ(one(conn, "SHOW client_encoding"), "UTF8");
}

TEST(PgConnection, ConnectingToAClosedPortFailsWithLibpqsMessage)
{
    TARN_REQUIRE_PG();
    SADataSource ds("127.0.0.1:1", PgTestEnv::database(), PgTestEnv::superuser(), "", SA_Client_PostgreSQL,
                    "", 0);
    ds.setOption("TIMEOUT", "2");
    try {
        connect(ds);
        FAIL() << "connected to port 1";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
        EXPECT_NE(e.ErrText().str().find("Connection refused"), std::string::npos) << e.ErrText().str();
    }
}

TEST(PgConnection, TimeoutLimitsAConnectToAServerThatNeverAnswers)
{
    TARN_REQUIRE_PG();
    // The kernel completes the handshake, and then nothing ever answers libpq's
    // start-up message. Without a "TIMEOUT" (or with one of 0 or less) the
    // default one ends the wait. The cases run at once, each on its own thread.
    // libpq counts its time-out on a whole-second clock and takes 1 for 2, so a
    // time-out of N seconds ends after N-1 to N of them.
    struct Case {
        const char* timeout; // the option's text; null for not set
        // The lower bound is inclusive and the upper one exclusive, both in seconds.
        double atLeast, below;
    };
    const double dflt = SAConnectParams::kDefaultConnectTimeoutSeconds;
    // The lower bounds leave 0.2 seconds of slack: "3" ends after 2 to 3 seconds, so at least 1.8
    // is asked; "1" is taken for 2 and ends after 1 to 2, so 0.8. The upper bounds are generous,
    // to allow for a busy machine.
    const Case cases[] = {
        {"3", 1.8, 10.0}, {"1", 0.8, 5.0}, {nullptr, dflt - 2, dflt + 10}, {"0", dflt - 2, dflt + 10},
        {"-5", dflt - 2, dflt + 10},
    };
    // Must be declared before the futures. The threads use it by reference, and a future from
    // std::async waits for its thread when destroyed, so even an early return ends the threads
    // before the server goes.
    SilentServer silent;
    std::vector<std::future<std::pair<double, std::string>>> attempts;
    for (const Case& c : cases) {
        attempts.push_back(std::async(std::launch::async, [&silent, c]() -> std::pair<double, std::string> {
            SADataSource ds("127.0.0.1:" + std::to_string(silent.port()), PgTestEnv::database(),
                            PgTestEnv::superuser(), "", SA_Client_PostgreSQL, "", 0);
            if (c.timeout)
                ds.setOption("TIMEOUT", c.timeout);
            const auto start = std::chrono::steady_clock::now();
            // Stays in place if no exception comes, so the search for "timeout expired" then fails
            // and prints "connected".
            std::string text = "connected";
            try {
                connect(ds);
            } catch (SAException& e) {
                text = e.ErrText().str();
            }
            return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), text};
        }));
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(cases[i].timeout ? cases[i].timeout : "not set");
        // The attempts started together, so waiting for them in turn costs about as long as the
        // slowest one, not the sum.
        ASSERT_EQ(attempts[i].wait_for(60s), std::future_status::ready) << "the connect ignored its time-out";
        const auto result = attempts[i].get();
        EXPECT_GE(result.first, cases[i].atLeast);
        EXPECT_LT(result.first, cases[i].below);
        EXPECT_NE(result.second.find("timeout expired"), std::string::npos) << result.second;
    }
}

TEST(PgConnection, AHostListFallsThroughAClosedPortToTheServer)
{
    TARN_REQUIRE_PG();
    const std::string closed = std::to_string(closedLoopbackPort());
    const std::string real = std::to_string(PgTestEnv::port());
    struct Case {
        std::string server;
        std::string extra;
    };
    // The same fallback in three spellings: a plain host list, a list with a bracketed host, and a
    // URI with several hosts.
    const Case cases[] = {
        {"127.0.0.1:" + closed + ",127.0.0.1:" + real, ""},
        {"127.0.0.1:" + closed + ",[127.0.0.1]:" + real, "target_session_attrs=read-write"},
        {"postgresql://127.0.0.1:" + closed + ",127.0.0.1:" + real + "/" + PgTestEnv::database(),
         "target_session_attrs=primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " " + c.extra);
        SADataSource ds(c.server, PgTestEnv::database(), PgTestEnv::superuser(), "", SA_Client_PostgreSQL, c.extra,
                        0);
        ds.setOption("TIMEOUT", "5");
        SAPooledConnection conn = connect(ds);
        // The server reports the port it was reached on, which proves that the second host
        // answered.
        EXPECT_EQ(one(conn, "SELECT inet_server_port()"), real);
        EXPECT_TRUE(conn->isConnected());
    }
    // Only a standby will do, and there is none.
    SADataSource standby("127.0.0.1:" + closed + ",127.0.0.1:" + real, PgTestEnv::database(),
                         PgTestEnv::superuser(), "", SA_Client_PostgreSQL, "target_session_attrs=standby", 0);
    try {
        connect(standby);
        FAIL() << "a primary was taken for a standby";
    } catch (SAException& e) {
        EXPECT_NE(e.ErrText().str().find("not in hot standby"), std::string::npos) << e.ErrText().str();
    }
}

TEST(PgConnection, LargeRowsAndLargeResultsComeWhole)
{
    TARN_REQUIRE_PG();
    auto ds = superuserSource();
    SAPooledConnection conn = connect(*ds);
    struct Case {
        const char* sql;
        long rows;
        std::size_t width;
    };
    // The first row makes libpq's read buffer grow past 64 kB; a read that fills
    // more than half of it then makes libpq read once more, which must not wait
    // for data the server will not send.
    const Case cases[] = {
        {"SELECT repeat('x', 300000)", 1, 300000},
        {"SELECT repeat('y', 1000) FROM generate_series(1, 3000)", 3000, 1000},
        {"SELECT 'z'", 1, 1},
    };
    // Only this thread uses the connection until mustFinish returns; the test itself just waits,
    // so a read that blocks shows up as a time-out.
    std::future<bool> done = std::async(std::launch::async, [&] {
        // Ten runs each: prepared from the fifth on.
        for (int run = 0; run < 10; ++run) {
            // The cases alternate within each run, so the one-byte reply is read right after the
            // large ones, on a connection whose buffer has already grown.
            for (const Case& c : cases) {
                SACommand cmd(conn, c.sql);
                cmd.Execute();
                long rows = 0;
                while (cmd.FetchNext()) {
                    ++rows;
                    EXPECT_EQ(cmd.Field(1).asString().GetLength(), c.width) << c.sql;
                }
                EXPECT_EQ(rows, c.rows) << c.sql;
            }
        }
        return true;
    });
    EXPECT_TRUE(mustFinish(done, 60000ms, "reading large results"));
}

TEST_F(PgTable, ParametersRowsFieldsAndNulls)
{
    SACommand insert(m_Conn, "INSERT INTO " + m_Table + " (id, name, score) VALUES (?, ?, ?)");
    // The question mark inside the bound text is data and must not be counted as a parameter; the
    // quotes must come back unchanged as well.
    insert << 1L << "it's \"quoted\" ?" << 2.5;
    insert.Execute();
    EXPECT_EQ(insert.RowsAffected(), 1);
    insert << 2 << SANull() << SANull();
    insert.Execute();
    // Sets the parameters by position, counted from 1, on the command that has already run twice;
    // the new values must replace the NULLs of the run before.
    insert.Param(1).setAsLong(3);
    insert.Param(2).setAsString("third");
    insert.Param(3).setAsDouble(-0.125);
    insert.Execute();

    // The quoted alias keeps its capital in the field's name, while lookup by name ignores case:
    // "NAME" finds name and "score" finds Score.
    SACommand select(m_Conn, "SELECT id, name, score AS \"Score\" FROM " + m_Table + " WHERE id >= ? ORDER BY id");
    select << 1L;
    select.Execute();
    ASSERT_TRUE(select.isResultSet());
    ASSERT_EQ(select.FieldCount(), 3);
    EXPECT_EQ(select.RowsAffected(), 3); // PostgreSQL counts the rows a SELECT returned

    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).asLong(), 1);
    EXPECT_EQ(select.Field("NAME").asString().str(), "it's \"quoted\" ?");
    EXPECT_DOUBLE_EQ(select.Field("score").asDouble(), 2.5);
    EXPECT_EQ(select.Field(3).Name().str(), "Score");

    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field("id").asLong(), 2);
    EXPECT_TRUE(select.Field(2).isNull());
    EXPECT_TRUE(select.Field("score").isNull());
    // Reading a NULL as a number throws instead of quietly giving 0.
    EXPECT_THROW(select.Field(3).asDouble(), SAException);

    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(2).asString().str(), "third");
    EXPECT_DOUBLE_EQ(select.Field(3).asDouble(), -0.125);
    EXPECT_FALSE(select.FetchNext());
    // Fetching past the end stays false when repeated.
    EXPECT_FALSE(select.FetchNext());

    SACommand update(m_Conn, "UPDATE " + m_Table + " SET score = ? WHERE id <> ?");
    update << 1.0 << 2L;
    update.Execute();
    EXPECT_FALSE(update.isResultSet());
    // Ids 1 and 3 match; id 2 is excluded by the condition.
    EXPECT_EQ(update.RowsAffected(), 2);

    SACommand ddl(m_Conn, "CREATE INDEX ON " + m_Table + " (name)");
    ddl.Execute();
    // A statement for which the server reports no row count gives -1, which keeps it apart from
    // one that changed 0 rows.
    EXPECT_EQ(ddl.RowsAffected(), -1);
}

TEST_F(PgTable, ATextWithoutParametersMayHoldSeveralStatements)
{
    // PostgreSQL accepts several statements in one text only through its simple query protocol,
    // which carries no parameters, so the ids are written into the text.
    SACommand cmd(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (1); INSERT INTO " + m_Table +
                              " (id) VALUES (2); SELECT count(*) FROM " + m_Table);
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asLong(), 2); // the last statement's result is the one kept
}

TEST_F(PgTable, ParameterCountMustMatchTheMarks)
{
    struct Case {
        const char* sql;
        int bound;
    };
    // The last case has its mark inside a string literal, where it is no parameter: 0 marks
    // against 1 bound value.
    const Case cases[] = {{"SELECT ?, ?", 1}, {"SELECT ?", 2}, {"SELECT ?", 0}, {"SELECT '?'", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        SACommand cmd(m_Conn, c.sql);
        for (int i = 0; i < c.bound; ++i)
            cmd << static_cast<long>(i);
        try {
            cmd.Execute();
            ADD_FAILURE() << "ran with a wrong parameter count";
        } catch (SAException& e) {
            // The library class shows that the mismatch is reported by the access layer and not as
            // an error of the server.
            EXPECT_EQ(e.ErrClass(), SA_Err_Library);
            EXPECT_NE(e.ErrText().str().find(std::to_string(c.bound) + " were bound"), std::string::npos)
                << e.ErrText().str();
        }
    }
}

TEST_F(PgTable, ServerErrorsCarryThePrimaryMessageAndSqlState)
{
    SACommand cmd(m_Conn, "SELECT * FROM no_such_table_here");
    try {
        cmd.Execute();
        FAIL() << "no error";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_DBMS);
        // PostgreSQL identifies errors by SQLSTATE and has no numeric code, so the native code
        // stays 0.
        EXPECT_EQ(e.ErrNativeCode(), 0);
        // Compared in full: the primary message alone, without a severity prefix or a position.
        EXPECT_EQ(e.ErrText().str(), "relation \"no_such_table_here\" does not exist");
        EXPECT_EQ(e.ErrSQLState().str(), "42P01");
    }
    // The second insert breaks the primary key, so the error comes from a later statement of the
    // text and must still surface.
    SACommand dup(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (1); INSERT INTO " + m_Table +
                              " (id) VALUES (1)");
    try {
        dup.Execute();
        FAIL() << "no error";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrSQLState().str(), "23505");
    }
    // An error in a statement, unlike a terminated backend, must leave the connection alive and
    // usable.
    EXPECT_TRUE(m_Conn->isConnected());
    EXPECT_EQ(one(m_Conn, "SELECT 'still usable'"), "still usable");
}

TEST_F(PgTable, AFailedStatementAbortsTheTransactionAndCommitSaysSo)
{
    m_Conn->BeginTrans();
    SACommand(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (1)").Execute();
    EXPECT_THROW(SACommand(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (1)").Execute(), SAException);
    // The failed insert does not close the transaction: it stays open but aborted, and the server
    // refuses further statements until it ends.
    ASSERT_TRUE(m_Conn->isInTransaction());
    try {
        SACommand(m_Conn, "SELECT 1").Execute();
        FAIL() << "the aborted transaction ran a statement";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrSQLState().str(), "25P02");
    }
    try {
        // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error. The
        // layer has to turn that into an exception, or the caller would believe the first insert
        // was stored.
        m_Conn->Commit();
        FAIL() << "commit of an aborted transaction reported success";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_DBMS);
        EXPECT_EQ(e.ErrSQLState().str(), "25P02");
    }
    // Although Commit threw, the transaction is over; the count below confirms that nothing was
    // kept.
    EXPECT_FALSE(m_Conn->isInTransaction());
    EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + m_Table), "0");
}

TEST_F(PgTable, ANestedBeginFailsAndTheOpenTransactionGoesOn)
{
    m_Conn->BeginTrans();
    SACommand(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (1)").Execute();
    EXPECT_THROW(m_Conn->BeginTrans(), SAException); // the backend's own refusal
    m_Conn->setOption(SA_Opt_RefuseNestedBegin, "1");
    try {
        m_Conn->BeginTrans();
        ADD_FAILURE() << "a nested begin succeeded";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrSQLState().str(), "25001");
    }
    // Neither refusal may end or abort the open transaction; the insert and commit that follow
    // depend on it.
    EXPECT_TRUE(m_Conn->isInTransaction());
    SACommand(m_Conn, "INSERT INTO " + m_Table + " (id) VALUES (2)").Execute();
    m_Conn->Commit();
    // Both rows are there, so the insert from before the refused begins was committed together
    // with the one after them.
    EXPECT_EQ(PgTestEnv::scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM " + m_Table), "1,2");
}
