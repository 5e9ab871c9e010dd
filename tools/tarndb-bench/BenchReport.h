#ifndef TARNDB_BENCH_BENCHREPORT_H
#define TARNDB_BENCH_BENCHREPORT_H

#include "BenchOptions.h"
#include "BenchStats.h"
#include "Workload.h"

#include <tarndbmgr/TarnPoolStats.h>

#include <cstdio>
#include <string>
#include <vector>

// One second of a run (the last one may be shorter).
struct BenchSample {
    double endSeconds = 0;   // from the start of the run
    double spanSeconds = 0;
    long transactions = 0;   // committed in this span
    long errors = 0;
    long timeouts = 0;
    double p50Ms = 0, p99Ms = 0; // latency of the units committed in this span
    unsigned int lent = 0, idle = 0, waiters = 0; // the pool at the end of the span
    double rateAsked = 0;    // --rate, 0 without
    double throughput() const { return spanSeconds > 0 ? static_cast<double>(transactions) / spanSeconds : 0; }
};

// Takes a sample from the run's counters at each call: what happened since the last.
class Sampler {
public:
    explicit Sampler(const BenchStats& stats);
    BenchSample take(double elapsed, const TarnPoolStats& pool);

private:
    const BenchStats& m_Stats;
    LatencyHistogram::Snapshot m_Last;
    long m_LastCommitted = 0, m_LastErrors = 0, m_LastTimeouts = 0;
    double m_LastElapsed = 0;
};

// The progress line of a sample.
void printProgress(std::FILE* out, const BenchSample& sample, const BenchStats& stats);

// What pgbench's progress line (-P) gives for one interval.
struct PgbenchProgress {
    double at = 0; // seconds since the start, or Unix time with --progress-timestamp
    long committed = 0, failed = 0, skipped = 0, retried = 0, retries = 0;
    double seconds = 0, latencySumMs = 0, latencySquaresMs = 0;
    double lagSumMs = 0; long lagged = 0;
    bool rate = false, limit = false, tries = false, unixTime = false;
};
void printPgbenchProgress(std::FILE* out, const PgbenchProgress& p);

// The figures of a finished run, as the summary table and the JSON file give them.
struct BenchSummary {
    std::string type;
    std::string database;
    std::string workload;
    int threads = 0;
    unsigned int maxConn = 0, initConn = 0, keepConn = 0;
    double elapsedSeconds = 0;
    long committed = 0;
    long errors = 0;
    long timeouts = 0;
    long refusedBorrows = 0; // null borrows for another reason than the time limit
    std::vector<std::pair<std::string, long>> refusalReasons;
    long waits = 0;
    long committedSinceError = 0;
    double throughput = 0;
    double latencyMs[4] = {0, 0, 0, 0}; // p50, p90, p99, max
    double borrowMs[4] = {0, 0, 0, 0};
    long connectionsOpened = 0;
    long connectionsClosed = 0;
    long effectsFound = -1; // committed units found in the database, -1 unknown
    std::string rowsCheck = "not counted"; // match, missing, extra, failed, not counted
    OutageClock::Figures outages;
    TarnPoolStats pool;     // the pool's own snapshot after the run
    std::vector<std::pair<std::string, long>> errorMessages;
    std::vector<BenchSample> samples;

    // What pgbench users read.
    long long scale = -1;          // -1: the workload has none
    double rateAsked = 0;          // --rate, 0 without
    double latencyLimitMs = 0;     // --latency-limit, 0 without
    long late = 0, skipped = 0;
    double latencyAvgMs = 0, latencyStddevMs = 0;
    double lagAvgMs = 0, lagMs[4] = {0, 0, 0, 0};
    bool perStatement = false;
    std::vector<StatementFigures> statements;
    BalanceCheck balance;

    // pgbench's header lines and its figures of retries and scripts.
    bool pgbenchMode = false;      // pgbench's block first, as pgbench prints it
    std::string transactionType;   // <builtin: TPC-B (sort of)>, a file, multiple scripts
    std::string queryMode;
    int jobs = 1;
    int maxTries = 1;
    long perClient = 0;            // -t; 0: a duration
    double durationSeconds = 0;
    double initialConnectionMs = 0;
    bool stddevShown = false;      // pgbench gives the stddev with -P, -R or -L only
    bool failuresDetailed = false;
    FailureFigures failures;
    long retried = 0, retries = 0; // counted by the tool from each unit's tries
    int abortedClients = 0;
    std::vector<ScriptFigures> scripts;
    std::string affinity;          // on, off, or the library's default
};

BenchSummary summarize(const BenchOptions& options, const std::string& database, const std::string& workload,
                       const BenchStats& stats, double elapsedSeconds);

void printSummary(std::FILE* out, const BenchSummary& summary);
std::string summaryJson(const BenchSummary& summary);

#endif
