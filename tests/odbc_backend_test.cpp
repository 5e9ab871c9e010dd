// The ODBC backend (client types 2, 3, 6 and 11) on the two ODBC drivers that run
// here: psqlODBC against the throwaway PostgreSQL server, and the SQLite driver on
// a temporary file. The database type does not change what the backend does with
// a connection; it only decides whether dbName is sent (not for Oracle).

#include "RunSql.h"
#include "LoopbackSocket.h"
#include "OdbcTestEnv.h"
#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "SilentServer.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SADriver.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SAGlobalEnv.h>
#include <tarndbmgr/TarnDBCommon.h>
#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#  include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Everything a test needs to open one connection: makeSource() turns it into a data source and
// connect() into a live connection. Tests start from a filled-in copy and change single fields,
// such as the password or the client type, to get a variant. Unless a test sets another, the
// client type is DB2.
struct Endpoint {
    std::string server;
    std::string database;
    std::string user;
    std::string password;
    SAClient_t client = SA_Client_DB2;
    std::string extra;
    // In seconds; zero means that no limit is passed on and the layer's own default applies.
    int timeout = 0;
};

std::unique_ptr<SADataSource> makeSource(const Endpoint& e)
{
    auto ds = std::make_unique<SADataSource>(SAString(e.server), SAString(e.database), SAString(e.user),
                                             SAString(e.password), e.client, SAString(e.extra), 0);
    // Zero must leave the option unset rather than send "0": TimeoutLimitsTheLogin measures the
    // default that way.
    if (e.timeout > 0)
        ds->setOption("TIMEOUT", SAString(std::to_string(e.timeout)));
    return ds;
}

// Each call builds a source of its own, so two calls give two separate connections, which the
// commit test needs. The source is a temporary that is destroyed on return, so the connection has
// to stay usable without it.
SAPooledConnection connect(const Endpoint& e)
{
    return makeSource(e)->GetPooledConnection(1, true);
}

// The password stays empty and the client type stays at its default; tests that need either one
// set it on their copy.
Endpoint postgres()
{
    Endpoint e;
    e.server = OdbcTestEnv::pgServer();
    e.database = PgTestEnv::database();
    e.user = PgTestEnv::superuser();
    return e;
}

// First column of the first row; "<null>" for NULL, "<none>" without a row.
std::string scalar(SAConnection* conn, const std::string& sql)
{
    SACommand cmd(conn, SAString(sql));
    cmd.Execute();
    if (!cmd.FetchNext())
        return "<none>";
    // Fields count from 1. NULL is tested before the text is read, so that it cannot pass for an
    // empty string.
    return cmd.Field(1).isNull() ? "<null>" : cmd.Field(1).asString().str();
}

// Switches the layer to UTF-8 text for one test.
struct Utf8Text {
    // The option is global, not tied to a connection, so the guard has to be made before the
    // connection whose text it governs.
    Utf8Text() { SAGlobalEnv::setOption("UTF-8", "TRUE"); }
    // Writes FALSE rather than the earlier value, so guards must not be nested: the inner one
    // would end UTF-8 text for the outer one as well. As a destructor it also runs when a failed
    // assertion leaves the test early.
    ~Utf8Text() { SAGlobalEnv::setOption("UTF-8", "FALSE"); }
};


// ---------------------------------------------------------------------------
// The same behaviour on both drivers.

struct DriverCase {
    // Becomes the last part of the test's name through caseName(), so it may hold only letters,
    // digits and underscores.
    const char* name;
    bool postgres;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

// Runs each test body once per driver. SetUp() chooses the endpoint and a unique table name, so
// tests sharing the PostgreSQL server do not meet each other's rows; TearDown() removes what the
// test created.
class OdbcDriverTest : public ::testing::TestWithParam<DriverCase> {
protected:
    // Runs once before the suite's first test. OdbcConnectTest makes the same call, so either
    // suite can be run alone, and isolate() has to bear being called more than once in a process.
    static void SetUpTestSuite() { OdbcTestEnv::isolate(); }

    void SetUp() override
    {
        m_Table = PgTestEnv::uniqueName("odbc_t");
        if (GetParam().postgres) {
            TARN_REQUIRE_PG();
            m_Endpoint = postgres();
        } else {
            // Each SQLite test gets a file of its own. A non-empty m_File is also what tells
            // TearDown() to delete a file instead of dropping a table.
            m_File = OdbcTestEnv::folder() + "/" + m_Table + ".db";
            m_Endpoint.server = "Driver=SQLite3";
            m_Endpoint.database = m_File;
            // Any type but Oracle would do: the file's path travels as the database name, which is
            // not sent for Oracle.
            m_Endpoint.client = SA_Client_SQLServer;
        }
    }

