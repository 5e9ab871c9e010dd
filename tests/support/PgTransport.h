#ifndef TARN_TESTS_PGTRANSPORT_H
#define TARN_TESTS_PGTRANSPORT_H

// The PostgreSQL server a test runs on, in the clear or over TLS, for tests that
// must hold on both:
//
//     class Thing : public ::testing::TestWithParam<PgTransport> {};
//     TEST_P(Thing, Works) {
//         TARN_REQUIRE_PG_OVER(GetParam());
//         const PgTarget& pg = PgTarget::of(GetParam());
//         SADataSource ds(pg.spec, pg.database, pg.user, "", SA_Client_PostgreSQL, pg.extra("application_name=x"), 0);
//     }
//     INSTANTIATE_TEST_SUITE_P(Transports, Thing, PgTransports(), PgTransportName());
//
// In the clear it is the run's shared server; over TLS a server of the program's
// own (PgCluster), started at the first use and stopped when the program ends, that
// takes TCP clients over TLS only, reached with sslmode=verify-full against a CA
// made for it.

#include "PgCluster.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <string>

enum class PgTransport { Plain, Tls };

struct PgTarget {
    PgTestEnv::Address admin;
    std::string spec; // dbServer
    std::string database;
    std::string user; // the superuser, without a password
    std::string tlsExtra;

    // dbExtra: what the test gives, and the TLS settings over TLS.
    std::string extra(const std::string& more = "") const
    {
        return tlsExtra.empty() ? more : more.empty() ? tlsExtra : tlsExtra + " " + more;
    }

    // Throws std::runtime_error when the TLS server cannot be started.
    static const PgTarget& of(PgTransport transport);
};

#if defined(_WIN32)
// The Windows libpq is built without TLS, and the TLS server is a PgCluster, made
// of POSIX processes.
inline auto PgTransports() { return ::testing::Values(PgTransport::Plain); }
#else
inline auto PgTransports() { return ::testing::Values(PgTransport::Plain, PgTransport::Tls); }
#endif

struct PgTransportName {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return info.param == PgTransport::Tls ? "Tls" : "Plain";
    }
};

#if defined(_WIN32)
#  define TARN_REQUIRE_PG_TLS() GTEST_SKIP() << "no TLS in the Windows build"
#else
#  define TARN_REQUIRE_PG_TLS() TARN_REQUIRE_PG_SERVERS_FOR(false, true)
#endif

// At the top of a TEST body or a fixture's SetUp.
#define TARN_REQUIRE_PG_OVER(transport)                                                            \
    do {                                                                                           \
        if ((transport) == PgTransport::Plain)                                                     \
            TARN_REQUIRE_PG();                                                                     \
        else                                                                                       \
            TARN_REQUIRE_PG_TLS();                                                                 \
    } while (0)

#endif
