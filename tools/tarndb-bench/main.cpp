// tarndb-bench: many threads borrowing, using and giving back transaction handles
// through one pool of the tarndbmgr manager, with the figures of the run at the end.

#include "BenchChart.h"
#include "BenchLog.h"
#include "BenchLogin.h"
#include "BenchOptions.h"
#include "BenchReport.h"
#include "BenchStats.h"
#include "FailureCapture.h"
#include "OneLine.h"
#include "PgbenchScript.h"
#include "PgbenchTables.h"
#include "ScratchFolder.h"
#include "ScriptMix.h"
#include "Workload.h"

#include <tarndbmgr/tarndbmgr.h>
#if defined(TARNDB_BENCH_METRICS)
#include <tarndbmgr/TarnPoolMetrics.h>
#endif

#include <ace/Time_Value.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t s_Interrupted = 0;
void onInterrupt(int) { s_Interrupted = 1; }

// A borrow that failed for a database error is retried after this pause, so that
// a server that is down is not hammered.
const std::chrono::milliseconds kRetryPause(20);

std::uint64_t microsBetween(Clock::time_point start, Clock::time_point end)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

std::uint64_t microsSince(Clock::time_point start) { return microsBetween(start, Clock::now()); }

// The start times of --rate: a Poisson process, as pgbench's -R draws it, shared
// by all threads. A thread that is late takes a time from the past, so that the
// latency counts from when the transaction should have begun.
class Schedule {
public:
    Schedule(double perSecond, std::uint64_t seed) : m_MeanMicros(1e6 / perSecond), m_Random(seed) {}

    // The next start, in microseconds from the start of the run.
    double next()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        double uniform = 1.0 - static_cast<double>(m_Random() >> 11) * 0x1.0p-53; // (0, 1]
        m_Next += -std::log(uniform) * m_MeanMicros;
        return m_Next;
    }

private:
    const double m_MeanMicros;
    std::mutex m_Mutex;
    std::mt19937_64 m_Random;
    double m_Next = 0;
};

// What one thread adds up on its own: written by that thread alone, read by the
// progress lines as it goes and summed once the threads have stopped.
struct alignas(64) WorkerTotals {
    std::atomic<double> latencySumMs{0}, latencySquaresMs{0};
    std::atomic<long> retried{0}, retries{0};

    // One writer: a load and a store, no read-modify-write on the hot path.
    template <class T>
    static void add(std::atomic<T>& to, T v)
    {
        to.store(to.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
    }
};

struct Run {
    Run(TarnDBConnPoolMgr& m, TarnDBConnPool& p, const std::string& n, const BenchOptions& o, Workload& w,
        const ACE_Time_Value* limit, TransactionLog* l)
        : mgr(m), pool(p), name(n), options(o), workload(w), borrowLimit(limit), log(l), stats(o.threads),
          totals(static_cast<std::size_t>(o.threads)),
          lateMicros(static_cast<std::uint64_t>(o.latencyLimitMs * 1000.0))
    {
        if (o.rate > 0)
            schedule = std::make_unique<Schedule>(o.rate, o.seed ^ 0x5ca1ab1e);
    }

    TarnDBConnPoolMgr& mgr;
    TarnDBConnPool& pool;
    const std::string& name;
    const BenchOptions& options;
    Workload& workload;
    const ACE_Time_Value* borrowLimit;
    TransactionLog* log; // -l, or null
    BenchStats stats;
    std::vector<WorkerTotals> totals;
    std::unique_ptr<Schedule> schedule;
    const std::uint64_t lateMicros; // 0: no limit
    const bool mayFindAllLent = options.threads > static_cast<int>(options.maxConn);
    std::atomic<bool> stop{false};
    std::atomic<long> issued{0};
    std::atomic<int> finished{0};
    std::atomic<int> aborted{0};
    // Each client makes its own connection, on its own thread, before the clock
    // starts, as pgbench's do; not when there are more threads than connections.
    const bool connectFirst = options.threads <= static_cast<int>(options.maxConn);
    std::atomic<int> connected{0}, notConnected{0};
    std::atomic<bool> go{false};

