#ifndef TARNDB_BENCH_BENCHREPORT_H
#define TARNDB_BENCH_BENCHREPORT_H

#include "BenchOptions.h"
#include "BenchStats.h"

#include <cstdio>
#include <string>
#include <vector>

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
    long waits = 0;
    long committedSinceError = 0;
    double throughput = 0;
    double latencyMs[4] = {0, 0, 0, 0}; // p50, p90, p99, max
    double borrowMs[4] = {0, 0, 0, 0};
    long connectionsOpened = 0;
    long connectionsClosed = 0;
    long effectsFound = -1; // committed units found in the database, -1 unknown
    std::vector<std::pair<std::string, long>> errorMessages;
};

BenchSummary summarize(const BenchOptions& options, const std::string& database, const std::string& workload,
                       const BenchStats& stats, double elapsedSeconds);

// One progress line for the second that just passed.
class ProgressLine {
public:
    explicit ProgressLine(const BenchStats& stats);
    void print(std::FILE* out, double elapsed, int lent, int idle);

private:
    const BenchStats& m_Stats;
    LatencyHistogram::Snapshot m_Last;
    long m_LastCommitted = 0;
    double m_LastElapsed = 0;
};

void printSummary(std::FILE* out, const BenchSummary& summary);
std::string summaryJson(const BenchSummary& summary);

#endif
