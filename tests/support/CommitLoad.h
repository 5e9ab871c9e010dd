#ifndef TARN_TESTS_COMMITLOAD_H
#define TARN_TESTS_COMMITLOAD_H

// Threads that borrow a handle by name through TarnDBConnPoolMgr, insert one row
// of their own (worker, seq) in a transaction, commit, give the handle back, and
// again, until stopped; what a test measures an outage or a failover with. Every
// attempt is recorded: when it began and ended, how long its borrow took, whether
// the commit was acknowledged, and on request which server the lent connection
// was on. A failed attempt is followed by a short pause, as an application would.
//
//     PgTestEnv::exec(server, CommitLoad::createTable(table));
//     CommitLoad load({pool, table});
//     const CommitLoad::Window w = load.runAround([&] { cluster.restart(s); }, 1500ms, 3s);
//     load.expectRecovered(w.repaired, 2s, limit + 1s, server);

#include "PgTestEnv.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CommitLoad {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    struct Options {
        std::string pool;  // the manager's pool name
        std::string table; // made by createTable
        int threads = 16;
        Ms borrowLimit{2000};
        // Asks each lent connection for inet_server_port() and pg_is_in_recovery().
        bool probeServer = false;
        Ms pauseAfterFailure{20};
    };

    struct Attempt {
        int worker = 0;
        int seq = 0;
        Clock::time_point start;
        Clock::time_point end;
        Clock::duration borrow{};
        // What the worker waited for a CPU during the borrow and during the whole
        // attempt: bounds leave it out, since a busy machine makes it as long as it likes.
        Clock::duration borrowCpuWait{};
        Clock::duration cpuWait{};
        bool lent = false;
        bool committed = false;
        int serverPort = 0;    // probed
        bool standby = false;  // probed
        std::string error;
    };

    explicit CommitLoad(Options options);
    ~CommitLoad();
    CommitLoad(const CommitLoad&) = delete;
    CommitLoad& operator=(const CommitLoad&) = delete;

    static std::string createTable(const std::string& table);

    void start();
    // Joins the threads; the figures below read what they recorded.
    void stop();

    // When a fault began and when the call that made and repaired it returned.
    struct Window {
        Clock::time_point broken;
        Clock::time_point repaired;
    };
    // Starts the load, lets it run for `before`, calls fault on this thread, lets it
    // run for `after` more and stops it.
    Window runAround(const std::function<void()>& fault, Clock::duration before, Clock::duration after);

    const std::vector<Attempt>& attempts() const { return m_All; }
    Clock::time_point startedAt() const { return m_Started; }
    Clock::time_point stoppedAt() const { return m_Stopped; }

    int commits() const;
    int failures() const;
    // The longest borrow, less what its worker waited for a CPU meanwhile.
    Clock::duration longestBorrow() const;
    // From t to the end of the first acknowledged commit that ended at or after t;
    // the time to stoppedAt() when none did.
    Clock::duration firstCommitAfter(Clock::time_point t) const;
    // Attempts that began at or after t and did not commit.
    std::vector<Attempt> failuresFrom(Clock::time_point t) const;
    // The longest stretch of the run without an acknowledged commit.
    Clock::duration longestOutage() const;
    // From the end of the first failed attempt to the first commit of an attempt
    // begun after it; zero when nothing failed.
    Clock::duration firstFailureToRecovery() const;
    // Acknowledged commits whose rows the server does not hold.
    std::vector<std::pair<int, int>> missingCommits(const PgTestEnv::Address& server) const;
    // Attempts of which the server holds a row but whose commit was not acknowledged
    // (the connection broke between the commit and its answer).
    int unacknowledgedButCommitted(const PgTestEnv::Address& server) const;

    // What a run through a fault must show, as test expectations: commits, no borrow
    // longer than borrowBound, a commit again within `within` of back (when the
    // server was back, or the new one promoted), no failure of an attempt begun
    // later than that, and every acknowledged commit on server.
    void expectRecovered(Clock::time_point back, Clock::duration within, Clock::duration borrowBound,
                         const PgTestEnv::Address& server) const;

    // One line of the figures, for the test's output.
    std::string summary() const;

private:
    // The commit that ended first at or after t; null when none did.
    const Attempt* firstCommitEndingAfter(Clock::time_point t) const;
    void work(int worker);
    std::set<std::pair<int, int>> rowsOn(const PgTestEnv::Address& server) const;

    Options m_Options;
    std::atomic<bool> m_Stop{false};
    std::vector<std::thread> m_Threads;
    std::vector<std::vector<Attempt>> m_PerWorker;
    std::vector<Attempt> m_All;
    Clock::time_point m_Started;
    Clock::time_point m_Stopped;
};

// Milliseconds of a duration, for messages.
long long msOf(CommitLoad::Clock::duration d);

#endif
