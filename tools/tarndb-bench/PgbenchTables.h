#ifndef TARNDB_BENCH_PGBENCHTABLES_H
#define TARNDB_BENCH_PGBENCHTABLES_H

#include "Workload.h"

#include <tarndbmgr/TarnTransaction.h>

#include <cstdio>

// pgbench's four tables on PostgreSQL: pgbench_branches, pgbench_tellers,
// pgbench_accounts and pgbench_history.

// Drops and makes them as `pgbench -i -s scale` does (the same columns, fill
// factor, rows and primary keys), filled on the server, with a progress line on
// progress as the accounts fill. SAException on a database failure.
void initPgbenchTables(TarnTransaction& trans, long scale, std::FILE* progress);

// The scale of the tables there: the rows of pgbench_branches.
long long pgbenchScale(TarnTransaction& trans);

BalanceSums pgbenchSums(TarnTransaction& trans);

#endif