    void TearDown() override
    {
        // The connections are locals of the test body and have gone out of scope by now. Deleting
        // the file takes the SQLite table with it.
        if (!m_File.empty()) {
            std::remove(m_File.c_str());
        } else if (GetParam().postgres && PgTestEnv::configured()) {
            // GoogleTest calls TearDown() even if SetUp() ended early, hence the check for a
            // configured server above. A failed drop is swallowed so that cleaning up does not
            // turn a passed test into a failed one.
            try {
                PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Table);
            } catch (const std::exception&) {
            }
        }
    }

    void createTable(SAConnection* conn)
    {
        // The name column is wide enough for the longest text a test stores, a little over 30000
        // characters.
        run(conn, "CREATE TABLE " + m_Table +
                      " (id INTEGER, name VARCHAR(40000), amount DOUBLE PRECISION, note VARCHAR(100))");
    }

    // Shared by the narrow and the wide test, which differ only in whether a Utf8Text guard is
    // alive during the call.
    void checkUtf8RoundTrip();

    Endpoint m_Endpoint;
    std::string m_Table;
    std::string m_File;
};

TEST_P(OdbcDriverTest, RunsStatementsWithParametersAndFetchesRows)
{
    SAPooledConnection conn = connect(m_Endpoint);
    ASSERT_TRUE(conn->isConnected());
    createTable(conn);

    SACommand insert(conn, SAString("INSERT INTO " + m_Table + " (id, name, amount, note) VALUES (?, ?, ?, ?)"));
    // The text holds a quote, a semicolon and a question mark: a bound value must arrive as it is,
    // and its question mark must not count as a fifth marker.
    insert << 1L << "semi;colon 'quoted' ?" << 2.5 << SANull();
    insert.Execute();
    EXPECT_EQ(insert.RowsAffected(), 1);
    // After Execute() the next value binds to the first marker again, so one command can insert
    // row after row.
    insert << 2L << "second" << -0.125 << "a note";
    insert.Execute();
    EXPECT_EQ(insert.RowsAffected(), 1);

    SACommand select(conn, SAString("SELECT id, name, amount, note FROM " + m_Table + " WHERE id >= ? ORDER BY id"));
    select << 1L;
    select.Execute();
    ASSERT_TRUE(select.isResultSet());
    ASSERT_EQ(select.FieldCount(), 4);
    // A query has no affected rows, which is reported as -1 and so differs from a statement that
    // matched none, as in the DELETE below.
    EXPECT_EQ(select.RowsAffected(), -1);

    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).Name().str(), "id");
    // Lookup by name ignores case, while the field keeps the spelling the driver gave it.
    EXPECT_EQ(select.Field("NAME").Name().str(), "name");
    EXPECT_EQ(select.Field("id").asLong(), 1);
    EXPECT_EQ(select.Field("name").asString().str(), "semi;colon 'quoted' ?");
    // 2.5 and -0.125 are exact in binary, so the round trip loses nothing to rounding.
    EXPECT_DOUBLE_EQ(select.Field("amount").asDouble(), 2.5);
    EXPECT_TRUE(select.Field("note").isNull());

    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).asLong(), 2);
    EXPECT_DOUBLE_EQ(select.Field(3).asDouble(), -0.125);
    EXPECT_FALSE(select.Field(4).isNull());
    EXPECT_EQ(select.Field(4).asString().str(), "a note");
    EXPECT_FALSE(select.FetchNext());

    SACommand update(conn, SAString("UPDATE " + m_Table + " SET note = ? WHERE id > ?"));
    // Values bind in the order of the markers in the text: "changed" goes to note and 0 to the id
    // comparison, which both rows pass.
    update << "changed" << 0L;
    update.Execute();
    EXPECT_EQ(update.RowsAffected(), 2);
    SACommand remove(conn, SAString("DELETE FROM " + m_Table + " WHERE id = ?"));
    remove << 99L;
    remove.Execute();
    EXPECT_EQ(remove.RowsAffected(), 0);
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM " + m_Table + " WHERE note = 'changed'"), "2");
}

