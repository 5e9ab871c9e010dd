#ifndef TARN_TESTS_PGCLUSTER_H
#define TARN_TESTS_PGCLUSTER_H

// A private set of PostgreSQL servers, and pgbouncers in front of them, for one
// test program: what a test needs that stops, restarts or fails over a server,
// which it must never do to the run's shared one. Driven through
// tests/support/pg-server.sh and pgbouncer.sh.
//
//     TARN_REQUIRE_PG_SERVERS(false);          // true: pgbouncer is needed too
//     PgCluster cluster;
//     PgCluster::Server& primary = cluster.startPrimary();
//     PgCluster::Server& standby = cluster.addStandby(primary);
//     cluster.halt(primary, "immediate");
//     cluster.promote(standby);
//
// Everything it started is stopped, and its folders removed, by the destructor,
// and by a guard process should the test program die before it. Each operation
// returns once the server is in its new state and throws std::runtime_error with
// the script's output when it could not get there. Operations are meant for one
// thread (the test's); the servers' fields may be read from any.

#include "PgTestEnv.h"

#include <deque>
#include <string>
#include <vector>

#include <sys/types.h>

class PgCluster {
public:
    struct Server {
        std::string envFile;
        std::string dataDir;
        std::string host;
        int port = 0;
        std::string superuser;
        std::string database;
        std::string passwordUser;
        std::string password;
        std::string role; // "primary", "standby" or "server" (commits not flushed)
        // The certificate of the CA that signed the server's, when it takes TCP
        // clients over TLS only; empty otherwise.
        std::string sslRootCert;

        // "127.0.0.1:PORT"
        std::string spec() const;
        PgTestEnv::Address admin() const;
        // What a data source's dbExtra needs to reach it: "sslmode=verify-full
        // sslrootcert=..." over TLS, empty in the clear.
        std::string tlsExtra() const;
    };

    struct Pooler {
        std::string envFile;
        std::string host;
        int port = 0;
        int poolSize = 0;
        const Server* server = nullptr;

        std::string spec() const;
        // The admin helpers reach the server's database through the pooler.
        PgTestEnv::Address admin() const;
    };

    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // What is missing on this machine to run such servers (and pgbouncer, and
    // openssl for TLS servers, when asked); empty when nothing is.
    static std::string missing(bool withPgbouncer, bool withTls = false);

    // A server with durable commits, ready to stream to standbys; tls: TCP
    // clients only over TLS, with a certificate for 127.0.0.1 from a CA of its own.
    Server& startPrimary(bool tls = false);
    // A streaming standby of primary; synchronous: the primary then waits for it
    // at every commit.
    Server& addStandby(const Server& primary, bool synchronous = true);
    void promote(Server& standby);
    // mode: "fast", "immediate" or "smart"
    void restart(Server& server, const std::string& mode = "fast");
    // Stops the server, keeping its data and its port for resume.
    void halt(Server& server, const std::string& mode = "fast");
    void resume(Server& server);
    // Brings a stopped or running old primary back on its own port as a
    // read-only standby of newPrimary.
    void rejoin(Server& oldPrimary, const Server& newPrimary);

    // pgbouncer in transaction mode in front of server, with poolSize server
    // connections per database and user.
    Pooler& startPgbouncer(const Server& server, int poolSize);
    // Drops every client and server connection and listens again on its port.
    void restartPgbouncer(const Pooler& pooler);

private:
    std::string newEnvFile(const char* kind);
    void script(const char* name, const std::vector<std::string>& args);
    void readServer(Server& server);
    void startGuard();
    void stopAll() noexcept;

    std::string m_Dir;
    int m_EnvFiles = 0;
    pid_t m_Guard = -1;
    std::deque<Server> m_Servers;
    std::deque<Pooler> m_Poolers;
};

// At the top of a TEST body or a fixture's SetUp: skips, or under CI=true fails,
// when the servers cannot be run here.
#define TARN_REQUIRE_PG_SERVERS(withPgbouncer) TARN_REQUIRE_PG_SERVERS_FOR(withPgbouncer, false)
#define TARN_REQUIRE_PG_SERVERS_FOR(withPgbouncer, withTls)                                        \
    TARN_REQUIRE_NOTHING_MISSING(PgCluster::missing(withPgbouncer, withTls))

#endif
