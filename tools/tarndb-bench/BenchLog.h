#ifndef TARNDB_BENCH_BENCHLOG_H
#define TARNDB_BENCH_BENCHLOG_H

#include "BenchOptions.h"
#include "Workload.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// pgbench's -l: one line a transaction, or with --aggregate-interval one line an
// interval, in pgbench 15's formats, in PREFIX.PID for pgbench's first thread and
// PREFIX.PID.N for the others (the clients go to -j threads in blocks, as
// pgbench deals them out).
class TransactionLog {
public:
    using SystemClock = std::chrono::system_clock;

    // What became of one transaction.
    struct Entry {
        enum Result { Committed, Failed, Skipped };
        Result result = Committed;
        int client = 0;
        long number = 0;       // the client's transactions so far, this one included
        int script = 0;        // from 0, in the order of -b and -f
        std::int64_t latencyMicros = 0;
        std::int64_t lagMicros = -1; // with --rate
        int tries = 1;
        FailureCause failure = FailureCause::None; // of a Failed one
    };

    // Null with the reason in error when a file cannot be made.
    static std::unique_ptr<TransactionLog> open(const BenchOptions& options, std::string& error);
    ~TransactionLog();

    void write(const Entry& e);
    // Writes what the intervals still hold; once, after the threads.
    void finish();

private:
    struct Aggregate {
        std::int64_t start = 0; // Unix seconds
        long count = 0;
        double sum = 0, sum2 = 0, lagSum = 0, lagSum2 = 0;
        std::int64_t min = 0, max = 0, lagMin = 0, lagMax = 0;
        long skipped = 0, retried = 0, retries = 0, serialization = 0, deadlock = 0;
    };
    struct alignas(64) File {
        std::mutex mutex;
        std::FILE* out = nullptr;
        Aggregate aggregate;
        std::mt19937_64 random;
    };

    TransactionLog(const BenchOptions& options) : m_Options(options) {}
    File& fileOf(int client);
    void flushAggregate(File& f);
    const char* failedTime(FailureCause cause) const;

    const BenchOptions& m_Options;
    std::vector<std::unique_ptr<File>> m_Files;
    int m_ClientsPerFile = 1;
};

#endif
