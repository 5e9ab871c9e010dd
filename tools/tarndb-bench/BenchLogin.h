#ifndef TARNDB_BENCH_BENCHLOGIN_H
#define TARNDB_BENCH_BENCHLOGIN_H

#include "BenchOptions.h"

// The login callback of the tool: the pool gets its user, type and time-out from
// the options and its password from the environment variable TARNDB_PASSWORD, so
// that the password never appears on a command line. Registers it once; options
// must outlive every pool creation.
void registerBenchLogin(const BenchOptions& options);

#endif