TEST_P(OdbcDriverTest, WrongParameterCountFailsBeforeTheStatementRuns)
{
    SAPooledConnection conn = connect(m_Endpoint);
    createTable(conn);
    SACommand insert(conn, SAString("INSERT INTO " + m_Table + " (id, name) VALUES (?, ?)"));
    insert << 1L;
    try {
        insert.Execute();
        FAIL() << "a statement with two markers ran with one parameter";
    } catch (SAException& e) {
        // The library class, not the DBMS class, shows that the layer counted the markers itself
        // and refused. The row count below confirms that nothing was inserted.
        EXPECT_EQ(e.ErrClass(), SA_Err_Library);
        EXPECT_NE(e.ErrText().str().find("2 parameters, 1 were bound"), std::string::npos) << e.ErrText().str();
    }
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM " + m_Table), "0");
}

TEST_P(OdbcDriverTest, LongValuesAreReadWhole)
{
    SAPooledConnection conn = connect(m_Endpoint);
    createTable(conn);
    // Several SQLGetData chunks, and an end that is not on a chunk boundary.
    std::string longText;
    // Appends "0,", "1,", "2," and so on; the loop stops after "6222," with 30005 characters. The
    // text does not repeat with a fixed period, so a chunk lost, doubled or swapped would show in
    // the comparison.
    for (int i = 0; longText.size() < 30001; ++i)
        longText += std::to_string(i) + ",";
    SACommand insert(conn, SAString("INSERT INTO " + m_Table + " (id, name) VALUES (?, ?)"));
    insert << 1L << SAString(longText);
    insert.Execute();
    EXPECT_EQ(scalar(conn, "SELECT name FROM " + m_Table), longText);
}

TEST_P(OdbcDriverTest, StatementFailureCarriesTheDriversDiagnostics)
{
    SAPooledConnection conn = connect(m_Endpoint);
    try {
        run(conn, "SELECT * FROM " + m_Table + "_missing");
        FAIL() << "a query on a missing table succeeded";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_DBMS);
        // A SQLSTATE is five characters long on either driver. Only PostgreSQL's value for an
        // undefined table is compared exactly.
        EXPECT_EQ(e.ErrSQLState().GetLength(), 5u) << e.ErrSQLState().str();
        EXPECT_NE(e.ErrText().str().find(m_Table + "_missing"), std::string::npos) << e.ErrText().str();
        if (GetParam().postgres) {
            EXPECT_EQ(e.ErrSQLState().str(), "42P01");
        }
    }
    // The failure does not break the connection.
    EXPECT_TRUE(conn->isConnected());
    EXPECT_EQ(scalar(conn, "SELECT 7"), "7");
}

TEST_P(OdbcDriverTest, CommitAndRollbackAreSeenFromAnotherConnection)
{
    SAPooledConnection writer = connect(m_Endpoint);
    SAPooledConnection reader = connect(m_Endpoint);
    // Made outside a transaction, so it is committed at once and the reader can query the table.
    createTable(writer);
    const std::string count = "SELECT count(*) FROM " + m_Table;
    const std::string insert = "INSERT INTO " + m_Table + " (id) VALUES (1)";

    writer->BeginTrans();
    EXPECT_TRUE(writer->isInTransaction());
    run(writer, insert);
    EXPECT_EQ(scalar(writer, count), "1");
    // The uncommitted row is visible to its writer only. scalar() destroys its command on return,
    // so the reader keeps no cursor open, which on SQLite could block the commit that follows.
    EXPECT_EQ(scalar(reader, count), "0");
    writer->Commit();
    EXPECT_FALSE(writer->isInTransaction());
    EXPECT_EQ(scalar(reader, count), "1");

    writer->BeginTrans();
    run(writer, insert);
    // One committed row plus the new one; the rollback takes the count back to 1.
    EXPECT_EQ(scalar(writer, count), "2");
    writer->Rollback();
    EXPECT_FALSE(writer->isInTransaction());
    EXPECT_EQ(scalar(reader, count), "1");

    // Auto-commit is back on: a statement outside a transaction is seen at once.
    run(writer, insert);
    EXPECT_EQ(scalar(reader, count), "2");
}

TEST_P(OdbcDriverTest, Utf8BytesPassUnchangedOnTheNarrowPath)
{
    // No Utf8Text guard here: the option is off, and the bytes must come back as they were sent.
    checkUtf8RoundTrip();
}