    void fail(const std::string& message)
    {
        std::string text = oneLine(message);
        if (text.empty())
            text = "unknown database error";
        stats.outages.failure(Clock::now());
        if (stats.recordError(text))
            std::fprintf(stderr, "tarndb-bench: database error: %s\n", text.c_str());
    }

    // Sleeps until t; false when the run stopped first.
    bool waitUntil(Clock::time_point t)
    {
        for (;;) {
            if (stop.load())
                return false;
            Clock::time_point now = Clock::now();
            if (now >= t)
                return true;
            std::this_thread::sleep_until(std::min(t, now + std::chrono::milliseconds(50)));
        }
    }

    // A handle, or null. Without a schedule a failed borrow gives up the unit;
    // on a schedule the unit keeps its start time and tries again until the run
    // stops, so that an outage shows in the latency of what was due in it.
    TarnTransaction* borrow(int id, bool keepTrying, Clock::time_point start)
    {
        for (;; start = Clock::now()) {
            if (mayFindAllLent && pool.getUsedTransCount() >= static_cast<int>(options.maxConn))
                stats.waits.add(id);
            TarnTransaction* trans = nullptr;
            try {
                trans = mgr.getTransaction(name, borrowLimit);
            } catch (SAException& e) {
                fail(e.ErrText().str());
                std::this_thread::sleep_for(kRetryPause);
                if (!keepTrying || stop.load())
                    return nullptr;
                continue;
            }
            stats.borrowWait.record(microsSince(start), id);
            if (trans != nullptr)
                return trans;
            stats.outages.failure(Clock::now());
            stats.recordNullBorrow(TarnDBConnPoolMgr::lastErrorCode());
            if (!keepTrying || stop.load())
                return nullptr;
        }
    }

    // The first handle, borrowed before the clock starts; null when it failed.
    TarnTransaction* connect()
    {
        TarnTransaction* trans = nullptr;
        const int seconds = std::max(30, options.dbTimeout * 2);
        try {
            ACE_Time_Value wait(seconds);
            trans = mgr.getTransaction(name, &wait);
            if (trans == nullptr)
                std::fprintf(stderr, "tarndb-bench: a client found no connection within %d s\n", seconds);
        } catch (SAException& e) {
            std::string text = oneLine(e.ErrText().str());
            std::fprintf(stderr, "tarndb-bench: a client could not connect: %s\n", text.c_str());
        }
        (trans != nullptr ? connected : notConnected).fetch_add(1);
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return trans;
    }

    void logUnit(int id, long number, TransactionLog::Entry::Result result, std::uint64_t micros, std::int64_t lag,
                 int tries, FailureCause failure = FailureCause::None)
    {
        TransactionLog::Entry e;
        e.result = result;
        e.client = id;
        e.number = number;
        e.script = workload.lastScript(id);
        e.latencyMicros = static_cast<std::int64_t>(micros);
        e.lagMicros = lag;
        e.tries = tries;
        e.failure = failure;
        log->write(e);
    }

