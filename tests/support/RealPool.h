#ifndef TARN_TESTS_REALPOOL_H
#define TARN_TESTS_REALPOOL_H

// A pool on a real database: an SQLite file in a temporary folder, or the test
// PostgreSQL server (its connections tagged with an application_name of their
// own, so that a test can count and terminate its backends).
//
//     RealPool p(RealPool::Postgres);   // in a test: TARN_REQUIRE_PG() first
//     ASSERT_EQ(p.setUp(3, 1, 0), 0);
//     TarnTransaction* t = p.pool.getTransaction(nullptr);

#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "TempDir.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/TarnDBConnPool.h>
#include <tarndbmgr/TarnTransaction.h>

#include <string>

struct RealPool {
    enum Backend { SQLite, Postgres };

    Backend backend;
    TempDir dir;
    std::string app; // application_name of the PostgreSQL connections
    TarnDBConnPool pool;

    explicit RealPool(Backend b) : backend(b), dir("tarn-pool"), app(PgTestEnv::uniqueName("tarn_pool")) {}

    static const char* name(Backend b) { return b == SQLite ? "SQLite" : "Postgres"; }

    TarnDBConnPoolImpl& impl() { return TarnPoolInspector::impl(pool); }

    int setUp(unsigned int max, unsigned int init, unsigned int keep)
    {
        if (backend == SQLite)
            return impl().database(dir.file("pool.db"), "", "", "", "sqlite", max, init, keep, "", 0);
        return impl().database(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                               "postgres", max, init, keep, "application_name=" + app, 10);
    }

    // Runs SELECT 1 on the handle's connection and gives its value.
    static long selectOne(TarnTransaction& t)
    {
        SACommand cmd(t.getConnPtr()->ptr(), "SELECT 1");
        cmd.Execute();
        if (!cmd.FetchNext())
            return -1;
        return cmd.Field(1).asLong();
    }
};

#endif
