#ifndef TARNDB_BENCH_BENCHOPTIONS_H
#define TARNDB_BENCH_BENCHOPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What one run of tarndb-bench does, from its command line. The password is not
// here: it comes from the environment, through the login callback.
struct BenchOptions {
    std::string type = "sqlite";
    std::string server;
    std::string database; // empty with sqlite: a file in a fresh temporary folder
    std::string user;
    std::string extra;
    bool extraGiven = false;
    unsigned int maxConn = 4;
    unsigned int initConn = 2;
    unsigned int keepConn = 1;
    int dbTimeout = 0;
    int threads = 4;
    double durationSeconds = 3.0;
    long transactions = 0; // above 0: stop after this many, whatever the duration
    double borrowTimeoutSeconds = 5.0; // below 0: wait without limit
    std::string workload = "builtin";
    std::string jsonFile;
    std::string chartFile;
    std::string metricsAddress; // HOST:PORT to serve the pool's metrics on during the run
    int progress = -1; // -1: when standard output is a terminal
    int traceLevel = 6;
    // pgbench's workloads
    bool initTables = false;  // --init without a number: make pgbench's tables, then stop
    long scale = 0;           // --scale; 0: not given
    std::vector<std::pair<std::string, std::string>> defines; // --define NAME=VALUE
    double rate = 0;          // --rate: transactions a second on a schedule; 0: as fast as they go
    double latencyLimitMs = 0; // --latency-limit; 0: none
    bool perStatement = false; // --report-per-statement
    std::uint64_t seed = 0;   // --random-seed; drawn at start when not given
    bool seedGiven = false;
    // Retries, as pgbench 15's: a unit that failed on a serialization failure or a
    // deadlock runs again, with the same draws, up to maxTries times in all.
    int maxTries = 1;
    bool failuresDetailed = false;
    bool verboseErrors = false;
    // -M simple|extended|prepared; empty: the tool's own way of sending statements.
    std::string queryMode;
    bool help = false;
};

// Reads argv into options. False, with a one-line reason in error, for a command
// line that cannot run.
bool parseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error);

// The --help text.
std::string benchUsage();

#endif
