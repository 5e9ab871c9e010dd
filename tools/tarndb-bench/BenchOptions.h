#ifndef TARNDB_BENCH_BENCHOPTIONS_H
#define TARNDB_BENCH_BENCHOPTIONS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One script of a run and its share of the transactions (pgbench's -b NAME@W
// and -f FILE@W). spec is a workload spec: tpcb-like, simple-update,
// select-only or file:PATH.
struct ScriptChoice {
    std::string spec;
    int weight = 1;
};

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
    long transactions = 0; // above 0: stop after this many in all, whatever the duration
    long transactionsPerClient = 0; // above 0: each client stops after this many (pgbench's -t)
    double borrowTimeoutSeconds = 5.0; // below 0: wait without limit
    std::string workload = "builtin";
    std::vector<ScriptChoice> scripts; // -b and -f; empty: the one --workload
    std::string jsonFile;
    std::string chartFile;
    std::string metricsAddress; // HOST:PORT to serve the pool's metrics on during the run
    int progress = -1; // -1: when standard output is a terminal
    int traceLevel = 6;
    // pgbench's workloads
    bool initTables = false;  // --init without a number: make pgbench's tables, then stop
    std::string initSteps;    // -I: pgbench's step letters; empty: the default steps
    int fillFactor = 100;     // -F
    bool unloggedTables = false;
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

    // pgbench's own command line: on as soon as one of pgbench's options that the
    // tool has no word of its own for is given (-c, -t, -T, -b, -f, ...; see
    // --help). Then the type is postgres, one client, the pool as large as the
    // clients, each client with its connection, and pgbench's report.
    bool pgbenchMode = false;
    int jobs = 1;               // -j: accepted and reported; every client is a thread
    double progressSeconds = 0; // -P N; 0: the tool's own line a second, if any
    bool progressTimestamp = false;
    bool noVacuum = false;      // -n
    bool vacuumAll = false;     // -v
    bool logTransactions = false; // -l
    int aggregateSeconds = 0;   // --aggregate-interval
    double samplingRate = 0;    // --sampling-rate; 0: every transaction
    std::string logPrefix = "pgbench_log";
    int affinity = -1;          // --affinity on|off; -1: on in pgbench's mode, else the library's default
    bool version = false;
    std::string showScript;     // --show-script NAME
    bool listScripts = false;   // -b list
};

// Reads argv into options. False, with a one-line reason in error, for a command
// line that cannot run; true with help, version, showScript or listScripts set
// for a command line that only asks for a text.
bool parseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error);

// The --help text.
std::string benchUsage();

// pgbench's version line, with the tool's name: "tarndb-bench (pgbench 15 compatible) X".
std::string benchVersion();

#endif
