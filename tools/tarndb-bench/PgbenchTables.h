#ifndef TARNDB_BENCH_PGBENCHTABLES_H
#define TARNDB_BENCH_PGBENCHTABLES_H

#include "Workload.h"

#include <tarndbmgr/TarnTransaction.h>

#include <cstdio>
#include <string>

// pgbench's four tables on PostgreSQL: pgbench_branches, pgbench_tellers,
// pgbench_accounts and pgbench_history.

// What pgbench -i is asked to do.
struct PgbenchInit {
    long scale = 1;
    std::string steps = "dtgvp"; // pgbench's -I letters; g and G both generate on the server
    int fillFactor = 100;
    bool unlogged = false;
};

// Runs the steps as `pgbench -i` does (the same columns, fill factor, rows, keys),
// filled on the server, with pgbench's lines on progress. SAException on a
// database failure.
void initPgbenchTables(TarnTransaction& trans, const PgbenchInit& init, std::FILE* progress);

// What pgbench does before a run unless -n: vacuums the branches and tellers
// (with vacuumAll the accounts and history too) and truncates the history. A
// failure (no such table: a script of one's own) is said on out and passed over,
// as pgbench does.
void preparePgbenchRun(TarnTransaction& trans, bool vacuumAll, std::FILE* out);

// The scale of the tables there: the rows of pgbench_branches.
long long pgbenchScale(TarnTransaction& trans);

BalanceSums pgbenchSums(TarnTransaction& trans);

// Whether the run's transactions were whole: the change of sum(abalance) equals
// the delta of the history rows the run added, the tellers' change the branches',
// and with tellersFollowAccounts (tpcb-like alone) the accounts' too. Changes
// only, so tables that pgbench used before pass; a balance changed behind the
// run's back does not.
void compareBalances(const BalanceSums& before, const BalanceSums& after, bool tellersFollowAccounts,
                     BalanceCheck& out);

#endif
