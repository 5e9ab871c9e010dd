/*
 * Turns the counters and histograms of a benchmark run into figures and writes them as text
 * tables, pgbench-style lines or JSON. During a run, Sampler cuts the running totals into windows
 * by remembering the totals of its last call, and printProgress shows one window beside the totals
 * so far. After it, summarize copies options and counters into a BenchSummary, which printSummary
 * and summaryJson then read without touching the live counters. summarize leaves some fields
 * alone, among them the pool snapshot, outages, balance, scripts and samples, so the caller has to
 * set those before printing. Times are shown in milliseconds or seconds as each label says, and a
 * negative time stands for a moment that never came.
 */
#include "BenchReport.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Fills out with p50, p90, p99 and maximum, the order that figures and the table headings in
// printSummary count on. An array parameter is a plain pointer, so the compiler does not check
// that the caller has room for four values.
void percentiles(const LatencyHistogram& h, double out[4])
{
    const std::array<double, 4> summary = h.summaryMillis();
    std::copy(summary.begin(), summary.end(), out);
}

// Returns s in quotes, ready to stand as a JSON key or value. Bytes from 0x20 up, other than the
// quote and the backslash, pass unchanged, so UTF-8 stays UTF-8.
std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    // The byte has to be unsigned: as a negative char, anything above 0x7f would pass the c < 0x20
    // test below and be escaped as a control character.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Fixed three decimals: 1234.5 becomes 1234.500 and 0.0004 becomes 0.000. JSON has no word for NaN
// or infinity, so the averages computed in these functions test their divisor before they get
// here.
std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The closing brace must stay the last character, because durationJson cuts it off to add more
// keys.
std::string figures(const double v[4])
{
    return "{\"p50\": " + number(v[0]) + ", \"p90\": " + number(v[1]) + ", \"p99\": " + number(v[2]) +
           ", \"max\": " + number(v[3]) + "}";
}

// A pool's distribution in milliseconds, as the tool's own are given.
void durationMs(const TarnDurationStats& d, double out[4])
{
    // The pool measures in seconds, so 0.0025 becomes 2.5 here. The order is the same as in
    // percentiles.
    out[0] = d.p50 * 1000;
    out[1] = d.p90 * 1000;
    out[2] = d.p99 * 1000;
    out[3] = d.max * 1000;
}

std::string durationJson(const TarnDurationStats& d)
{
    double ms[4];
    durationMs(d, ms);
    std::string f = figures(ms);
    // Reopens the object by dropping its closing brace, then adds the count and the sum and closes
    // it again. The sum stays in seconds, as its key says, while the percentiles are in
    // milliseconds.
    f.pop_back();
    return f + ", \"count\": " + std::to_string(d.count) + ", \"sum_s\": " + number(d.sumSeconds) + "}";
}

// null in the JSON file for a moment that never came.
std::string secondsOrNone(double v) { return v < 0 ? "null" : number(v); }

} // namespace

// Each counter is read on its own, with no lock over them all, so the figures agree with one
// another only once the clients have stopped counting.
BenchSummary summarize(const BenchOptions& o, const std::string& database, const std::string& workload,
                       const BenchStats& stats, double elapsed)
{
    BenchSummary s;
    s.type = o.type;
    s.database = database;
    s.workload = workload;
    s.threads = o.threads;
    s.maxConn = o.maxConn;
    s.initConn = o.initConn;
    s.keepConn = o.keepConn;
    s.elapsedSeconds = elapsed;
    s.committed = stats.committed.load();
    s.errors = stats.errors.load();
    s.timeouts = stats.timeouts.load();
    s.refusedBorrows = stats.refusedBorrows.load();
    s.refusalReasons = stats.refusalReasons();
    s.waits = stats.waits.load();
    s.committedSinceError = stats.committedSinceError();
    // Only committed transactions count: 3000 commits in 3.0 seconds give 1000. A run of no length
    // gives 0 instead of a division by zero.
    s.throughput = elapsed > 0 ? static_cast<double>(s.committed) / elapsed : 0;
    percentiles(stats.latency, s.latencyMs);
    percentiles(stats.borrowWait, s.borrowMs);
    s.errorMessages = stats.errorMessages();
    s.rateAsked = o.rate;
    s.latencyLimitMs = o.latencyLimitMs;
    s.perStatement = o.perStatement;
    s.late = stats.late.load();
    s.skipped = stats.skipped.load();
    // Without a commit there is nothing to divide by, and the average and deviation keep the
    // values a new BenchSummary starts with.
    if (s.committed > 0) {
        double n = static_cast<double>(s.committed);
        s.latencyAvgMs = stats.latencySumMs / n;
        // Mean of the squares less the square of the mean, so two running sums are enough and no
        // latency has to be kept. Latencies of 1 and 3 ms give sums 4 and 10, an average of 2, a
        // variance of 5 - 4 = 1 and a deviation of 1 ms. Rounding can push the variance of nearly
        // equal latencies just below 0, where sqrt would give NaN, hence the test on the next
        // line.
        double variance = stats.latencySquaresMs / n - s.latencyAvgMs * s.latencyAvgMs;
        s.latencyStddevMs = variance > 0 ? std::sqrt(variance) : 0;
    }
    percentiles(stats.lag, s.lagMs);
    std::uint64_t lagged = stats.lag.count();
    // Divided by the number of lags recorded, not by the commits, then taken from microseconds to
    // milliseconds: 6000 microseconds over 3 lags give 2 ms.
    if (lagged > 0)
        s.lagAvgMs = static_cast<double>(stats.lagMicrosTotal.load()) / static_cast<double>(lagged) / 1000.0;
    return s;
}

