#ifndef TARNDB_BENCH_SCRIPTWORKLOAD_H
#define TARNDB_BENCH_SCRIPTWORKLOAD_H

#include "BenchOptions.h"
#include "Workload.h"

#include <memory>
#include <string>

// A script in pgbench's language as the unit of work: pgbench's built-in
// tpcb-like, simple-update and select-only, or file:PATH. The file's statements
// run in one transaction when it has no BEGIN / END of its own and more than
// one statement. A unit that fails on a serialization failure or a deadlock is
// run again with the same draws, up to options.maxTries tries; an error that
// pgbench ends a client for ends the worker's client (clientAborted). Null with
// the reason in error (for a file: PATH:LINE: what), or for an unknown -M mode.
std::unique_ptr<Workload> makeScriptWorkload(const BenchOptions& options, std::string& error);

#endif
