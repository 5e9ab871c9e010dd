#ifndef TARN_TESTS_PGTESTENV_H
#define TARN_TESTS_PGTESTENV_H

// The throwaway PostgreSQL server of the tests (tests/support/pg-server.sh), as
// described by the TARN_TEST_PG_* environment variables it writes.
//
//     TEST(Something, OnPostgres) {
//         TARN_REQUIRE_PG();
//         PgTestEnv::exec("CREATE TABLE ...");
//     }
//
// The admin helpers talk to the server as the superuser over libpq directly, on
// a fresh connection per call (application_name "tarn_test_admin"), so they
// never depend on the layer under test and are safe from any thread. They throw
// std::runtime_error with the server's message on failure.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace PgTestEnv {

// True when host and port are set.
bool configured();
// CI equals "true": a missing server is then a failure, not a skip.
bool requiredByCI();
std::string notConfiguredMessage();

std::string host();
int port();
// "127.0.0.1:PORT", the dbServer of a data source.
std::string serverSpec();
std::string superuser();
std::string database();
// A role that can only log in with its password.
std::string passwordUser();
std::string password();

// Where the admin helpers connect as the superuser: the run's server, or one a
// test started itself (PgCluster).
struct Address {
    std::string host;
    int port = 0;
    std::string superuser;
    std::string database;
};
Address sharedServer();

void exec(const std::string& sql);
void exec(const Address& server, const std::string& sql);
// First column of the first row; empty for NULL or no row.
std::string scalar(const std::string& sql);
std::string scalar(const Address& server, const std::string& sql);
// Backends (other than the helper's own) whose application_name is name.
int countBackends(const std::string& applicationName);
int countBackends(const Address& server, const std::string& applicationName);
// pg_terminate_backend; true when the server signalled the backend.
bool terminateBackend(int pid);
// Terminates every backend with that application_name; returns how many.
int terminateBackends(const std::string& applicationName);
// The same, and waits until each of those backends has ended: by then the server
// has said its last word to every client.
int terminateBackendsAndWait(const std::string& applicationName);
int terminateBackendsAndWait(const Address& server, const std::string& applicationName);

// A name no other test process uses at the same time (tables, application names
// and the like share one database across parallel tests). Lower case, [a-z0-9_].
std::string uniqueName(const std::string& prefix);

// Polls condition every few milliseconds until it holds or limit has passed;
// returns its last result.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

} // namespace PgTestEnv

// At the top of a TEST body or a fixture's SetUp: when `missing` (what the test
// needs and cannot have here, evaluated once) is not empty, skips, or under
// CI=true fails.
#define TARN_REQUIRE_NOTHING_MISSING(missing)                                                      \
    do {                                                                                           \
        const std::string tarnMissing = (missing);                                                 \
        if (!tarnMissing.empty()) {                                                                \
            if (PgTestEnv::requiredByCI())                                                         \
                FAIL() << tarnMissing;                                                             \
            else                                                                                   \
                GTEST_SKIP() << tarnMissing;                                                       \
        }                                                                                          \
    } while (0)

// At the top of a TEST body or a fixture's SetUp.
#define TARN_REQUIRE_PG()                                                                          \
    do {                                                                                           \
        if (!PgTestEnv::configured()) {                                                            \
            if (PgTestEnv::requiredByCI())                                                         \
                FAIL() << PgTestEnv::notConfiguredMessage();                                       \
            else                                                                                   \
                GTEST_SKIP() << PgTestEnv::notConfiguredMessage();                                 \
        }                                                                                          \
    } while (0)

#endif