// Takes the first base for the histogram here, so latencies recorded before the Sampler was made
// stay out of its first window. The stats are read again at each take and must outlive the
// Sampler.
Sampler::Sampler(const BenchStats& stats) : m_Stats(stats), m_Last(stats.latency.snapshot()) {}

// Returns what happened since the last call and makes the present totals the base of the next.
// With 500 commits at 2.0 s and 800 at 3.0 s, the second sample has 300 transactions over a span
// of 1.0 s. It changes the m_Last members without a lock, so calls must not overlap, and elapsed
// must come from the same clock each time. The lent, idle and waiting counts are those of the
// moment, not differences.
BenchSample Sampler::take(double elapsed, const TarnPoolStats& pool)
{
    // The histogram is read before the counters, so a transaction that ends in between may be
    // counted in this window and have its latency in the next. Nothing is lost over the run.
    LatencyHistogram::Snapshot now = m_Stats.latency.snapshot();
    LatencyHistogram::Snapshot window = LatencyHistogram::minus(now, m_Last);
    BenchSample sample;
    sample.endSeconds = elapsed;
    sample.spanSeconds = elapsed - m_LastElapsed;
    // Each counter is loaded once, and the same value serves for the difference and as the next
    // base. A second load further down would drop whatever was counted between the two.
    long committed = m_Stats.committed.load();
    long errors = m_Stats.errors.load();
    long timeouts = m_Stats.timeouts.load();
    sample.transactions = committed - m_LastCommitted;
    sample.errors = errors - m_LastErrors;
    sample.timeouts = timeouts - m_LastTimeouts;
    sample.p50Ms = LatencyHistogram::percentileMillis(window, 0.50);
    sample.p99Ms = LatencyHistogram::percentileMillis(window, 0.99);
    sample.lent = pool.lent;
    sample.idle = pool.idle;
    sample.waiters = pool.waiters;
    // Moved only now, after the window was computed from both snapshots.
    m_Last = std::move(now);
    m_LastCommitted = committed;
    m_LastErrors = errors;
    m_LastTimeouts = timeouts;
    m_LastElapsed = elapsed;
    return sample;
}

// Mixes two spans on one line: the rate, the percentiles and the pool's state come from the
// sample, while tx, waits and errors are totals since the start of the run.
void printProgress(std::FILE* out, const BenchSample& s, const BenchStats& stats)
{
    // Stays empty when no rate was asked for, so one format string serves both cases.
    char asked[48] = "";
    if (s.rateAsked > 0)
        std::snprintf(asked, sizeof asked, " (of %.1f/s)", s.rateAsked);
    std::fprintf(out,
                 "%6.1fs  tx %8ld  %9.1f/s%s  p50 %8.3f ms  p99 %8.3f ms  lent %3u idle %3u wait %3u  waits %6ld  "
                 "errors %ld\n",
                 s.endSeconds, stats.committed.load(), s.throughput(), asked, s.p50Ms, s.p99Ms, s.lent, s.idle,
                 s.waiters, stats.waits.load(), stats.errors.load());
    // Output to a pipe or a file is buffered in blocks, and without the flush the lines would
    // arrive long after the moment they describe.
    std::fflush(out);
}