void OdbcDriverTest::checkUtf8RoundTrip()
{
    SAPooledConnection conn = connect(m_Endpoint);
    createTable(conn);
    // Mixes characters of one to four UTF-8 bytes; the last one needs a surrogate pair in UTF-16,
    // which matters on the wide path.
    const std::string text = "Grüße, Ελλάδα, 東京 and 😀";
    // Long enough for several chunks, so that characters straddle their edges.
    std::string longText;
    // Appends whole copies only, so the text never ends inside a character and any broken one
    // comes from the transfer.
    while (longText.size() < 20000)
        longText += text;

    SACommand insert(conn, SAString("INSERT INTO " + m_Table + " (id, name) VALUES (?, ?)"));
    insert << 1L << SAString(text);
    insert.Execute();
    insert << 2L << SAString(longText);
    insert.Execute();
    // Here the text is part of the statement itself, so the conversion of SQL text is tested apart
    // from that of parameters.
    run(conn, "INSERT INTO " + m_Table + " (id, name) VALUES (3, '" + text + "')");

    // The alias puts non-ASCII characters into a column name as well. The order by id makes the
    // three rows come back as short, long, literal.
    SACommand select(conn, SAString("SELECT name AS \"größe\" FROM " + m_Table + " ORDER BY id"));
    select.Execute();
    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).Name().str(), "größe");
    EXPECT_EQ(select.Field(1).asString().str(), text);
    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).asString().str(), longText);
    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).asString().str(), text);
}

TEST_P(OdbcDriverTest, CommandThatOutlivesItsConnectionFailsCleanly)
{
    SAPooledConnection conn = connect(m_Endpoint);
    // Two rows, of which one is fetched before the disconnect: the second fetch would succeed on a
    // live connection, so its exception can only come from the loss. The command is also destroyed
    // after the disconnect, which must do no harm.
    SACommand cmd(conn, SAString("SELECT 1 UNION ALL SELECT 2"));
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    conn->Disconnect();
    EXPECT_FALSE(conn->isConnected());
    EXPECT_THROW(cmd.FetchNext(), SAException);
    EXPECT_THROW(cmd.Execute(), SAException);
}

std::string caseName(const ::testing::TestParamInfo<DriverCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDriverTest,
                         ::testing::Values(DriverCase{"PostgreSQL", true}, DriverCase{"SQLite", false}), caseName);

// The wide path needs a driver with wide entry points: for the SQLite driver,
// which has none, unixODBC narrows UTF-16 to 8 bits.
class OdbcWideDriverTest : public OdbcDriverTest {};

// The derived fixture inherits the set-up and the helpers, but not the tests: GoogleTest runs a
// TEST_P only for the fixture it names.
TEST_P(OdbcWideDriverTest, Utf8TextRoundTripsOnTheWidePath)
{
    // Made before the helper connects and destroyed after its connection has gone.
    Utf8Text utf8;
    checkUtf8RoundTrip();
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcWideDriverTest, ::testing::Values(DriverCase{"PostgreSQL", true}), caseName);

// ---------------------------------------------------------------------------
// Connecting.

class OdbcConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OdbcTestEnv::isolate(); }
};

TEST_F(OdbcConnectTest, ServerIsADataSourceNameOrAConnectionString)
{
    TARN_REQUIRE_PG();
    // The same attributes must be added correctly to either form, so both are checked for the
    // database and the user they end up with.
    for (const std::string& server : {OdbcTestEnv::pgDataSourceName(), OdbcTestEnv::pgServer()}) {
        SCOPED_TRACE(server);
        Endpoint e = postgres();
        e.server = server;
        SAPooledConnection conn = connect(e);
        EXPECT_EQ(scalar(conn, "SELECT current_database()"), PgTestEnv::database());
        EXPECT_EQ(scalar(conn, "SELECT current_user"), PgTestEnv::superuser());
    }
}

