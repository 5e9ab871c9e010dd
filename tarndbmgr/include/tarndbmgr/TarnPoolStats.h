#ifndef TARNDBMGR_TARNPOOLSTATS_H
#define TARNDBMGR_TARNPOOLSTATS_H

#include <array>
#include <cstdint>
#include <string>

// The upper bounds, in seconds, of the buckets every duration of the statistics
// is counted in, as Prometheus' `le`: from 10 µs to 30 s, about three to each
// power of ten. A duration above the last is counted only in count.
constexpr int kTarnDurationBuckets = 20;
constexpr double kTarnDurationBucketSeconds[kTarnDurationBuckets] = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,   0.05,     0.1,     0.25,   0.5,     1,      2.5,   5,      10,    30};

// A distribution of durations, in seconds, since the pool was set up.
struct TarnDurationStats {
    std::uint64_t count = 0;
    double sumSeconds = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
    // Cumulative: buckets[i] counts the durations of at most
    // kTarnDurationBucketSeconds[i]; each bucket is exact, not estimated.
    std::array<std::uint64_t, kTarnDurationBuckets> buckets{};
};

// Why a pool closed a connection.
struct TarnClosedCounts {
    std::uint64_t trimmed = 0;          // maintenance or a forced release
    std::uint64_t dead = 0;             // repaired at lending: the server had closed it
    std::uint64_t expired = 0;          // older than the maximum lifetime
    std::uint64_t failedValidation = 0; // a validation round trip after idle failed
    std::uint64_t shutdown = 0;         // the pool stopped
    std::uint64_t total() const { return trimmed + dead + expired + failedValidation + shutdown; }
};

// One consistent snapshot of a pool, read without blocking its borrowers for
// longer than a copy of its counters takes.
struct TarnPoolStats {
    // How far back recentPeakLent looks at least.
    static constexpr int kRecentPeakSeconds = 30;

    std::string name;                // the pool's database name
    std::string type;                // its database type, as GetDBType names it ("postgres"); empty before set-up
    unsigned int maxConnections = 0;
    unsigned int initConnections = 0; // the initial count, as set up or resized
    unsigned int keepConnections = 0; // the kept count: maintenance trims no further
    unsigned int lent = 0;           // handles lent now, and slots held for a borrower's connect or check
    unsigned int idle = 0;           // handles idle now
    unsigned int waiters = 0;        // borrowers waiting now
    unsigned int peakLent = 0;       // the most lent at once, counted as lent is
    // The most lent at once over at least the last kRecentPeakSeconds: since the
    // start of the previous window, windows of kRecentPeakSeconds that a snapshot
    // closes when it finds the current one that old. Snapshots at least that often
    // (a scrape every 15 s) see every peak; none is older than two windows.
    unsigned int recentPeakLent = 0;
    // How long the borrower at the head of the queue, waiting for a return, has
    // waited so far; 0 when none waits.
    double oldestWaiterSeconds = 0;

    std::uint64_t borrows = 0;         // handles lent
    std::uint64_t borrowWaits = 0;     // borrows that had to wait, counted as they get their handle
    std::uint64_t borrowTimeouts = 0;  // borrows whose limit passed
    std::uint64_t borrowErrors = 0;    // borrows that threw
    std::uint64_t returns = 0;
    std::uint64_t returnsInTransaction = 0; // came back with a transaction open
    std::uint64_t connectionsOpened = 0;
    TarnClosedCounts connectionsClosed;
    std::uint64_t leaksReported = 0;     // handles held past the leak limit, each reported once per lending
    // Statements, commits and rollbacks on the pool's connections that ended at a
    // time-out (SQLSTATE 57014 or HYT00): the pool's statement time-out, the
    // server's or the driver's.
    std::uint64_t statementTimeouts = 0;

    // Every borrow: the time it waited for a return or talked to the server (a
    // connect, a validation, "USE") before it had its handle; 0 for one lent at
    // once.
    TarnDurationStats borrowWait;
    // From lending to return: a sample of the lendings, each slot's lendings
    // spaced at least 100 µs apart at a steady rate (one in up to 1024), so that
    // a pool lending fast times only some. count is the timed ones, not borrows.
    TarnDurationStats lentTime;
    // Each connection the pool opened (at set-up, to grow, to repair, at a
    // resize): the connect and login, successful ones only.
    TarnDurationStats connectTime;
};

#endif