    void worker(int id)
    {
        long seq = 0;
        WorkerTotals& mine = totals[static_cast<std::size_t>(id)];
        TarnTransaction* held = connectFirst ? connect() : nullptr;
        const Clock::time_point runBegin = stats.outages.begin();
        while (!stop.load()) {
            if (options.transactions > 0 && issued.fetch_add(1) >= options.transactions)
                break;
            if (options.transactionsPerClient > 0 && seq >= options.transactionsPerClient)
                break;
            std::int64_t lagMicros = -1;
            Clock::time_point start = Clock::now();
            if (schedule) {
                start = runBegin + std::chrono::microseconds(static_cast<std::int64_t>(schedule->next()));
                if (!waitUntil(start))
                    break;
                std::uint64_t lag = microsSince(start);
                if (lateMicros > 0 && lag > lateMicros) {
                    stats.skipped.add(id);
                    if (log != nullptr)
                        logUnit(id, ++seq, TransactionLog::Entry::Skipped, 0, static_cast<std::int64_t>(lag), 1);
                    else
                        ++seq;
                    continue;
                }
                lagMicros = static_cast<std::int64_t>(lag);
                stats.lag.record(lag, id);
                stats.lagMicrosTotal.add(id, lag);
            }
            TarnTransaction* trans = held;
            held = nullptr;
            if (trans == nullptr)
                trans = borrow(id, schedule != nullptr, schedule ? Clock::now() : start);
            if (trans == nullptr)
                continue;
            std::string error;
            bool committed = false;
            try {
                committed = workload.run(*trans, id, seq++, error);
            } catch (SAException& e) {
                error = e.ErrText().str();
            }
            if (!committed) {
                trans->rollback("");
                FailureCapture::take();
            }
            const Clock::time_point end = Clock::now();
            // While others may wait for it the handle goes back at once. Otherwise
            // it goes back after the counting, just before the next borrow: a
            // handle idle in between would be lent to the next borrower below it
            // in the pool (the lowest idle one goes first), and threads would trade
            // connections because of the tool's own counting.
            if (mayFindAllLent)
                mgr.releaseTransaction(*trans);
            const int tries = workload.lastTries(id);
            if (tries > 1) {
                WorkerTotals::add(mine.retried, 1L);
                WorkerTotals::add(mine.retries, static_cast<long>(tries - 1));
            }
            if (log != nullptr)
                logUnit(id, seq, committed ? TransactionLog::Entry::Committed : TransactionLog::Entry::Failed,
                        microsBetween(start, end), lagMicros, tries,
                        committed ? FailureCause::None : workload.lastFailure(id));
            if (committed) {
                std::uint64_t micros = microsBetween(start, end);
                stats.outages.success(start, end);
                stats.latency.record(micros, id);
                stats.committed.add(id);
                if (lateMicros > 0 && micros > lateMicros)
                    stats.late.add(id);
                double ms = static_cast<double>(micros) / 1000.0;
                WorkerTotals::add(mine.latencySumMs, ms);
                WorkerTotals::add(mine.latencySquaresMs, ms * ms);
            } else {
                fail(error);
            }
            if (!mayFindAllLent)
                mgr.releaseTransaction(*trans);
            // As pgbench ends a client on an error its script cannot go on from.
            if (workload.clientAborted(id)) {
                aborted.fetch_add(1);
                break;
            }
        }
        if (held != nullptr)
            mgr.releaseTransaction(*held);
        finished.fetch_add(1);
    }
};

// Runs f on a handle borrowed for the tool's own set-up or clean-up work.
template <class F>
bool withHandle(TarnDBConnPoolMgr& mgr, const std::string& name, const char* what, F f)
{
    ACE_Time_Value limit(30);
    try {
        TarnTransaction* trans = mgr.getTransaction(name, &limit);
        if (trans == nullptr) {
            std::fprintf(stderr, "tarndb-bench: no connection free for the %s\n", what);
            return false;
        }
        bool ok = true;
        try {
            f(*trans);
        } catch (SAException& e) {
            std::fprintf(stderr, "tarndb-bench: %s failed: %s\n", what, e.ErrText().GetString());
            ok = false;
        }
        mgr.releaseTransaction(*trans);
        return ok;
    } catch (SAException& e) {
        std::fprintf(stderr, "tarndb-bench: %s failed: %s\n", what, e.ErrText().GetString());
        return false;
    }
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        std::fprintf(stderr, "tarndb-bench: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// Compares the commits the tool was told succeeded with their rows in the
// database, and says so on standard error when they differ.
std::string checkRows(long committed, long found)
{
    if (found == committed)
        return "match";
    if (found < committed) {
        std::fprintf(stderr, "tarndb-bench: %ld transactions committed but only %ld of their rows are there: "
                             "%ld acknowledged commits are lost\n",
                     committed, found, committed - found);
        return "missing";
    }
    std::fprintf(stderr, "tarndb-bench: %ld rows are there for %ld acknowledged commits: %ld commits went through "
                         "although the tool was told they failed\n",
                 found, committed, found - committed);
    return "extra";
}

// pgbench's status for each way a run ends.
enum Status { kDone = 0, kCannotStart = 1, kRunFailed = 2 };

bool isPostgres(const std::string& type) { return GetDBType(type) == SA_Client_PostgreSQL; }

// pgbench's word for what the transactions ran.
std::string transactionType(const BenchOptions& o)
{
    if (o.scripts.size() > 1)
        return "multiple scripts";
    return o.scripts.empty() ? o.workload : pgbenchScriptTitle(o.scripts[0].spec);
}

// Sums what the threads counted into p, as the difference from last.
PgbenchProgress progressSince(const Run& run, PgbenchProgress& last, double at, double seconds)
{
    PgbenchProgress now;
    for (const WorkerTotals& w : run.totals) {
        now.latencySumMs += w.latencySumMs.load(std::memory_order_relaxed);
        now.latencySquaresMs += w.latencySquaresMs.load(std::memory_order_relaxed);
        now.retried += w.retried.load(std::memory_order_relaxed);
        now.retries += w.retries.load(std::memory_order_relaxed);
    }
    now.committed = run.stats.committed.load();
    now.failed = run.stats.errors.load() + run.stats.timeouts.load() + run.stats.refusedBorrows.load();
    now.skipped = run.stats.skipped.load();
    now.lagSumMs = static_cast<double>(run.stats.lagMicrosTotal.load()) / 1000.0;
    now.lagged = static_cast<long>(run.stats.lag.count());
    PgbenchProgress d = now;
    d.committed -= last.committed;
    d.failed -= last.failed;
    d.skipped -= last.skipped;
    d.retried -= last.retried;
    d.retries -= last.retries;
    d.latencySumMs -= last.latencySumMs;
    d.latencySquaresMs -= last.latencySquaresMs;
    d.lagSumMs -= last.lagSumMs;
    d.lagged -= last.lagged;
    d.at = at;
    d.seconds = seconds;
    d.rate = run.options.rate > 0;
    d.limit = run.options.latencyLimitMs > 0;
    d.tries = run.options.maxTries != 1;
    d.unixTime = run.options.progressTimestamp;
    last = now;
    return d;
}

double unixSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int runBench(TarnDBConnPoolMgr& mgr, const BenchOptions& options, const std::string& database,
             const std::string& extra, Workload& workload)
{
    const Clock::time_point setUp = Clock::now();
    // The user comes empty on purpose: the credentials come from the login callback.
    TarnDBConnPool* pool = mgr.createDBConnPool(database, options.server, "", "", options.type, options.maxConn,
                                                options.initConn, options.keepConn, extra, options.dbTimeout);
    if (pool == nullptr) {
        const std::string reason = TarnDBConnPoolMgr::lastError();
        std::fprintf(stderr, "tarndb-bench: cannot set up a pool for %s: %s\n", database.c_str(),
                     reason.empty() ? "the pool refused its settings" : reason.c_str());
        return kCannotStart;
    }
    // pgbench's clients keep their own connections: affinity on, unless asked
    // otherwise; the tool's own runs leave the library's default.
    std::string affinity = "library default";
    if (options.affinity >= 0 || options.pgbenchMode) {
        TarnPoolGuards guards = pool->getGuards();
        guards.threadAffinity = options.affinity >= 0 ? options.affinity == 1 : true;
        pool->setGuards(guards);
        affinity = guards.threadAffinity ? "on" : "off";
    } else {
        affinity = pool->getGuards().threadAffinity ? "on (library default)" : "off (library default)";
    }
    if (options.initTables) {
        if (!isPostgres(options.type)) {
            std::fprintf(stderr, "tarndb-bench: --init makes pgbench's tables on postgres only\n");
            return kCannotStart;
        }
        PgbenchInit init;
        init.scale = options.scale > 0 ? options.scale : 1;
        if (!options.initSteps.empty())
            init.steps = options.initSteps;
        init.fillFactor = options.fillFactor;
        init.unlogged = options.unloggedTables;
        return withHandle(mgr, database, "making of pgbench's tables",
                          [&](TarnTransaction& t) { initPgbenchTables(t, init, stderr); })
                   ? kDone
                   : kCannotStart;
    }
    if (options.pgbenchMode && !options.noVacuum && isPostgres(options.type) &&
        !withHandle(mgr, database, "vacuum",
                    [&](TarnTransaction& t) { preparePgbenchRun(t, options.vacuumAll, stderr); }))
        return kCannotStart;
    std::string prepareError;
    bool prepared = false;
    if (!withHandle(mgr, database, "workload set-up",
                    [&](TarnTransaction& t) { prepared = workload.prepare(t, prepareError); }))
        return kCannotStart;
    if (!prepared) {
        std::fprintf(stderr, "tarndb-bench: %s\n", prepareError.c_str());
        return kCannotStart;
    }
    workload.startWorkers(options.threads);

    std::unique_ptr<TransactionLog> log;
    if (options.logTransactions) {
        std::string error;
        log = TransactionLog::open(options, error);
        if (!log) {
            std::fprintf(stderr, "tarndb-bench: %s\n", error.c_str());
            return kCannotStart;
        }
    }

#if defined(TARNDB_BENCH_METRICS)
    // Served for the length of the run; stopped before the manager goes.
    std::unique_ptr<TarnPoolMetrics> metrics;
    if (!options.metricsAddress.empty()) {
        metrics = std::make_unique<TarnPoolMetrics>();
        std::string error;
        if (!metrics->serve(options.metricsAddress, error)) {
            std::fprintf(stderr, "tarndb-bench: %s\n", error.c_str());
            return kCannotStart;
        }
        std::string host = options.metricsAddress.substr(0, options.metricsAddress.rfind(':'));
        std::printf("tarndb-bench: metrics at http://%s:%d/metrics\n", host.c_str(), metrics->port());
        std::fflush(stdout);
    }
#endif

    ACE_Time_Value limit;
    if (options.borrowTimeoutSeconds >= 0)
        limit.set(options.borrowTimeoutSeconds);
    Run run(mgr, *pool, database, options, workload, options.borrowTimeoutSeconds >= 0 ? &limit : nullptr, log.get());

    const bool pgbenchProgress = options.progressSeconds > 0;
    bool progress = !pgbenchProgress && (options.progress < 0 ? isatty(STDOUT_FILENO) != 0 : options.progress == 1);
    std::vector<std::thread> threads;
    const Clock::time_point connecting = Clock::now();
    for (int i = 0; i < options.threads; ++i)
        threads.emplace_back([&run, i] { run.worker(i); });
    // The clock starts once every client has its connection, as pgbench's does.
    double initialConnectionMs = std::chrono::duration<double, std::milli>(connecting - setUp).count();
    if (run.connectFirst) {
        while (run.connected.load() + run.notConnected.load() < options.threads && !s_Interrupted)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        initialConnectionMs = std::chrono::duration<double, std::milli>(Clock::now() - connecting).count();
        if (run.notConnected.load() > 0 || s_Interrupted) {
            std::fprintf(stderr, "tarndb-bench: %d of %d clients could not connect\n", run.notConnected.load(),
                         options.threads);
            run.stop.store(true);
            run.go.store(true);
            for (std::thread& t : threads)
                t.join();
            return kCannotStart;
        }
    }
    // The clients wait for go: no thread reads the start before it is set again.
    if (run.connectFirst)
        run.stats.outages.restart(Clock::now());
    Sampler sampler(run.stats);
    std::vector<BenchSample> samples;
    Clock::time_point begin = run.stats.outages.begin();
    run.go.store(true);

    double nextSample = 1.0;
    double nextProgress = options.progressSeconds;
    PgbenchProgress lastProgress;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pgbenchProgress ? 5 : 20));
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        // pgbench's last line comes at the end of a -T run too.
        if (pgbenchProgress && elapsed >= nextProgress) {
            printPgbenchProgress(stderr, progressSince(run, lastProgress,
                                                       options.progressTimestamp ? unixSeconds() : nextProgress,
                                                       options.progressSeconds));
            nextProgress += options.progressSeconds;
        }
        if (s_Interrupted || run.finished.load() == options.threads ||
            (options.transactions == 0 && options.transactionsPerClient == 0 && elapsed >= options.durationSeconds))
            break;
        if (elapsed >= nextSample) {
            samples.push_back(sampler.take(elapsed, pool->getStats()));
            samples.back().rateAsked = options.rate;
            if (progress)
                printProgress(stdout, samples.back(), run.stats);
            nextSample += 1.0;
        }
    }
    // The pool as the load left it, for the last sample, before the threads stop.
    TarnPoolStats lastPool = pool->getStats();
    run.stop.store(true);
    for (std::thread& t : threads)
        t.join();
    Clock::time_point end = Clock::now();
    if (log)
        log->finish();
    long retried = 0, retries = 0;
    for (const WorkerTotals& w : run.totals) {
        run.stats.latencySumMs += w.latencySumMs.load();
        run.stats.latencySquaresMs += w.latencySquaresMs.load();
        retried += w.retried.load();
        retries += w.retries.load();
    }
    double elapsed = std::chrono::duration<double>(end - begin).count();
    // The last part-second, unless it is too short to say anything.
    if (samples.empty() || elapsed - samples.back().endSeconds >= 0.1)
    {
        samples.push_back(sampler.take(elapsed, lastPool));
        samples.back().rateAsked = options.rate;
    }