TEST_F(OdbcConnectTest, DatabaseNameIsSentExceptForOracle)
{
    TARN_REQUIRE_PG();
    Endpoint e = postgres();
    // A name that cannot be opened shows whether it was sent: the Oracle type connects in spite of
    // it, and the others fail with the name in the error text.
    e.database = "tarn_no_such_database";

    e.client = SA_Client_Oracle;
    SAPooledConnection conn = connect(e);
    // Without a database attribute psqlODBC takes the user's name.
    EXPECT_EQ(scalar(conn, "SELECT current_database()"), PgTestEnv::superuser());

    for (SAClient_t client : {SA_Client_SQLServer, SA_Client_DB2, SA_Client_Sybase}) {
        SCOPED_TRACE(client);
        e.client = client;
        try {
            connect(e);
            // Not fatal, so the remaining client types are still tried.
            ADD_FAILURE() << "connected to a database that does not exist";
        } catch (SAException& ex) {
            EXPECT_EQ(ex.ErrClass(), SA_Err_Connection);
            EXPECT_NE(ex.ErrText().str().find("tarn_no_such_database"), std::string::npos) << ex.ErrText().str();
        }
    }
}

TEST_F(OdbcConnectTest, ExtraAttributesReachTheDriver)
{
    TARN_REQUIRE_PG();
    Endpoint e = postgres();
    const std::string app = PgTestEnv::uniqueName("odbc_extra");
    // pqopt hands its value to libpq as connection options. The braces keep the inner equals sign
    // from being read as part of the outer string.
    e.extra = "pqopt={application_name=" + app + "}";
    SAPooledConnection conn = connect(e);
    EXPECT_EQ(scalar(conn, "SELECT current_setting('application_name')"), app);
}

