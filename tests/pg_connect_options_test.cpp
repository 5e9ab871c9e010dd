// What a data source's settings become for libpq: the server forms (one host,
// host lists, URIs), the defaults that keep a silent server or a cut network
// from hanging a caller, and no password in the text of a setting that cannot
// be parsed.

#include "PgConnectOptions.h"
#include "TraceCapture.h"

#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolImpl.h>

#include <gtest/gtest.h>

#include <string>

namespace {

SAConnectParams params(const std::string& server, const std::string& extra = "", int timeout = 0)
{
    SAConnectParams p;
    p.client = SA_Client_PostgreSQL;
    p.server = server;
    p.database = "db";
    p.user = "app";
    p.extra = extra;
    p.timeoutSeconds = timeout;
    return p;
}

std::string valueOf(const pgbackend::PgConnectOptions& o, const char* keyword)
{
    const char* v = o.value(keyword);
    return v ? v : "<unset>";
}

} // namespace

TEST(PgConnectOptions, ServerFormsBecomeHostAndPortLists)
{
    struct Case {
        const char* server;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"db.example.com", "db.example.com", "<unset>"},
        {"127.0.0.1:5433", "127.0.0.1", "5433"},
        {"[::1]:5433", "::1", "5433"},
        {"[::1]", "::1", "<unset>"},
        {"::1", "::1", "<unset>"},
        {"/var/run/postgresql", "/var/run/postgresql", "<unset>"},
        {"h1:5433,h2:5434", "h1,h2", "5433,5434"},
        {"h1,h2:5434", "h1,h2", ",5434"},
        {"h1,h2,h3", "h1,h2,h3", "<unset>"},
        {"[::1]:5433,127.0.0.1:5434", "::1,127.0.0.1", "5433,5434"},
        // libpq reads the URI form itself, host lists included.
        {"postgres://h1:5433,h2:5434/orders", "h1,h2", "5433,5434"},
        {"postgresql://app@[::1]:5433,h2/orders", "::1,h2", "5433,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        pgbackend::PgConnectOptions o(params(c.server));
        EXPECT_EQ(valueOf(o, "host"), c.host);
        EXPECT_EQ(valueOf(o, "port"), c.port);
    }
}

TEST(PgConnectOptions, BadServerFormsAreRefusedWithTheReason)
{
    struct Case {
        const char* server;
        const char* reason;
    };
    const Case cases[] = {
        {"h1:abc", "bad port"},
        {"h1:", "bad port"},
        {"h1:70000", "bad port"},
        {":5432", "no host before the port"},
        {"[::1", "no ']'"},
        {"[::1]5432", "':' expected after ']'"},
        {"[]:5432", "an empty address"},
        {"h1,,h2", "an empty entry"},
        {"h1:5432,", "an empty entry"},
        {"postgres://h1:5432/db?no_such_setting=1", "invalid URI query parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        try {
            pgbackend::PgConnectOptions o(params(c.server));
            ADD_FAILURE() << "accepted";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
            EXPECT_NE(e.ErrText().str().find(c.reason), std::string::npos) << e.ErrText().str();
        }
    }
}