namespace {

// Gives 0 for an empty whole, where percent writes NaN%. The script lines, which print a bare
// number, use this one directly.
double percentOf(long part, long whole)
{
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// A share as pgbench writes it: NaN of nothing.
std::string percent(long part, long whole)
{
    if (whole <= 0)
        return "NaN%";
    char text[32];
    // One of 8 comes out as 12.500%.
    std::snprintf(text, sizeof text, "%.3f%%", percentOf(part, whole));
    return text;
}

// Lets the compiler check the arguments against the format: parameter 4 is the format, and the
// values start at 5. GCC takes an attribute in this place only on a declaration, which is why the
// function is declared before it is defined.
void line(std::FILE* out, const char* indent, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Writes a name, its formatted value and the line end. In the indented form the name is padded to
// 44 characters; a longer one, such as that of the latency limit, is not cut but pushes its value
// to the right.
void line(std::FILE* out, const char* indent, const char* name, const char* format, ...)
{
    // Indented under the tool's own figures, pgbench's own spacing when it stands alone.
    if (*indent != '\0')
        std::fprintf(out, "%s%-44s ", indent, name);
    else
        std::fprintf(out, "%s ", name);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fputc('\n', out);
}

// pgbench's -r lines under their title: each command's average latency and
// failures, and its retries when units may be tried again.
void printStatements(std::FILE* out, const char* indent, const char* dash, const BenchSummary& s,
                     const std::vector<StatementFigures>& statements)
{
    // Anything but 1 counts as retrying, 0 included. printFailures makes the same test, so the
    // retry columns and the retry lines appear together.
    const bool retries = s.maxTries != 1;
    std::fprintf(out, "%s%sstatement latencies in milliseconds%s:\n", indent, dash,
                 retries ? ", failures and retries" : " and failures");
    // A command that never completed has no average and shows 0.000, though its failures can still
    // be above 0.
    for (const StatementFigures& f : statements) {
        std::fprintf(out, "%s  %12.3f  %10ld", indent, f.count > 0 ? f.totalMs / static_cast<double>(f.count) : 0.0,
                     f.failures);
        if (retries)
            std::fprintf(out, "  %10ld", f.retries);
        std::fprintf(out, "  %s\n", f.source.c_str());
    }
}

// pgbench's failures by cause, retries and skips, for the whole run or (with
// dash " - ") one script; f's retried and retries count every unit tried again.
// skipped below 0: not known, left out.
void printFailures(std::FILE* out, const char* indent, const char* dash, const BenchSummary& s,
                   const FailureFigures& f, long failed, long tried, long skipped)
{
    // A script's lines as the others of its block, the run's in line's columns.
    auto emit = [&](const char* what, const std::string& value) {
        if (*dash != '\0')
            std::fprintf(out, "%s%s%s %s\n", indent, dash, what, value.c_str());
        else
            line(out, indent, what, "%s", value.c_str());
    };
    // Writes a count with its share of the units tried: 3 of 1000 gives "3 (0.300%)", and with
    // nothing tried "0 (NaN%)".
    auto figure = [&](const char* what, long n) {
        emit(what, std::to_string(n) + " (" + percent(n, tried) + ")");
    };
    // failed comes from the caller and not from f, because for the whole run it also holds
    // time-outs and refused borrows. The two causes printed below therefore need not add up to it.
    figure("number of failed transactions:", failed);
    if (s.failuresDetailed) {
        figure("number of serialization failures:", f.serialization);
        figure("number of deadlock failures:", f.deadlock);
    }
    if (s.maxTries != 1) {
        figure("number of transactions retried:", f.retried);
        emit("total number of retries:", std::to_string(f.retries));
    }
    // Needs both a rate and a latency limit, as a unit is skipped for being too late against its
    // schedule. The script blocks pass -1 and never print this line.
    if (s.rateAsked > 0 && s.latencyLimitMs > 0 && skipped >= 0)
        figure("number of transactions skipped:", skipped);
}

// The lines pgbench ends its run with, under pgbench's names: on their own as
// pgbench prints them in pgbench's mode, indented among the tool's otherwise.
void printPgbenchFigures(std::FILE* out, const BenchSummary& s)
{
    const char* indent = s.pgbenchMode ? "" : "    ";
    // Time-outs and refused borrows count as failures next to the errors, and summaryJson forms
    // the same sum. With 990 commits, 4 errors, 1 time-out and 5 skipped units, failed is 5 and
    // tried is 1000, so the share printed is 0.500%.
    const long failed = s.errors + s.timeouts + s.refusedBorrows;
    const long tried = s.committed + failed + s.skipped;
    if (!s.pgbenchMode)
        std::fprintf(out, "  as pgbench gives them\n");
    line(out, indent, "transaction type:", "%s", s.transactionType.c_str());
    if (s.scale > 0)
        line(out, indent, "scaling factor:", "%lld", s.scale);
    line(out, indent, "query mode:", "%s", s.queryMode.c_str());
    line(out, indent, "number of clients:", "%d", s.threads);
    // Never more than the clients and never less than 1: 8 jobs with 4 clients print 4.
    // summaryJson clamps the same way.
    line(out, indent, "number of threads:", "%d", std::max(1, std::min(s.jobs, s.threads)));
    line(out, indent, "maximum number of tries:", "%d", s.maxTries);
    // A run bounded by transactions shows its goal, and 4 clients of 1000 each with 10 units lost
    // print 3990/4000. Otherwise the duration asked for is shown, not the time that passed.
    if (s.perClient > 0) {
        line(out, indent, "number of transactions per client:", "%ld", s.perClient);
        line(out, indent, "number of transactions actually processed:", "%ld/%ld", s.committed,
             s.perClient * s.threads);
    } else {
        line(out, indent, "duration:", "%.0f s", s.durationSeconds);
        line(out, indent, "number of transactions actually processed:", "%ld", s.committed);
    }
    // A copy, because the run's retry totals are held in the summary itself while printFailures
    // reads them from the figures it is given.
    FailureFigures run = s.failures;
    run.retried = s.retried;
    run.retries = s.retries;
    printFailures(out, indent, "", s, run, failed, tried, s.skipped);
    // Skipped units count as above the limit, since they were dropped for having missed it
    // already. They are part of tried too, so the share cannot pass 100% on their account.
    if (s.latencyLimitMs > 0) {
        char name[96];
        std::snprintf(name, sizeof name, "number of transactions above the %.1f ms latency limit:", s.latencyLimitMs);
        line(out, indent, name, "%ld/%ld (%s)", s.late + s.skipped, tried, percent(s.late + s.skipped, tried).c_str());
    }
    // The failed > 0 test also keeps the divisor below from being 0.
    if (failed > 0 && !s.stddevShown && s.pgbenchMode) {
        // pgbench's figure when it measures no latency of its own: the clients'
        // time over every unit that ended, failed ones too.
        const double ended = static_cast<double>(s.committed + failed);
        // Elapsed time times clients is the time all clients spent together: 3 s with 4 clients
        // over 1000 ended units gives 12 ms. Skipped units are not in the divisor, as they never
        // ran.
        line(out, indent, "latency average =", "%.3f ms (including failures)",
             1000.0 * s.elapsedSeconds * s.threads / ended);
    } else {
        line(out, indent, "latency average =", "%.3f ms", s.latencyAvgMs);
    }
    if (s.stddevShown || !s.pgbenchMode)
        line(out, indent, "latency stddev =", "%.3f ms", s.latencyStddevMs);
    // Index 3 is the maximum, in the order set by percentiles.
    if (s.rateAsked > 0)
        line(out, indent, "rate limit schedule lag:", "avg %.3f (max %.3f) ms", s.lagAvgMs, s.lagMs[3]);
    line(out, indent, "initial connection time =", "%.3f ms", s.initialConnectionMs);
    line(out, indent, "tps =", "%f (without initial connection time)", s.throughput);
    // With a single script its block would repeat the run's own figures, so the blocks start at
    // two.
    const bool several = s.scripts.size() > 1;
    if (several) {
        long weights = 0;
        for (const ScriptFigures& f : s.scripts)
            weights += f.weight;
        // Weights of 3 and 1 give targets of 75.0% and 25.0%. The line after the weight shows the
        // share each script really got of the commits, which comes nearer to its target the longer
        // the run.
        for (std::size_t i = 0; i < s.scripts.size(); ++i) {
            const ScriptFigures& f = s.scripts[i];
            std::fprintf(out, "%sSQL script %zu: %s\n", indent, i + 1, f.name.c_str());
            std::fprintf(out, "%s - weight: %d (targets %.1f%% of total)\n", indent, f.weight,
                         percentOf(f.weight, weights));
            std::fprintf(out, "%s - %ld transactions (%.1f%% of total, tps = %f)\n", indent, f.committed,
                         percentOf(f.committed, s.committed),
                         s.elapsedSeconds > 0 ? static_cast<double>(f.committed) / s.elapsedSeconds : 0.0);
            // Tried is commits plus failures here, without skips, which the -1 marks as not known
            // for one script.
            printFailures(out, indent, " - ", s, f.failures, f.failed, f.committed + f.failed, -1);
            // A script without a commit gets no latency lines at all, rather than zeros that could
            // pass for a measurement.
            if (f.committed > 0) {
                const double avg = f.latencySumMs / static_cast<double>(f.committed);
                const double var = f.latencySquaresMs / static_cast<double>(f.committed) - avg * avg;
                std::fprintf(out, "%s - latency average = %.3f ms\n", indent, avg);
                std::fprintf(out, "%s - latency stddev = %.3f ms\n", indent, var > 0 ? std::sqrt(var) : 0.0);
            }
            if (s.perStatement)
                printStatements(out, indent, " - ", s, f.statements);
        }
    }
    // With several scripts each block has already printed its own commands, so the run's list is
    // left for the case of one script.
    if (!s.perStatement || several)
        return;
    if (s.statements.empty()) {
        std::fprintf(out, "%sstatement latencies: only for the scripts (tpcb-like, simple-update, select-only, "
                          "file:)\n",
                     indent);
        return;
    }
    printStatements(out, indent, "", s, s.statements);
}

} // namespace

// Prints one interval: 500 commits in 5 s show as 100.0 tps. The deviation is worked out from two
// sums as in summarize, with the same guard against a variance just below 0, and an interval
// without commits shows zeros.
void printPgbenchProgress(std::FILE* out, const PgbenchProgress& p)
{
    const double n = static_cast<double>(p.committed);
    const double avg = p.committed > 0 ? p.latencySumMs / n : 0;
    const double var = p.committed > 0 ? p.latencySquaresMs / n - avg * avg : 0;
    // Unix time to the millisecond with --progress-timestamp, as pgbench gives it.
    std::fprintf(out, "progress: %.*f s, %.1f tps, lat %.3f ms stddev %.3f, %ld failed", p.unixTime ? 3 : 1, p.at,
                 p.seconds > 0 ? n / p.seconds : 0, avg, var > 0 ? std::sqrt(var) : 0.0, p.failed);
    // Averaged over the units that had a lag recorded, which need not be as many as the commits.
    if (p.rate)
        std::fprintf(out, ", lag %.3f ms", p.lagged > 0 ? p.lagSumMs / static_cast<double>(p.lagged) : 0.0);
    if (p.rate && p.limit)
        std::fprintf(out, ", %ld skipped", p.skipped);
    if (p.tries)
        std::fprintf(out, ", %ld retried, %ld retries", p.retried, p.retries);
    std::fputc('\n', out);
    std::fflush(out);
}

// The pgbench lines are printed once in either mode: first and without indent in pgbench's mode,
// so that they stand apart from the tool's report, and otherwise indented in the middle of it.
void printSummary(std::FILE* out, const BenchSummary& s)
{
    if (s.pgbenchMode)
        printPgbenchFigures(out, s);
    std::fprintf(out, "\ntarndb-bench: %s on %s, workload %s, %d threads, pool max %u / init %u / keep %u\n",
                 s.type.c_str(), s.database.c_str(), s.workload.c_str(), s.threads, s.maxConn, s.initConn,
                 s.keepConn);
    std::fprintf(out, "  %-28s %12.2f s\n", "elapsed", s.elapsedSeconds);
    std::fprintf(out, "  %-28s %12ld\n", "transactions committed", s.committed);
    std::fprintf(out, "  %-28s %12.1f /s\n", "throughput", s.throughput);
    std::fprintf(out, "  %-28s %12s %10s %10s %10s\n", "", "p50 ms", "p90 ms", "p99 ms", "max ms");
    std::fprintf(out, "  %-28s %12.3f %10.3f %10.3f %10.3f\n", "latency", s.latencyMs[0], s.latencyMs[1],
                 s.latencyMs[2], s.latencyMs[3]);
    std::fprintf(out, "  %-28s %12.3f %10.3f %10.3f %10.3f\n", "borrow wait", s.borrowMs[0], s.borrowMs[1],
                 s.borrowMs[2], s.borrowMs[3]);
    std::fprintf(out, "  %-28s %12ld\n", "borrows that found all lent", s.waits);
    std::fprintf(out, "  %-28s %12ld\n", "borrow time-outs", s.timeouts);
    if (s.refusedBorrows > 0) {
        std::fprintf(out, "  %-28s %12ld (", "borrows refused", s.refusedBorrows);
        for (std::size_t i = 0; i < s.refusalReasons.size(); ++i)
            std::fprintf(out, "%s%s %ld", i ? ", " : "", s.refusalReasons[i].first.c_str(),
                         s.refusalReasons[i].second);
        std::fprintf(out, ")\n");
    }
    std::fprintf(out, "  %-28s %12ld\n", "errors", s.errors);
    std::fprintf(out, "  %-28s %12ld\n", "connections opened", s.connectionsOpened);
    std::fprintf(out, "  %-28s %12ld\n", "connections closed", s.connectionsClosed);
    // Below 0 means there is no row count to show. summaryJson writes the negative number as it
    // is.
    if (s.effectsFound >= 0)
        std::fprintf(out, "  %-28s %12ld\n", "committed rows found", s.effectsFound);
    std::fprintf(out, "  %-28s %12s\n", "rows against commits", s.rowsCheck.c_str());
    // The outcome is compared as text, here and in summaryJson, so a change of wording where it is
    // set has to be made in both places as well.
    if (s.balance.result != "not checked") {
        const BalanceSums& a = s.balance.after;
        std::fprintf(out, "  %-28s %12s (sums: abalance %lld, tbalance %lld, bbalance %lld, history delta %lld)\n",
                     "balance check", s.balance.result.c_str(), a.accounts, a.tellers, a.branches, a.history);
        for (const std::string& d : s.balance.differences)
            std::fprintf(out, "    %s\n", d.c_str());
    }
    std::fprintf(out, "  %-28s %12.3f s (from %.3f s)\n", "longest outage", s.outages.longestOutageSeconds,
                 s.outages.longestOutageFromSeconds);
    // The order of the tests matters: the recovery time has a meaning only once a failure was
    // seen. A first failure at 2.5 s with a recovery of 0.75 s prints "0.750 s (first failure at
    // 2.500 s)", the first figure being a span and the second a moment of the run.
    if (s.outages.firstFailureSeconds < 0)
        std::fprintf(out, "  %-28s %12s\n", "first failure to success", "no failure");
    else if (s.outages.recoverySeconds < 0)
        std::fprintf(out, "  %-28s %12s (first failure at %.3f s)\n", "first failure to success", "never",
                     s.outages.firstFailureSeconds);
    else
        std::fprintf(out, "  %-28s %12.3f s (first failure at %.3f s)\n", "first failure to success",
                     s.outages.recoverySeconds, s.outages.firstFailureSeconds);

    if (!s.pgbenchMode)
        printPgbenchFigures(out, s);
    if (s.abortedClients > 0)
        std::fprintf(out, "  %-28s %12d\n", "clients aborted", s.abortedClients);
    std::fprintf(out, "  %-28s %12s\n", "thread affinity", s.affinity.c_str());

    const TarnPoolStats& p = s.pool;
    std::fprintf(out, "  pool statistics (the pool's own snapshot)\n");
    // The casts make each argument fit %llu whatever integer type the pool uses for its counters;
    // a mismatch in a variadic call is undefined behaviour.
    std::fprintf(out, "    %-26s %12llu\n", "borrows", static_cast<unsigned long long>(p.borrows));
    std::fprintf(out, "    %-26s %12llu\n", "borrows that waited", static_cast<unsigned long long>(p.borrowWaits));
    std::fprintf(out, "    %-26s %12llu\n", "borrows timed out", static_cast<unsigned long long>(p.borrowTimeouts));
    std::fprintf(out, "    %-26s %12llu\n", "borrows that threw", static_cast<unsigned long long>(p.borrowErrors));
    std::fprintf(out, "    %-26s %12llu (%llu in a transaction)\n", "returns",
                 static_cast<unsigned long long>(p.returns), static_cast<unsigned long long>(p.returnsInTransaction));
    std::fprintf(out, "    %-26s %12u of %u\n", "most lent at once", p.peakLent, p.maxConnections);
    std::fprintf(out, "    %-26s %12u lent, %u idle, %u waiting\n", "now", p.lent, p.idle, p.waiters);
    std::fprintf(out, "    %-26s %12llu\n", "connections opened", static_cast<unsigned long long>(p.connectionsOpened));
    const TarnClosedCounts& c = p.connectionsClosed;
    // Names four causes beside the total. Connections closed at shutdown have a counter of their
    // own, which summaryJson writes out.
    std::fprintf(out, "    %-26s %12llu (trimmed %llu, dead %llu, expired %llu, failed validation %llu)\n",
                 "connections closed", static_cast<unsigned long long>(c.total()),
                 static_cast<unsigned long long>(c.trimmed), static_cast<unsigned long long>(c.dead),
                 static_cast<unsigned long long>(c.expired), static_cast<unsigned long long>(c.failedValidation));
    double wait[4], lent[4];
    durationMs(p.borrowWait, wait);
    durationMs(p.lentTime, lent);
    std::fprintf(out, "    %-26s %12s %10s %10s %10s\n", "", "p50 ms", "p90 ms", "p99 ms", "max ms");
    std::fprintf(out, "    %-26s %12.3f %10.3f %10.3f %10.3f\n", "borrow wait", wait[0], wait[1], wait[2], wait[3]);
    std::fprintf(out, "    %-26s %12.3f %10.3f %10.3f %10.3f\n", "time lent", lent[0], lent[1], lent[2], lent[3]);
    for (const auto& m : s.errorMessages)
        std::fprintf(out, "  error x%-6ld %s\n", m.second, m.first.c_str());
}

// Builds the whole document in memory and leaves writing it to the caller. Text goes through
// jsonString and fractions through number, and a new field has to do the same, or a quote in a
// message would break the file.
std::string summaryJson(const BenchSummary& s)
{
    std::ostringstream j;
    j << "{\n";
    j << "  \"type\": " << jsonString(s.type) << ",\n";
    j << "  \"database\": " << jsonString(s.database) << ",\n";
    j << "  \"workload\": " << jsonString(s.workload) << ",\n";
    j << "  \"threads\": " << s.threads << ",\n";
    j << "  \"pool\": {\"max\": " << s.maxConn << ", \"init\": " << s.initConn << ", \"keep\": " << s.keepConn
      << "},\n";
    j << "  \"elapsed_s\": " << number(s.elapsedSeconds) << ",\n";
    j << "  \"transactions\": " << s.committed << ",\n";
    j << "  \"throughput_per_s\": " << number(s.throughput) << ",\n";
    j << "  \"latency_ms\": " << figures(s.latencyMs) << ",\n";
    j << "  \"borrow_wait_ms\": " << figures(s.borrowMs) << ",\n";
    j << "  \"waits\": " << s.waits << ",\n";
    j << "  \"timeouts\": " << s.timeouts << ",\n";
    j << "  \"refused_borrows\": {\"count\": " << s.refusedBorrows << ", \"reasons\": {";
    // The separator goes before each item but the first, as JSON allows no comma after the last
    // one. The other lists below are built in the same way.
    for (std::size_t i = 0; i < s.refusalReasons.size(); ++i)
        j << (i ? ", " : "") << jsonString(s.refusalReasons[i].first) << ": " << s.refusalReasons[i].second;
    j << "}},\n";
    j << "  \"errors\": " << s.errors << ",\n";
    j << "  \"committed_since_last_error\": " << s.committedSinceError << ",\n";
    j << "  \"connections\": {\"opened\": " << s.connectionsOpened << ", \"closed\": " << s.connectionsClosed
      << "},\n";
    j << "  \"committed_rows_found\": " << s.effectsFound << ",\n";
    j << "  \"rows_check\": " << jsonString(s.rowsCheck) << ",\n";
    j << "  \"longest_outage_s\": " << number(s.outages.longestOutageSeconds) << ",\n";
    j << "  \"longest_outage_from_s\": " << number(s.outages.longestOutageFromSeconds) << ",\n";
    // Without a failure both of these are null, and when no success followed a failure only the
    // second is, so a reader can tell the two apart.
    j << "  \"first_failure_s\": " << secondsOrNone(s.outages.firstFailureSeconds) << ",\n";
    j << "  \"first_failure_to_success_s\": " << secondsOrNone(s.outages.recoverySeconds) << ",\n";
    const TarnPoolStats& p = s.pool;
    const TarnClosedCounts& c = p.connectionsClosed;
    j << "  \"pool_stats\": {\"max\": " << p.maxConnections << ", \"lent\": " << p.lent << ", \"idle\": " << p.idle
      << ", \"waiters\": " << p.waiters << ", \"peak_lent\": " << p.peakLent << ",\n"
      << "    \"borrows\": " << p.borrows << ", \"borrow_waits\": " << p.borrowWaits
      << ", \"borrow_timeouts\": " << p.borrowTimeouts << ", \"borrow_errors\": " << p.borrowErrors
      << ", \"returns\": " << p.returns << ", \"returns_in_transaction\": " << p.returnsInTransaction << ",\n"
      << "    \"connections_opened\": " << p.connectionsOpened << ", \"connections_closed\": {\"trimmed\": "
      << c.trimmed << ", \"dead\": " << c.dead << ", \"expired\": " << c.expired
      << ", \"failed_validation\": " << c.failedValidation << ", \"shutdown\": " << c.shutdown << "},\n"
      << "    \"borrow_wait_ms\": " << durationJson(p.borrowWait) << ",\n"
      << "    \"lent_ms\": " << durationJson(p.lentTime) << "},\n";
    j << "  \"rate_asked_per_s\": " << (s.rateAsked > 0 ? number(s.rateAsked) : "null") << ",\n";
    j << "  \"rate_reached_per_s\": " << number(s.throughput) << ",\n";
    // Written whether or not the run was in pgbench's mode. The object stays open across the
    // schedule lag and the statements, and is closed after the statement list.
    j << "  \"pgbench\": {\"transaction_type\": " << jsonString(s.transactionType) << ", \"query_mode\": "
      << jsonString(s.queryMode) << ", \"clients\": " << s.threads
      << ", \"threads\": " << std::max(1, std::min(s.jobs, s.threads))
      << ", \"max_tries\": " << s.maxTries << ", \"per_client\": " << s.perClient
      << ", \"initial_connection_ms\": " << number(s.initialConnectionMs) << ", \"retried\": " << s.retried
      << ", \"retries\": " << s.retries << ", \"serialization_failures\": " << s.failures.serialization
      << ", \"deadlock_failures\": " << s.failures.deadlock << ", \"aborted_clients\": " << s.abortedClients
      << ", \"affinity\": " << jsonString(s.affinity) << ",\n    \"scale\": "
      << s.scale << ", \"transactions\": " << s.committed
      << ", \"failed\": " << s.errors + s.timeouts + s.refusedBorrows << ", \"skipped\": " << s.skipped << ", \"late\": " << s.late
      << ", \"latency_limit_ms\": " << (s.latencyLimitMs > 0 ? number(s.latencyLimitMs) : "null")
      << ", \"latency_avg_ms\": " << number(s.latencyAvgMs) << ", \"latency_stddev_ms\": " << number(s.latencyStddevMs)
      << ", \"tps\": " << number(s.throughput) << ",\n    \"schedule_lag_ms\": ";
    // Takes p50, p99 and the maximum from the four figures and leaves out p90. Without a rate
    // there is no schedule to lag behind, so the value is null rather than zeros.
    if (s.rateAsked > 0)
        j << "{\"avg\": " << number(s.lagAvgMs) << ", \"p50\": " << number(s.lagMs[0]) << ", \"p99\": "
          << number(s.lagMs[2]) << ", \"max\": " << number(s.lagMs[3]) << "}";
    else
        j << "null";
    j << ",\n    \"statements\": [";
    for (std::size_t i = 0; i < s.statements.size(); ++i) {
        const StatementFigures& f = s.statements[i];
        j << (i ? ",\n      " : "\n      ") << "{\"line\": " << f.line << ", \"command\": " << jsonString(f.source)
          << ", \"count\": " << f.count << ", \"avg_ms\": "
          << number(f.count > 0 ? f.totalMs / static_cast<double>(f.count) : 0) << ", \"failures\": " << f.failures
          << ", \"retries\": " << f.retries << "}";
    }
    // Closes the list and the pgbench object together. An empty list closes on its own line as [].
    j << (s.statements.empty() ? "]},\n" : "\n    ]},\n");
    {
        const BalanceCheck& b = s.balance;
        // Whole sums are written with to_string rather than number, which would turn them into
        // doubles and could lose digits of large values.
        auto sums = [](const BalanceSums& x) {
            return "{\"abalance\": " + std::to_string(x.accounts) + ", \"tbalance\": " + std::to_string(x.tellers) +
                   ", \"bbalance\": " + std::to_string(x.branches) + ", \"history_delta\": " +
                   std::to_string(x.history) + ", \"history_rows\": " + std::to_string(x.historyRows) + "}";
        };
        j << "  \"balance_check\": {\"result\": " << jsonString(b.result);
        // The sums are written only for an outcome that compared them. Any other gives the result
        // alone, so a reader must look at it before asking for after or before.
        if (b.result == "match" || b.result == "differs") {
            j << ", \"after\": " << sums(b.after) << ", \"before\": " << sums(b.before) << ", \"differences\": [";
            for (std::size_t i = 0; i < b.differences.size(); ++i)
                j << (i ? ", " : "") << jsonString(b.differences[i]);
            j << "]";
        }
        j << "},\n";
    }
    j << "  \"samples\": [";
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        const BenchSample& m = s.samples[i];
        j << (i ? ",\n    " : "\n    ") << "{\"t_s\": " << number(m.endSeconds) << ", \"span_s\": " << number(m.spanSeconds)
          << ", \"transactions\": " << m.transactions << ", \"throughput_per_s\": " << number(m.throughput())
          << ", \"errors\": " << m.errors << ", \"timeouts\": " << m.timeouts << ", \"p50_ms\": " << number(m.p50Ms)
          << ", \"p99_ms\": " << number(m.p99Ms) << ", \"lent\": " << m.lent << ", \"idle\": " << m.idle
          << ", \"waiters\": " << m.waiters;
        // The key is absent, not null, in a sample without an asked rate, unlike rate_asked_per_s
        // at the top level.
        if (m.rateAsked > 0)
            j << ", \"rate_asked_per_s\": " << number(m.rateAsked);
        j << "}";
    }
    j << (s.samples.empty() ? "],\n" : "\n  ],\n");
    j << "  \"error_messages\": [";
    for (std::size_t i = 0; i < s.errorMessages.size(); ++i)
        j << (i ? ", " : "") << "{\"text\": " << jsonString(s.errorMessages[i].first)
          << ", \"count\": " << s.errorMessages[i].second << "}";
    j << "]\n}\n";
    return j.str();
}
