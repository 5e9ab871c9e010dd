// When a PostgreSQL connection counts as alive: the server's last word on an
// idle connection (an error or FATAL message, before the end of the stream),
// a server that turned read-only under a pool that wants a writable one, a
// statement refused as read-only, and the validation round trip.

#include "LoopbackSocket.h"
#include "PgTestEnv.h"
#include "PgTransport.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>


using namespace std::chrono_literals;

namespace {

// Just enough of a PostgreSQL server to let libpq in, and then to say what a
// test wants on the idle connection, with the socket left open: what a client
// sees between the server's message and the end of the stream.
class ScriptedPgServer {
public:
    ScriptedPgServer() : m_Listener(listenOnLoopback(m_Port))
    {
        m_Thread = std::thread([this] { greet(); });
    }
    ~ScriptedPgServer()
    {
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_Client >= 0)
            closeSocket(m_Client);
        closeSocket(m_Listener);
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(m_Port); }
    // After the client is in: the greeting is over.
    void ready()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }

    // An ErrorResponse (or a NoticeResponse with type 'N') outside any command.
    void sendMessage(char type, const std::string& severity, const std::string& sqlState)
    {
        std::string body;
        body += 'S' + severity + '\0';
        body += 'V' + severity + '\0';
        body += 'C' + sqlState + '\0';
        body += std::string("M") + "said by the test" + '\0';
        body += '\0';
        send(type, body);
    }
    void sendParameter(const std::string& name, const std::string& value)
    {
        send('S', name + '\0' + value + '\0');
    }

private:
    void send(char type, const std::string& body)
    {
        std::string msg(1, type);
        const std::uint32_t len = htonl(static_cast<std::uint32_t>(body.size() + 4));
        msg.append(reinterpret_cast<const char*>(&len), 4);
        msg += body;
        ASSERT_EQ(writeSocket(m_Client, msg.data(), msg.size()), static_cast<long>(msg.size()));
    }

    bool readExactly(void* out, std::size_t n)
    {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const long got = readSocket(m_Client, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void greet()
    {
        m_Client = acceptOn(m_Listener);
        for (;;) {
            std::uint32_t len = 0, code = 0;
            if (!readExactly(&len, 4) || !readExactly(&code, 4))
                return;
            std::string rest(ntohl(len) - 8, '\0');
            if (!rest.empty() && !readExactly(&rest[0], rest.size()))
                return;
            if (ntohl(code) == 80877103 || ntohl(code) == 80877104) { // SSL or GSS encryption: no
                ASSERT_EQ(writeSocket(m_Client, "N", 1), 1);
                continue;
            }
            break; // the start-up message
        }
        send('R', std::string("\0\0\0\0", 4)); // authentication ok
        sendParameter("server_version", "15.0");
        sendParameter("client_encoding", "UTF8");
        sendParameter("standard_conforming_strings", "on");
        sendParameter("in_hot_standby", "off");
        sendParameter("default_transaction_read_only", "off");
        send('K', std::string(8, '\1'));
        send('Z', "I");
    }

    int m_Port = 0;
    int m_Listener;
    int m_Client = -1;
    std::thread m_Thread;
};

SAPooledConnection connectTo(ScriptedPgServer& server, const std::string& extra = "")
{
    SADataSource ds(server.server(), "db", "app", "", SA_Client_PostgreSQL,
                    "sslmode=disable gssencmode=disable " + extra, 0);
    ds.setOption("TIMEOUT", "5");
    SAPooledConnection conn = ds.GetPooledConnection(SA_AutoCommitOn, true);
    server.ready();
    return conn;
}

// Once what the server sent has had time to arrive: still alive, or seen dead.
void expectAlive(SAPooledConnection& conn, bool alive)
{
    if (alive) {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(conn->isConnected());
    } else {
        EXPECT_TRUE(PgTestEnv::waitUntil([&] { return !conn->isConnected(); }, 5000ms));
    }
}

std::unique_ptr<SADataSource> realSource(const std::string& applicationName,
                                         PgTransport transport = PgTransport::Plain, const std::string& extra = "")
{
    const PgTarget& pg = PgTarget::of(transport);
    return std::make_unique<SADataSource>(pg.spec, pg.database, pg.user, "", SA_Client_PostgreSQL,
                                          pg.extra("application_name=" + applicationName + " " + extra), 0);
}

// Tests that must hold in the clear and over TLS, where the socket the checks
// look at carries TLS records rather than the server's messages.
class PgLivenessOver : public ::testing::TestWithParam<PgTransport> {
protected:
    void SetUp() override { TARN_REQUIRE_PG_OVER(GetParam()); }
    const PgTarget& pg() const { return PgTarget::of(GetParam()); }
};

} // namespace

TEST(PgLiveness, AnErrorOrFatalMessageOnAnIdleConnectionEndsItBeforeTheStreamEnds)
{
    struct Case {
        char type;
        const char* severity;
        const char* sqlState;
        bool alive;
    };
    const Case cases[] = {
        {'E', "FATAL", "57P01", false}, // terminated by an administrator
        {'E', "FATAL", "57P05", false}, // idle session time-out
        {'E', "FATAL", "25P03", false}, // idle in transaction time-out
        {'E', "ERROR", "XX000", false},
        {'N', "WARNING", "01000", true}, // a notice is only chatter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.severity) + " " + c.sqlState);
        ScriptedPgServer server;
        SAPooledConnection conn = connectTo(server);
        ASSERT_TRUE(conn->isConnected());
        server.sendMessage(c.type, c.severity, c.sqlState);
        // The socket stays open: only the message can tell.
        expectAlive(conn, c.alive);
    }
}