    BenchSummary summary = summarize(options, database, workload.name(), run.stats, elapsed);
    summary.samples = std::move(samples);
    summary.outages = run.stats.outages.figures(end);
    // The pool's own view of the run, before the tool's check and clean-up borrow.
    summary.pool = pool->getStats();
    summary.pgbenchMode = options.pgbenchMode;
    summary.transactionType = transactionType(options);
    summary.queryMode =
        options.queryMode.empty() ? "extended, prepared once repeated (the tool's own)" : options.queryMode;
    summary.jobs = options.jobs;
    summary.maxTries = options.maxTries;
    summary.perClient = options.transactionsPerClient;
    summary.durationSeconds = options.durationSeconds;
    summary.initialConnectionMs = initialConnectionMs;
    summary.stddevShown = options.progressSeconds > 0 || options.rate > 0 || options.latencyLimitMs > 0;
    summary.failuresDetailed = options.failuresDetailed;
    summary.failures = workload.failureFigures();
    summary.retried = retried;
    summary.retries = retries;
    summary.abortedClients = run.aborted.load();
    summary.scripts = workload.scriptFigures();
    summary.affinity = affinity;
    // Units that failed for good on a serialization failure or a deadlock are
    // figures of the run, not errors of it, as pgbench counts them.
    const long contended = summary.failures.serialization + summary.failures.deadlock;
    int status =
        summary.errors > contended || summary.timeouts > 0 || summary.refusedBorrows > 0 || summary.abortedClients > 0
            ? kRunFailed
            : kDone;
    // After errors too: an outage is when a commit reported done may be lost.
    if (!withHandle(mgr, database, "check of the committed rows",
                    [&](TarnTransaction& t) { summary.effectsFound = workload.countEffects(t); })) {
        summary.rowsCheck = "failed";
        status = kRunFailed;
    } else if (summary.effectsFound >= 0) {
        summary.rowsCheck = checkRows(summary.committed, summary.effectsFound);
        if (summary.rowsCheck != "match")
            status = kRunFailed;
    }
    bool balances = false;
    if (!withHandle(mgr, database, "check of pgbench's balances",
                    [&](TarnTransaction& t) { balances = workload.checkBalances(t, summary.balance); })) {
        summary.balance.result = "failed";
        status = kRunFailed;
    } else if (balances && summary.balance.result != "match") {
        std::fprintf(stderr, "tarndb-bench: pgbench's balances disagree after the run:");
        for (const std::string& d : summary.balance.differences)
            std::fprintf(stderr, " %s;", d.c_str());
        std::fprintf(stderr, "\n");
        status = kRunFailed;
    }
    summary.statements = workload.statementFigures();
    summary.scale = workload.scale();
    withHandle(mgr, database, "clean-up", [&](TarnTransaction& t) { workload.cleanUp(t); });
    if (SADataSource* source = pool->getDatabase()) {
        summary.connectionsOpened = source->connectionsOpened();
        summary.connectionsClosed = source->connectionsClosed();
    }
    if (summary.abortedClients > 0)
        std::fprintf(stderr, "tarndb-bench: %d of %d clients aborted: the run was cut short and its figures are "
                             "incomplete\n",
                     summary.abortedClients, options.threads);
    printSummary(stdout, summary);