TEST_F(OdbcConnectTest, FailureKeepsEveryDiagnosticRecord)
{
    // FreeTDS reports a refused connection in three records.
    Endpoint e;
    // Nothing listens on this port, so the connect is refused at once instead of running into the
    // time limit.
    e.server = "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(closedLoopbackPort());
    e.database = "master";
    e.user = "sa";
    e.password = "not-the-password";
    e.client = SA_Client_SQLServer;
    try {
        connect(e);
        FAIL() << "connected to a closed port";
    } catch (SAException& ex) {
        EXPECT_EQ(ex.ErrClass(), SA_Err_Connection);
        // SQLSTATE class 08 stands for connection errors.
        EXPECT_EQ(ex.ErrSQLState().str().substr(0, 2), "08");
        EXPECT_NE(ex.ErrText().str().find("[FreeTDS]"), std::string::npos) << ex.ErrText().str();
        // The first record is the exception itself and the others are its sub-exceptions, so three
        // records give at least two.
        ASSERT_GE(ex.GetSubExceptionCount(), 2);
        SAException* last = ex.GetSubExceptionSet()[ex.GetSubExceptionCount() - 1];
        EXPECT_EQ(last->ErrSQLState().str(), "08001");
        EXPECT_NE(last->ErrText().str().find("Unable to connect to data source"), std::string::npos);

        std::string text = DBExeptionToStr(ex);
        EXPECT_NE(text.find(ex.ErrText().str()), std::string::npos);
        for (int i = 0; i < ex.GetSubExceptionCount(); ++i) {
            SAException* sub = ex.GetSubExceptionSet()[i];
            EXPECT_EQ(sub->ErrClass(), SA_Err_Connection);
            // The 3 is the class checked just above, as a number. Every sub-exception has to
            // appear in the log text with its native code and message.
            EXPECT_NE(text.find("SUB ERROR:ErroClass=3,nativeCode=" + std::to_string(sub->ErrNativeCode()) +
                                ",Msg:" + sub->ErrText().str()),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    }
}

TEST_F(OdbcConnectTest, ConnectFailureTextsNeverCarryThePassword)
{
    TARN_REQUIRE_PG();
    Endpoint e = postgres();
    e.user = PgTestEnv::passwordUser();
    // Built from the real password, so it can never equal it.
    e.password = "wrong-" + PgTestEnv::password();
    // Copied after the user and password were set, so both attempts carry them. This one fails
    // while the driver is being looked up, the other one at the server's login.
    Endpoint badDriver = e;
    badDriver.server = "Driver={Tarn No Such Driver};Server=127.0.0.1";
    for (const Endpoint& attempt : {e, badDriver}) {
        SCOPED_TRACE(attempt.server);
        try {
            connect(attempt);
            ADD_FAILURE() << "connected with a wrong password";
        } catch (SAException& ex) {
            EXPECT_EQ(ex.ErrClass(), SA_Err_Connection);
            std::string text = DBExeptionToStr(ex);
            EXPECT_EQ(text.find(attempt.password), std::string::npos) << text;
            // PWD is the keyword of the password in an ODBC connection string; finding it would
            // mean that the string itself had leaked into the text.
            EXPECT_EQ(text.find("PWD"), std::string::npos) << text;
        }
    }
}

TEST_F(OdbcConnectTest, TimeoutLimitsTheLogin)
{
    // Without a "TIMEOUT" the default one ends the wait; both cases at once. The
    // driver's libpq counts on a whole-second clock: N seconds end after N-1 to N.
    SilentServer silent;
    struct Case {
        int timeout;
        double atLeast, below;
    };
    const double dflt = SAConnectParams::kDefaultConnectTimeoutSeconds;
    // With N = 3 the wait should last 2 to 3 seconds, so 1.8 leaves a little slack below and 10 a
    // lot above for a busy machine. The default gets similar bounds around its own value.
    const Case cases[] = {{3, 1.8, 10.0}, {0, dflt - 2, dflt + 10}};
    std::vector<std::future<double>> attempts;
    for (const Case& c : cases) {
        // The threads use the silent server by reference. The futures are declared after it and so
        // are destroyed first, and the destructor of such a future waits for its thread.
        attempts.push_back(std::async(std::launch::async, [&silent, c] {
            Endpoint e;
            e.server = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(silent.port());
            e.database = "tarn_test";
            e.user = "nobody";
            e.timeout = c.timeout;
            auto start = std::chrono::steady_clock::now();
            EXPECT_THROW(connect(e), SAException);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }));
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(cases[i].timeout);
        // get() alone would wait without limit. Should this fail, the futures' destructors still
        // wait, so the test ends only when the connects do.
        ASSERT_EQ(attempts[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const double seconds = attempts[i].get();
        EXPECT_GE(seconds, cases[i].atLeast);
        EXPECT_LT(seconds, cases[i].below);
    }
}

// ---------------------------------------------------------------------------
// A password with the connection string's own separators in it.

// Puts a line for one role at the top of the server's pg_hba.conf, so that the
// role must give its password, and takes it out again. The file is replaced by a
// rename, so that a reload at any moment reads either the old or the new rules.
class PasswordOnlyRole {
public:
    PasswordOnlyRole(const std::string& role, const std::string& password) : m_Role(role)
    {
        // The password must be stored in the same scheme that the new rule asks for. It goes into
        // the statement unescaped, so it must not contain a single quote.
        PgTestEnv::exec("SET password_encryption = 'scram-sha-256'; CREATE ROLE " + role +
                        " LOGIN PASSWORD '" + password + "'");
        m_HbaFile = PgTestEnv::scalar("SHOW hba_file");
        std::ifstream in(m_HbaFile);
        std::stringstream original;
        original << in.rdbuf();
        m_Original = original.str();
        // An empty text means that the file could not be read; writing then would leave the server
        // with this one rule. The line goes first because PostgreSQL uses the first rule that
        // matches.
        m_Written = !m_Original.empty() && replace("host all " + role + " 127.0.0.1/32 scram-sha-256\n" + m_Original);
    }
    ~PasswordOnlyRole()
    {
        // An exception leaving a destructor would end the process, so trouble is reported as a
        // test failure instead. The file is restored only if it was changed.
        try {
            if (m_Written && !replace(m_Original))
                ADD_FAILURE() << "cannot restore " << m_HbaFile;
            PgTestEnv::exec("DROP ROLE IF EXISTS " + m_Role);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    bool written() const { return m_Written; }

private:
    // Returns false with the present file still in place if a step before the rename fails. The
    // temporary file lies in the same folder, because a rename is atomic only within one file
    // system.
    bool replace(const std::string& content)
    {
        struct stat st {};
        if (::stat(m_HbaFile.c_str(), &st) != 0)
            return false;
        const std::string temp = m_HbaFile + "." + m_Role;
        {
            // The inner block closes the file before it is renamed, which Windows needs. The flush
            // brings out write errors such as a full disk while the old rules are still in place.
            std::ofstream out(temp, std::ios::trunc);
            out << content;
            if (!out.flush())
                return false;
        }
        // The server's own user must still be able to read it.
#if defined(_WIN32)
        const bool owned = true; // no owners to keep: the server runs as the tests' user
#else
        // Only root can give a file to another user; for others there is nothing to change and the
        // step counts as done.
        const bool owned = ::geteuid() != 0 || ::chown(temp.c_str(), st.st_uid, st.st_gid) == 0;
#endif
        // std::filesystem's rename replaces the file on Windows too.
        std::error_code renamed;
        // The mask keeps the permission bits and drops the file type. The rename is reached only
        // after mode and owner are set; the comma expression runs it and then yields its error
        // code, which is true on failure.
        if (::chmod(temp.c_str(), st.st_mode & 07777) != 0 || !owned ||
            (std::filesystem::rename(temp, m_HbaFile, renamed), renamed)) {
            std::remove(temp.c_str());
            return false;
        }
        // Only asks for the reload and does not wait for it, so a test has to poll until the new
        // rule applies.
        PgTestEnv::exec("SELECT pg_reload_conf()");
        return true;
    }

    std::string m_Role;
    std::string m_HbaFile;
    std::string m_Original;
    bool m_Written = false;
};

TEST_F(OdbcConnectTest, PasswordWithSeparatorsAndBracesConnects)
{
    TARN_REQUIRE_PG();
    const std::string role = PgTestEnv::uniqueName("odbc_pw");
    // Badly quoted, the brace would end the value and the rest would be read as another user name.
    // The check of current_user at the end would notice a login under that name.
    const std::string password = "p;w}d{=x};UID=postgres";
    PasswordOnlyRole guard(role, password);
    ASSERT_TRUE(guard.written()) << "cannot write the server's pg_hba.conf";

    Endpoint e = postgres();
    e.user = role;
    // Serves as a probe. Without the wait below, the right password might be accepted under the
    // old rules, and the test would prove nothing about how it was sent.
    e.password = "wrong";
    // The reload takes effect shortly; from then on a wrong password is refused.
    EXPECT_TRUE(PgTestEnv::waitUntil(
        [&] {
            try {
                connect(e);
                return false;
            } catch (SAException&) {
                return true;
            }
        },
        std::chrono::seconds(10)));

    e.password = password;
    SAPooledConnection conn = connect(e);
    EXPECT_EQ(scalar(conn, "SELECT current_user"), role);
}

// ---------------------------------------------------------------------------
// Through a pool.

TEST_F(OdbcConnectTest, TerminatedBackendIsReplacedBeforeItIsLentAgain)
{
    TARN_REQUIRE_PG();
    const std::string app = PgTestEnv::uniqueName("odbc_pool");
    TarnDBConnPool pool;
    // The pool holds a single handle, so each borrow below has to return the same pointer. The
    // application name lets the test find and end exactly this pool's backend.
    ASSERT_EQ(pool.database(PgTestEnv::database(), OdbcTestEnv::pgServer() + ";pqopt={application_name=" + app + "}",
                            PgTestEnv::superuser(), "", "db2", 1, 1, 1, ""),
              0);
    ACE_Time_Value limit(5);

    TarnTransaction* t = pool.getTransaction(&limit);
    ASSERT_NE(t, nullptr);
    const std::string firstPid = scalar(t->getConn(), "SELECT pg_backend_pid()");
    pool.releaseTransaction(*t);

    ASSERT_EQ(PgTestEnv::terminateBackends(app), 1);
    // Termination is asynchronous; without this wait the statement below could still reach the old
    // backend.
    ASSERT_TRUE(PgTestEnv::waitUntil([&] { return PgTestEnv::countBackends(app) == 0; }, std::chrono::seconds(10)));

    // psqlODBC notices the loss only when a call fails on the connection.
    TarnTransaction* again = pool.getTransaction(&limit);
    ASSERT_EQ(again, t);
    try {
        run(again->getConn(), "SELECT 1");
        ADD_FAILURE() << "a statement ran on a terminated backend";
    } catch (SAException& e) {
        // A lost connection must be told apart from a failed statement: this class goes with
        // isConnected() turning false, whereas a DBMS error leaves the connection up.
        EXPECT_EQ(e.ErrClass(), SA_Err_Connection) << DBExeptionToStr(e);
    }
    EXPECT_FALSE(again->getConn()->isConnected());
    pool.releaseTransaction(*again);

    TarnTransaction* repaired = pool.getTransaction(&limit);
    // The handle is the same, but the connection inside it is new, as the different backend
    // process id shows. The count of one confirms that the repair left no second backend behind.
    ASSERT_EQ(repaired, t);
    EXPECT_TRUE(repaired->getConn()->isConnected());
    std::string newPid = scalar(repaired->getConn(), "SELECT pg_backend_pid()");
    EXPECT_NE(newPid, firstPid);
    EXPECT_EQ(PgTestEnv::countBackends(app), 1);
    pool.releaseTransaction(*repaired);
}

} // namespace