TEST(PgLiveness, AServerThatTurnsReadOnlyEndsConnectionsThatWantedAWritableOne)
{
    struct Case {
        const char* attrs;
        const char* parameter;
        bool alive;
    };
    const Case cases[] = {
        {"read-write", "in_hot_standby", false},
        {"primary", "in_hot_standby", false},
        {"read-write", "default_transaction_read_only", false},
        {"primary", "default_transaction_read_only", true},
        {"any", "in_hot_standby", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attrs) + " " + c.parameter);
        ScriptedPgServer server;
        SAPooledConnection conn = connectTo(server, std::string("target_session_attrs=") + c.attrs);
        ASSERT_TRUE(conn->isConnected());
        server.sendParameter(c.parameter, "on");
        expectAlive(conn, c.alive);
    }
}

TEST_P(PgLivenessOver, EveryConnectionOfATerminatedIdlePoolIsSeenDeadAtOnce)
{
    const std::string app = PgTestEnv::uniqueName("dead20");
    auto ds = realSource(app, GetParam());
    std::vector<SAPooledConnection> conns;
    for (int i = 0; i < 20; ++i)
        conns.push_back(ds->GetPooledConnection(SA_AutoCommitOn, true));
    for (SAPooledConnection& c : conns)
        ASSERT_TRUE(c->isConnected());
    if (GetParam() == PgTransport::Tls) {
        // Not in the clear by accident.
        SACommand ssl(conns[0], "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        ssl.Execute();
        ASSERT_TRUE(ssl.FetchNext());
        ASSERT_EQ(ssl.Field(1).asString().str(), "t");
        ASSERT_TRUE(conns[0]->isConnected());
    }
    ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(pg().admin, app), 20);
    int alive = 0;
    for (SAPooledConnection& c : conns)
        alive += c->isConnected() ? 1 : 0;
    EXPECT_EQ(alive, 0);
}

TEST(PgLiveness, AStatementRefusedAsReadOnlyMarksTheConnectionOnlyWhenAPrimaryWasAskedFor)
{
    TARN_REQUIRE_PG();
    const std::string table = PgTestEnv::uniqueName("ro");
    PgTestEnv::exec("CREATE TABLE " + table + " (id int)");
    struct Case {
        const char* what;
        bool inTransaction;
        const char* setup;
        const char* extra; // what the connection asked for
        bool condemns;
    };
    const Case cases[] = {
        {"a read-only session, any server", false, "SET default_transaction_read_only = on", "", false},
        {"a read-only transaction, any server", true, "SET TRANSACTION READ ONLY", "", false},
        {"a read-only session, a primary", false, "SET default_transaction_read_only = on",
         "target_session_attrs=primary", true},
        {"a read-only transaction, a primary", true, "SET TRANSACTION READ ONLY", "target_session_attrs=primary",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ds = realSource(PgTestEnv::uniqueName("ro"), PgTransport::Plain, c.extra);
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        if (c.inTransaction)
            conn->BeginTrans();
        SACommand(conn, c.setup).Execute();
        ASSERT_TRUE(conn->isConnected());
        try {
            SACommand insert(conn, "INSERT INTO " + table + " VALUES (?)");
            insert << 1L;
            insert.Execute();
            ADD_FAILURE() << "a read-only connection wrote";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrSQLState().str(), "25006") << e.ErrText().str();
        }
        EXPECT_EQ(conn->isConnected(), !c.condemns);
        if (c.inTransaction)
            conn->Rollback();
    }
    EXPECT_EQ(PgTestEnv::scalar("SELECT count(*) FROM " + table), "0");
    PgTestEnv::exec("DROP TABLE " + table);
}

TEST_P(PgLivenessOver, ValidateAsksTheServerAndFailsOnATerminatedBackend)
{
    const std::string app = PgTestEnv::uniqueName("validate");
    auto ds = realSource(app, GetParam());
    SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(conn->validate(2000));
    // The connection is as it was: statements and transactions go on.
    conn->BeginTrans();
    EXPECT_TRUE(conn->validate(2000));
    SACommand(conn, "SELECT 1").Execute();
    EXPECT_TRUE(conn->validate(2000));
    conn->Commit();
    EXPECT_FALSE(conn->isInTransaction());

    ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(pg().admin, app), 1);
    EXPECT_FALSE(conn->validate(2000));
    EXPECT_FALSE(conn->isConnected());
}

// A reply read to its end a moment before stands for the check before a lending:
// a goodbye that comes later is found all the same, whether the connection lay
// idle since it opened, has just run a statement, or ran one a while ago.
TEST_P(PgLivenessOver, AGoodbyeIsSeenHoweverRecentlyTheConnectionRanAStatement)
{
    struct Case {
        const char* name;
        bool runs;
        std::chrono::milliseconds after;
    };
    const Case cases[] = {{"never used", false, 0ms}, {"just used", true, 0ms}, {"used a while ago", true, 50ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = PgTestEnv::uniqueName("goodbye");
        auto ds = realSource(app, GetParam());
        SAPooledConnection conn = ds->GetPooledConnection(SA_AutoCommitOn, true);
        if (c.runs) {
            SACommand cmd(conn, "SELECT 1");
            cmd.Execute();
            while (cmd.FetchNext()) {
            }
        }
        std::this_thread::sleep_for(c.after);
        ASSERT_TRUE(conn->isConnected());
        ASSERT_EQ(PgTestEnv::terminateBackendsAndWait(pg().admin, app), 1);
        EXPECT_FALSE(conn->isConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, PgLivenessOver, PgTransports(), PgTransportName());