    if (!options.chartFile.empty() && !writeFile(options.chartFile, renderChart(summary)))
        status = kRunFailed;
    if (!options.jsonFile.empty() && !writeFile(options.jsonFile, summaryJson(summary)))
        status = kRunFailed;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    std::string error;
    if (!parseBenchOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tarndb-bench: %s\n", error.c_str());
        return kCannotStart;
    }
    if (options.help) {
        std::fputs(benchUsage().c_str(), stdout);
        return kDone;
    }
    if (options.version) {
        std::printf("%s\n", benchVersion().c_str());
        return kDone;
    }
    if (options.listScripts || !options.showScript.empty()) {
        // pgbench writes these on standard error.
        const char* const names[] = {"tpcb-like", "simple-update", "select-only"};
        if (options.listScripts) {
            std::fprintf(stderr, "Available builtin scripts:\n");
            for (const char* n : names)
                std::fprintf(stderr, "  %13s: %s\n", n, pgbenchScriptTitle(n).c_str());
            std::fputc('\n', stderr);
            return kDone;
        }
        std::string text = builtinPgbenchScript(options.showScript);
        if (text.empty()) {
            std::fprintf(stderr, "tarndb-bench: no builtin script found for name \"%s\"\n", options.showScript.c_str());
            return kCannotStart;
        }
        std::fprintf(stderr, "-- %s: %s\n%s", options.showScript.c_str(),
                     pgbenchScriptTitle(options.showScript).c_str(), text.c_str());
        return kDone;
    }
    if (!options.metricsAddress.empty()) {
#if defined(TARNDB_BENCH_METRICS)
        std::string listen;
        if (!tarnMetricsListenAddress(options.metricsAddress, listen, error)) {
            std::fprintf(stderr, "tarndb-bench: --metrics: %s\n", error.c_str());
            return kCannotStart;
        }
#else
        std::fprintf(stderr, "tarndb-bench: --metrics needs a build with prometheus-cpp (tools/install-deps.sh)\n");
        return kCannotStart;
#endif
    }
    if (!options.seedGiven)
        options.seed = std::random_device()() * 0x100000001ULL ^ static_cast<std::uint64_t>(
                                                                     Clock::now().time_since_epoch().count());
    // A script that cannot run says so here, before any connection or load.
    std::unique_ptr<Workload> workload = makeWorkload(options, error);
    if (!workload) {
        std::fprintf(stderr, "tarndb-bench: %s\n", error.c_str());
        return kCannotStart;
    }

    const bool sqlite = GetDBType(options.type) == SA_Client_SQLite;
    std::unique_ptr<ScratchFolder> scratch;
    std::string database = options.database;
    if (database.empty()) {
        if (!sqlite) {
            std::fprintf(stderr, "tarndb-bench: --database is needed for type %s\n", options.type.c_str());
            return kCannotStart;
        }
        scratch = std::make_unique<ScratchFolder>();
        if (scratch->path().empty()) {
            std::fprintf(stderr, "tarndb-bench: cannot make a temporary folder\n");
            return kCannotStart;
        }
        database = scratch->path() + "/bench.db";
    }
    std::string extra = options.extraGiven ? options.extra : sqlite ? "journal_mode=WAL" : "";

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    FailureCapture::install(options.traceLevel);
    registerBenchLogin(options);
    if (options.pgbenchMode && !options.initTables) {
        std::printf("%s\n", benchVersion().c_str());
        std::fflush(stdout);
    }
    int status = runBench(*TarnDBConnPoolMgr::instance(), options, database, extra, *workload);
    // Closes every connection before the temporary folder goes.
    TarnDBConnPoolMgr::destroy();
    FailureCapture::uninstall();
    return status;
}
