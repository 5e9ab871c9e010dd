#ifndef TARNDBMGR_TARNPOOLSTATS_H
#define TARNDBMGR_TARNPOOLSTATS_H

#include <cstdint>
#include <string>

// A distribution of durations, in seconds, since the pool was set up.
struct TarnDurationStats {
    std::uint64_t count = 0;
    double sumSeconds = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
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
    std::string name;                // the pool's database name
    unsigned int maxConnections = 0;
    unsigned int lent = 0;           // handles lent now, and slots held for a borrower's connect or check
    unsigned int idle = 0;           // handles idle now
    unsigned int waiters = 0;        // borrowers waiting now
    unsigned int peakLent = 0;       // the most lent at once, counted as lent is

    std::uint64_t borrows = 0;         // handles lent
    std::uint64_t borrowWaits = 0;     // borrows that had to wait; one still out counts once back
    std::uint64_t borrowTimeouts = 0;  // borrows whose limit passed
    std::uint64_t borrowErrors = 0;    // borrows that threw
    std::uint64_t returns = 0;
    std::uint64_t returnsInTransaction = 0; // came back with a transaction open
    std::uint64_t connectionsOpened = 0;
    TarnClosedCounts connectionsClosed;

    // Every borrow: the time it waited for a return or talked to the server (a
    // connect, a validation, "USE") before it had its handle; 0 for one lent at
    // once. A borrow that only waited adds its wait when the handle comes back.
    TarnDurationStats borrowWait;
    // From lending to return: every lending, or an evenly spaced sample of them
    // when a pool lends more than about 100 000 times a second.
    TarnDurationStats lentTime;
};

#endif
