#ifndef TARNDB_BENCH_SCRIPTMIX_H
#define TARNDB_BENCH_SCRIPTMIX_H

#include "BenchOptions.h"
#include "Workload.h"

#include <memory>
#include <string>

// The scripts of a run (pgbench's -b NAME@W and -f FILE@W, or one --workload
// script) as one workload: each transaction runs one script, drawn by weight
// from the client's own random numbers, as pgbench chooses. The mix also checks
// pgbench's balances when all its scripts are pgbench's built-in ones. Null
// with the reason in error when a script cannot be read.
std::unique_ptr<Workload> makeScriptMix(const BenchOptions& options, std::string& error);

// pgbench's title of a script in its report: <builtin: TPC-B (sort of)>, or the file.
std::string pgbenchScriptTitle(const std::string& spec);

#endif