TEST(PgConnectOptions, ConnectTimeOutAndKeepalivesHaveDefaultsThatSettingsOverride)
{
    struct Case {
        const char* what;
        std::string server;
        std::string extra;
        int timeout;
        const char* connectTimeout;
        const char* keepalivesIdle;
        const char* keepalives;
    };
    const std::string dflt = std::to_string(SAConnectParams::kDefaultConnectTimeoutSeconds);
    const Case cases[] = {
        {"nothing given", "127.0.0.1", "", 0, dflt.c_str(), "30", "1"},
        {"a negative TIMEOUT", "127.0.0.1", "", -3, dflt.c_str(), "30", "1"},
        {"TIMEOUT given", "127.0.0.1", "", 4, "4", "30", "1"},
        {"dbExtra's time-out without TIMEOUT", "127.0.0.1", "connect_timeout=7", 0, "7", "30", "1"},
        {"TIMEOUT wins over dbExtra", "127.0.0.1", "connect_timeout=7", 4, "4", "30", "1"},
        {"keepalive settings in dbExtra", "127.0.0.1", "keepalives_idle=5", 0, dflt.c_str(), "5", "1"},
        {"keepalives off in the URI", "postgres://h1/db?keepalives=0&connect_timeout=3", "", 0, "3", "30", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pgbackend::PgConnectOptions o(params(c.server, c.extra, c.timeout));
        EXPECT_EQ(valueOf(o, "connect_timeout"), c.connectTimeout);
        EXPECT_EQ(valueOf(o, "keepalives_idle"), c.keepalivesIdle);
        EXPECT_EQ(valueOf(o, "keepalives"), c.keepalives);
        EXPECT_EQ(valueOf(o, "keepalives_interval"), "10");
        EXPECT_EQ(valueOf(o, "keepalives_count"), "3");
        EXPECT_EQ(valueOf(o, "tcp_user_timeout"), "60000");
    }
    EXPECT_EQ(SAConnectParams::kDefaultConnectTimeoutSeconds, 10);
}

TEST(PgConnectOptions, SessionAttributesPassThroughFromExtra)
{
    for (const char* attrs : {"read-write", "primary", "standby", "prefer-standby", "read-only", "any"}) {
        SCOPED_TRACE(attrs);
        pgbackend::PgConnectOptions o(params("h1:5432,h2:5432", std::string("target_session_attrs=") + attrs));
        EXPECT_EQ(valueOf(o, "target_session_attrs"), attrs);
        EXPECT_EQ(valueOf(o, "host"), "h1,h2");
    }
}

// A server URI or dbExtra that libpq cannot parse: the message names the fault,
// never the password, through the data source and through a pool's trace.
TEST(PgConnectOptions, UnparsableSettingsNeverShowThePassword)
{
    struct Case {
        const char* what;
        std::string server;
        std::string extra;
        std::string secret;
        std::string shown; // fragment the message must hold
    };
    const Case cases[] = {
        {"bad % escape in a URI password", "postgres://app:s3cr%zzet@127.0.0.1/db", "", "s3cr%zzet",
         "invalid percent-encoded token: \"***\""},
        {"%00 in a URI password", "postgresql://app:pa%00ss@127.0.0.1/db", "", "pa%00ss", "%00 in percent-encoded value: \"***\""},
        {"a short bad password", "postgres://app:x%@127.0.0.1/db", "", "x%", "token: \"***\""},
        {"the whole URI quoted", "postgres://app:hunter22@[::1/db", "", "hunter22", "postgres://app:***@"},
        {"a bad password in the URI query", "postgres://app@127.0.0.1/db?password=ot%zzher", "", "ot%zzher",
         "token: \"***\""},
        {"dbExtra with a password and a fault", "127.0.0.1", "password=topsecret sslmode", "topsecret",
         "missing \"=\" after \"sslmode\""},
        {"dbExtra with an unterminated quote", "127.0.0.1", "password='top secret", "top secret",
         "unterminated quoted string"},
        {"dbExtra with an unknown setting", "127.0.0.1", "password=topsecret nosuch=1", "topsecret",
         "invalid connection option \"nosuch\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SADataSource ds(c.server, "db", "app", "", SA_Client_PostgreSQL, c.extra, 0);
        try {
            ds.GetPooledConnection(SA_AutoCommitOn, true);
            ADD_FAILURE() << "connected";
        } catch (SAException& e) {
            const std::string text = e.ErrText().str();
            EXPECT_EQ(e.ErrClass(), SA_Err_Connection);
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
            EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        }

        TraceCapture trace;
        TarnDBConnPoolImpl pool;
        EXPECT_EQ(pool.database("db", c.server, "app", "", "postgres", 2, 1, 0, c.extra, 0), -1);
        EXPECT_GE(trace.count(5), 1);
        for (const TraceCapture::Line& line : trace.lines())
            EXPECT_EQ(line.text.find(c.secret), std::string::npos) << line.text;
    }
}

TEST(PgConnectOptions, TheDatabaseTheServerOrExtraNamesWinsOverThePoolsName)
{
    struct Case {
        const char* server;
        const char* extra;
        const char* pool;
        const char* dbname;
    };
    const Case cases[] = {
        {"127.0.0.1:5432", "", "orders", "orders"},
        {"postgres://127.0.0.1:5432/orders", "", "orders_ro", "orders"},
        {"127.0.0.1:5432", "dbname=orders sslmode=disable", "orders_ro", "orders"},
        {"postgres://127.0.0.1:5432/orders", "dbname=billing", "orders_ro", "billing"}, // extra comes later
        {"postgres://127.0.0.1:5432/", "", "orders_ro", "orders_ro"},                     // an empty path names none
        {"postgres://127.0.0.1:5432/orders", "", "", "orders"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " / " + c.extra + " / " + c.pool);
        SAConnectParams p = params(c.server, c.extra);
        p.database = c.pool;
        pgbackend::PgConnectOptions o(p);
        EXPECT_EQ(valueOf(o, "dbname"), c.dbname);
    }

    SAConnectParams none = params("127.0.0.1:5432");
    none.database = "";
    try {
        pgbackend::PgConnectOptions o(none);
        ADD_FAILURE() << "no exception";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_Library);
        EXPECT_NE(std::string(e.ErrText().str()).find("postgres: no database named"), std::string::npos);
    }
}
