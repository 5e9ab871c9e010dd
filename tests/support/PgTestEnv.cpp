/*
 * Reads the test server's address from the environment afresh at each call and runs administrative
 * SQL on it through libpq. exec and scalar open a superuser connection, run the given text and
 * close the connection on return; the helpers that count or terminate backends are queries sent
 * through scalar, whose text result they convert. Overloads without an Address pass sharedServer()
 * to those that take one. The only state kept between calls is the counter behind uniqueName.
 */
#include "PgTestEnv.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace PgTestEnv {
namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string quoteLiteral(const std::string& text)
{
    // Doubles each quote inside the text: it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

// Replaces libpq's default processor, which prints notices to stderr, where they would clutter the
// test's output.
void ignoreNotice(void*, const char*) {}

// libpq wants PQfinish even for a connection that failed to open; the deleter sees to it when
// adminConnection throws.
struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq ends its error messages with a newline, which would break up the exception text. A null
// pointer counts as empty.
std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

Conn adminConnection(const Address& server)
{
    // libpq treats an empty host as not given and falls back to its defaults, which could lead to
    // a different server, so the call ends here instead.
    if (server.host.empty() || server.port == 0)
        throw std::runtime_error(notConfiguredMessage());
    const std::string portText = std::to_string(server.port);
    const std::string& h = server.host;
    const std::string& u = server.superuser;
    const std::string& d = server.database;
    // Keys and values pair up by position, and both arrays end with a null. The final 0 passed to
    // PQconnectdbParams keeps the database name from being parsed as a connection string.
    const char* keys[] = {"host", "port", "user", "dbname", "application_name", "connect_timeout",
                          nullptr};
    const char* values[] = {h.c_str(), portText.c_str(), u.c_str(), d.c_str(), "tarn_test_admin",
                            "10", nullptr};
    Conn conn(PQconnectdbParams(keys, values, 0));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("PgTestEnv: cannot connect as superuser to " + h + ":" + portText + ": " +
                                 trimmed(conn ? PQerrorMessage(conn.get()) : "out of memory"));
    PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
    return conn;
}

Result run(PGconn* conn, const std::string& sql)
{
    Result res(PQexec(conn, sql.c_str()));
    // PQexec returns null when it cannot even allocate a result, which is treated like a failed
    // statement. A statement without rows ends in COMMAND_OK and a query in TUPLES_OK.
    const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("PgTestEnv: \"" + sql + "\" failed: " + trimmed(PQerrorMessage(conn)));
    return res;
}

} // namespace

bool configured()
{
    return !env("TARN_TEST_PG_HOST").empty() && !env("TARN_TEST_PG_PORT").empty();
}

bool requiredByCI()
{
    return env("CI") == "true";
}

std::string notConfiguredMessage()
{
    return "no PostgreSQL test server: start one with "
           "`tests/support/pg-server.sh start ENVFILE` and source ENVFILE";
}

std::string host() { return env("TARN_TEST_PG_HOST"); }
int port() { return std::atoi(env("TARN_TEST_PG_PORT").c_str()); }
std::string serverSpec() { return host() + ":" + std::to_string(port()); }
std::string superuser() { return env("TARN_TEST_PG_USER"); }
std::string database() { return env("TARN_TEST_PG_DATABASE"); }
std::string passwordUser() { return env("TARN_TEST_PG_PW_USER"); }
std::string password() { return env("TARN_TEST_PG_PW_PASSWORD"); }

Address sharedServer() { return Address{host(), port(), superuser(), database()}; }

void exec(const std::string& sql) { exec(sharedServer(), sql); }

void exec(const Address& server, const std::string& sql)
{
    Conn conn = adminConnection(server);
    // PQexec runs several statements separated by semicolons as one transaction, unless the text
    // holds its own transaction commands.
    run(conn.get(), sql);
}

std::string scalar(const std::string& sql) { return scalar(sharedServer(), sql); }

std::string scalar(const Address& server, const std::string& sql)
{
    Conn conn = adminConnection(server);
    Result res = run(conn.get(), sql);
    // The row and the column must be known to exist before the null test may look at them. The
    // value returned below is copied into the string before res frees its memory.
    if (PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1 || PQgetisnull(res.get(), 0, 0))
        return std::string();
    return PQgetvalue(res.get(), 0, 0);
}

int countBackends(const std::string& applicationName) { return countBackends(sharedServer(), applicationName); }

int countBackends(const Address& server, const std::string& applicationName)
{
    return std::atoi(scalar(server, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                            "AND application_name = " +
                            quoteLiteral(applicationName))
                         .c_str());
}

bool terminateBackend(int pid)
{
    // Booleans arrive in text form, as "t" or "f".
    return scalar("SELECT pg_terminate_backend(" + std::to_string(pid) + ")") == "t";
}

namespace {

int terminate(const Address& server, const std::string& applicationName, const char* waitMillis)
{
    // The inner query signals each matching backend other than its own, and the outer one counts
    // those that gave true. With "0" the function returns once the signal is sent; with "10000" it
    // waits up to ten seconds for the backend to end. If one of three backends outlasts that wait,
    // the result is 2.
    return std::atoi(scalar(server, std::string("SELECT count(*) FROM (SELECT pg_terminate_backend(pid, ") + waitMillis +
                            ") AS done FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND application_name = " +
                            quoteLiteral(applicationName) + ") s WHERE done")
                         .c_str());
}

} // namespace

int terminateBackends(const std::string& applicationName) { return terminate(sharedServer(), applicationName, "0"); }

int terminateBackendsAndWait(const std::string& applicationName)
{
    return terminateBackendsAndWait(sharedServer(), applicationName);
}

int terminateBackendsAndWait(const Address& server, const std::string& applicationName)
{
    return terminate(server, applicationName, "10000");
}

std::string uniqueName(const std::string& prefix)
{
    // The process id separates parallel test programs and the atomic counter separates calls and
    // threads: in process 4711 the first uniqueName("t") gives "t_4711_1".
    static std::atomic<unsigned> s_Counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++s_Counter);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        // The condition is asked once more after the deadline, since it may have come true since
        // the check above. Even a limit of zero therefore tests it at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace PgTestEnv
