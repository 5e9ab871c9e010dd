/*
 * Turns the command line into a BenchOptions and holds the usage and version texts.
 * parseBenchOptions() walks the words, finds each option in the kOptions table and hands it with
 * its value to apply(), which checks and stores the value and notes in a Given which options
 * appeared. settle() runs once after the last word, because many defaults and conflicts depend on
 * the whole command line and not on the order of its options. Every step reports failure by
 * returning false with the message in error, and parsing stops at the first one.
 */
#include "BenchOptions.h"

#include <tarndbmgr/TarnDBCommon.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <TarnUser.h>
#include <unistd.h>

#if !defined(TARNDB_BENCH_VERSION)
// Used only when the build does not define a version itself.
#define TARNDB_BENCH_VERSION "1"
#endif

namespace {

// Accepts the text only when strtol consumes all of it: "12" passes, "12x" and "" do not. On
// failure out keeps its old value.
bool toLong(const std::string& text, long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would look like a failure.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// Works as toLong() does, but takes fractions and exponents, so "0.5" and "1e3" both pass.
bool toDouble(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool toCount(const std::string& name, const std::string& text, long minimum, long& out, std::string& error)
{
    // The order matters: out is compared only after toLong() has set it. The upper bound of
    // INT_MAX lets callers narrow the result to int or unsigned int without losing digits.
    if (!toLong(text, out) || out < minimum || out > INT_MAX) {
        error = name + " wants a whole number of at least " + std::to_string(minimum) + ", not '" + text + "'";
        return false;
    }
    return true;
}

// A whole number of at least minimum into field.
template <class T>
bool countInto(const std::string& name, const std::string& text, long minimum, T& field, std::string& error)
{
    // The number is read into a local first, so field keeps its old value when the text is
    // refused.
    long n = 0;
    if (!toCount(name, text, minimum, n, error))
        return false;
    field = static_cast<T>(n);
    return true;
}

const char* const kBuiltins[] = {"tpcb-like", "simple-update", "select-only"};

// pgbench's -b NAME: a whole name or the start of exactly one.
bool builtinByPrefix(const std::string& prefix, std::string& name, std::string& error)
{
    // Counts the names that start with the prefix. "se" fits only select-only and is taken; "s"
    // fits simple-update as well, so found is 2 and the name is refused as ambiguous. A whole name
    // returns at once, whatever else it might be a prefix of, and an empty prefix matches nothing.
    int found = 0;
    for (const char* b : kBuiltins) {
        if (prefix == b) {
            name = b;
            return true;
        }
        if (!prefix.empty() && std::strncmp(b, prefix.c_str(), prefix.size()) == 0) {
            name = b;
            ++found;
        }
    }
    if (found == 1)
        return true;
    error = found == 0 ? "no builtin script found for name \"" + prefix + "\""
                       : "ambiguous builtin name: " + std::to_string(found) + " builtin scripts found for prefix \"" +
                             prefix + "\"";
    error += " (tpcb-like, simple-update, select-only)";
    return false;
}

// NAME@W: the weight from the last '@', 1 without one.
bool splitWeight(const std::string& arg, std::string& name, int& weight, std::string& error)
{
    std::size_t at = arg.rfind('@');
    // Without an '@', at is npos and substr() returns the whole argument.
    name = arg.substr(0, at);
    weight = 1;
    if (at == std::string::npos)
        return true;
    long w = 0;
    // A weight of 0 is allowed here, because other scripts may carry the mix; settle() refuses a
    // mix whose weights are all 0. An '@' with nothing after it fails in toLong().
    if (!toLong(arg.substr(at + 1), w) || w < 0 || w > INT_MAX) {
        error = "script weight out of range (0 .. 2147483647): " + arg.substr(at + 1);
        return false;
    }
    weight = static_cast<int>(w);
    return true;
}

// The OS user's name: pgbench's database when nothing names one.
std::string loginName() { return TarnCompat::loginName(); }

std::string envOr(const char* name, const std::string& fallback)
{
    // A variable that is set but empty counts as not set and gives the fallback.
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

} // namespace

std::string benchVersion() { return std::string("tarndb-bench (pgbench 15 compatible) ") + TARNDB_BENCH_VERSION; }

// The text repeats defaults and limits that the code sets elsewhere, such as the pool sizes and
// the 10 transactions a client in settle(), so a change there needs the same change here. It is a
// raw string: line breaks and spaces are printed as they stand.
std::string benchUsage()
{
    return R"(Usage: tarndb-bench [options] [DBNAME]

Runs transactions on many threads through one tarndbmgr pool and reports
throughput, latency and what the pool did. With no options it needs nothing but
the build: an SQLite file in a fresh temporary folder, removed at the end.

It takes pgbench's command line too, with pgbench's meaning: as soon as one of
pgbench's own options below is given (-c, -t, -T, -b, -f, -S, -N, -M, -n, -l,
-j, -P N, a DBNAME, ...) the run is pgbench's: type postgres, 1 client unless
-c says otherwise, 10 transactions a client unless -t or -T, tpcb-like unless
-b/-f/-S/-N, a pool as large as the clients, each client a thread with its own
connection (made before the clock starts), thread affinity on, and pgbench's
report beside the tool's.

Database (the password is never an option: the login callback that the tool
registers reads TARNDB_PASSWORD, else PGPASSWORD):
  --type TYPE            database type: sqlite (default; postgres with pgbench's
                         options), postgres, sqlserver, sybase, db2, oracle
  --server SERVER        server of the data source, e.g. 127.0.0.1:5432 for
                         postgres, several as h1:p1,h2:p2 or in a
                         postgres://h1:p1,h2:p2/db URI; unused by sqlite
  -h, --host HOST        pgbench's: the server's host (with -p: HOST:PORT)
  -p, --port PORT        pgbench's: the server's port; without -h/-p libpq
                         takes PGHOST and PGPORT, as pgbench does
  --database NAME        database name, also the pool's name; for sqlite the
                         database file (default: bench.db in a temporary folder)
  DBNAME                 pgbench's: the same; default PGDATABASE, else PGUSER,
                         else the login name
  --user USER            user name that the login callback hands to the pool
  -U, --username USER    the same (default: PGUSER, read by libpq)
  --extra TEXT           backend settings for the data source (postgres: libpq
                         key=value pairs; sqlite: pragmas name=value;...;
                         default for sqlite: journal_mode=WAL)
  --db-timeout SECONDS   connect time-out (sqlite: busy time-out); 0 for the
                         backend's default (default 0)

Pool:
  --max N                maximum connections (default 4; with -c: the clients)
  --init N               connections opened at set-up (default 2, at most
                         --max; with -c 1); --init without a number makes
                         pgbench's tables instead
  --keep N               connections that maintenance keeps (default 1, at
                         most --max; with -c: the clients)
  --borrow-timeout SEC   longest wait for a free connection, in seconds
                         (fractions allowed); 'none' waits without limit
                         (default 5)
  --affinity on|off      a returning thread takes back the connection it gave
                         back last, when that one is idle (default: on with
                         -c, else the library's, DBPOOL_THREAD_AFFINITY)

Load:
  --threads N            borrowing threads (default 4)
  -c, --client N         pgbench's clients: the same threads (default 1)
  -j, --jobs N           accepted and reported as pgbench's threads; every
                         client is a thread of its own here, whatever -j says
  --duration SECONDS     how long to run (default 3)
  -T, --time SECONDS     pgbench's: the same, in whole seconds
  --transactions N       stop after N transactions in all instead; with
                         pgbench's options N for each client, as -t
  -t N                   N transactions for each client (not with -T)
  --workload KIND        builtin: insert, select and update in one transaction
                           on a table the tool creates (tarndb_bench)
                         select1: SELECT 1
                         txn-select1: BEGIN; SELECT 1; COMMIT through the
                           handle (begin, SELECT 1, commit)
                         tpcb-like, simple-update, select-only: pgbench's
                           built-in scripts, on pgbench's tables
                         file:PATH: a script in pgbench's syntax
                         (default builtin)
  -b, --builtin NAME[@W] pgbench's built-in script NAME (or a prefix of one
                         name) with weight W (default 1); several times for a
                         mix, each transaction drawn by weight; -b list lists
  -f, --file PATH[@W]    a script file with weight W, as -b
  -S, --select-only      -b select-only
  -N, --skip-some-updates  -b simple-update
  --show-script NAME     print a built-in script, then stop
  -M, --protocol MODE    simple, extended or prepared: how statements are sent
                         (see docs/tarndb-bench.md for how each maps onto the
                         library; the default is the tool's own way, prepared
                         statements with bound parameters)
  --max-tries N          tries of a transaction that failed on a serialization
                         failure or a deadlock (default 1; 0: without limit,
                         with -T or --latency-limit only)
  --failures-detailed    failures by cause in the report
  --verbose-errors       every error's message, not only the first of a kind
  -R, --rate TPS         start transactions on a Poisson schedule of TPS a
                         second; latency counts from the scheduled start
  -L, --latency-limit MS count transactions slower than MS as late; with
                         --rate, skip those already late at their start
  -r, --report-per-command  the average latency and failures of each command
                         of a script (also --report-per-statement)
  -n, --no-vacuum        no vacuum and no truncation of pgbench_history
                         before a pgbench run (and no vacuum in -i)
  -v, --vacuum-all       vacuum pgbench_accounts too before the run

pgbench's workloads:
  -i, --initialize       make pgbench's tables (pgbench_accounts, _branches,
                         _tellers, _history) as pgbench -i does, then stop
                         (also --init without a number)
  -I, --init-steps STEPS pgbench's steps: d drop, t create, g and G generate
                         (both on the server here), v vacuum, p primary keys,
                         f foreign keys (default dtgvp)
  -F, --fillfactor N     the fill factor of -i's tables (default 100)
  --foreign-keys         -i adds the foreign keys (step f)
  --unlogged-tables      -i makes unlogged tables
  -q, --quiet            accepted with -i
  -s, --scale N          the scale of --init (default 1), and :scale of file
                         scripts; the built-in scripts read it from the tables
  -D, --define NAME=VALUE  a variable for the script
  --random-seed SEED     an unsigned number, time or rand: the seed of the
                         scripts' random draws and of the --rate schedule
                         (default: a fresh one)

Output:
  --json FILE            also write the summary figures, the pool's statistics
                         and one sample a second to FILE as JSON
  --chart FILE.svg       draw the samples as an SVG chart: throughput and p99
                         latency over time, errors marked
  --metrics HOST:PORT    serve the pool's Prometheus metrics at /metrics during
                         the run; HOST is a numeric address or localhost
  --progress             one progress line a second (the default on a terminal)
  -P, --progress N       pgbench's progress line every N seconds, on standard
                         error
  --progress-timestamp   -P's lines carry Unix time instead of time since start
  --no-progress          no progress lines
  -l, --log              one line a transaction in pgbench's log format, in
                         PREFIX.PID (and .N for client thread N > 0)
  --aggregate-interval N one line every N seconds instead (with -l)
  --sampling-rate R      log only a share R of the transactions (with -l)
  --log-prefix PREFIX    the log files' name (default pgbench_log)
  --trace-level N        write the library's trace lines of level N and above
                         to standard error (2 routine, 5 failures; default 6,
                         none)
  -d, --debug            --trace-level 2
  -V, --version          the version, then stop
  --help, -?             this text

Exit status, as pgbench's: 0 when the run went through; 1 for a command line or
a script that cannot run, or a set-up that fails before the clock starts (no
connection, no pgbench tables); 2 for errors during the run: a transaction that
failed or timed out waiting for a connection, a client aborted, rows found that
differ from the commits acknowledged, pgbench's balances that disagree after
the run.
)";
}

namespace {

// Tells the parser whether a value follows. The options marked Optional have only a long name, so
// the short-option code needs to tell only None from the rest.
enum class Value { None, Required, Optional }; // Optional: only a number that follows

// The cases of apply(). Several rows of kOptions may share one id when they are spellings of the
// same setting, and all the refused options share kUnsupported.
enum Id {
    kType, kServer, kDatabase, kUser, kExtra, kWorkload, kJson, kChart, kMetrics, kMax, kInit, kKeep,
    kThreads, kDuration, kTransactions, kDbTimeout, kTraceLevel, kBorrowTimeout, kScale, kDefine, kRate,
    kLatencyLimit, kRandomSeed, kProgress, kNoProgress, kPerStatement, kInitialize, kHelp, kAffinity,
    kClient, kJobs, kTime, kTransactionsPerClient, kBuiltin, kFile, kSelectOnly, kSkipSomeUpdates, kProtocol,
    kNoVacuum, kVacuumAll, kHost, kPort, kUsername, kDebug, kVersion, kLog, kAggregate, kSampling, kLogPrefix,
    kMaxTries, kFailuresDetailed, kVerboseErrors, kProgressTimestamp, kInitSteps, kFillFactor, kForeignKeys,
    kUnlogged, kQuiet, kShowScript, kUnsupported,
};

// One spelling, or a short and long pair, of an option. Spellings that differ in whether they take
// a value or in whether they switch to pgbench's mode need rows of their own: --progress and -P
// share kProgress, but only -P demands a number.
struct OptionSpec {
    char shortName; // 0: none
    const char* longName; // null: none
    Value value;
    Id id;
    bool pgbench; // an option only pgbench has: the run is pgbench's
};

// Searched from the top, with the first match taken, so a name should stand in one row only. -t
// has its own row beside --transactions because it counts for each client from the start, while
// the other counts in all unless settle() finds the run to be pgbench's.
const OptionSpec kOptions[] = {
    {0, "type", Value::Required, kType, false},
    {0, "server", Value::Required, kServer, false},
    {0, "database", Value::Required, kDatabase, false},
    {0, "user", Value::Required, kUser, false},
    {0, "extra", Value::Required, kExtra, false},
    {0, "workload", Value::Required, kWorkload, false},
    {0, "json", Value::Required, kJson, false},
    {0, "chart", Value::Required, kChart, false},
    {0, "metrics", Value::Required, kMetrics, false},
    {0, "max", Value::Required, kMax, false},
    {0, "init", Value::Optional, kInit, false},
    {0, "keep", Value::Required, kKeep, false},
    {0, "threads", Value::Required, kThreads, false},
    {0, "duration", Value::Required, kDuration, false},
    {0, "transactions", Value::Required, kTransactions, false},
    {'t', nullptr, Value::Required, kTransactionsPerClient, true},
    {0, "db-timeout", Value::Required, kDbTimeout, false},
    {0, "trace-level", Value::Required, kTraceLevel, false},
    {0, "borrow-timeout", Value::Required, kBorrowTimeout, false},
    {'s', "scale", Value::Required, kScale, false},
    {'D', "define", Value::Required, kDefine, false},
    {'R', "rate", Value::Required, kRate, false},
    {'L', "latency-limit", Value::Required, kLatencyLimit, false},
    {0, "random-seed", Value::Required, kRandomSeed, false},
    {0, "progress", Value::Optional, kProgress, false},
    {'P', nullptr, Value::Required, kProgress, true},
    {0, "no-progress", Value::None, kNoProgress, false},
    {'r', "report-per-statement", Value::None, kPerStatement, false},
    {0, "report-per-command", Value::None, kPerStatement, false},
    {0, "report-latencies", Value::None, kPerStatement, false},
    {'i', "initialize", Value::None, kInitialize, false},
    {'?', "help", Value::None, kHelp, false},
    {0, "affinity", Value::Required, kAffinity, false},
    {'c', "client", Value::Required, kClient, true},
    {'j', "jobs", Value::Required, kJobs, true},
    {'T', "time", Value::Required, kTime, true},
    {'b', "builtin", Value::Required, kBuiltin, true},
    {'f', "file", Value::Required, kFile, true},
    {'S', "select-only", Value::None, kSelectOnly, true},
    {'N', "skip-some-updates", Value::None, kSkipSomeUpdates, true},
    {'M', "protocol", Value::Required, kProtocol, true},
    {'n', "no-vacuum", Value::None, kNoVacuum, true},
    {'v', "vacuum-all", Value::None, kVacuumAll, true},
    {'h', "host", Value::Required, kHost, false},
    {'p', "port", Value::Required, kPort, false},
    {'U', "username", Value::Required, kUsername, false},
    {'d', "debug", Value::None, kDebug, false},
    {'V', "version", Value::None, kVersion, false},
    {'l', "log", Value::None, kLog, true},
    {0, "aggregate-interval", Value::Required, kAggregate, true},
    {0, "sampling-rate", Value::Required, kSampling, true},
    {0, "log-prefix", Value::Required, kLogPrefix, true},
    {0, "max-tries", Value::Required, kMaxTries, false},
    {0, "failures-detailed", Value::None, kFailuresDetailed, false},
    {0, "verbose-errors", Value::None, kVerboseErrors, false},
    {0, "progress-timestamp", Value::None, kProgressTimestamp, false},
    {'I', "init-steps", Value::Required, kInitSteps, false},
    {'F', "fillfactor", Value::Required, kFillFactor, false},
    {0, "foreign-keys", Value::None, kForeignKeys, false},
    {0, "unlogged-tables", Value::None, kUnlogged, false},
    {'q', "quiet", Value::None, kQuiet, false},
    {0, "show-script", Value::Required, kShowScript, false},
    // pgbench's options that the tool does not take, with why in refusal().
    {'C', "connect", Value::None, kUnsupported, true},
    {0, "partitions", Value::Required, kUnsupported, false},
    {0, "partition-method", Value::Required, kUnsupported, false},
    {0, "tablespace", Value::Required, kUnsupported, false},
    {0, "index-tablespace", Value::Required, kUnsupported, false},
};

// Called for the kUnsupported rows. Whatever is not -C or --connect gets the message about
// partitions and tablespaces, so a refused option of another kind needs its own branch here.
std::string refusal(const std::string& arg)
{
    if (arg == "-C" || arg == "--connect")
        return arg + " is not supported: a connection for each transaction is what a pool is there to avoid";
    return arg + " is not supported: -i makes pgbench's tables without partitions or tablespaces";
}

const OptionSpec* findLong(const std::string& name)
{
    // Only whole names match; abbreviations are not recognised. Rows without a long name are
    // passed over first, because comparing a std::string with a null pointer is undefined.
    for (const OptionSpec& o : kOptions)
        if (o.longName != nullptr && name == o.longName)
            return &o;
    return nullptr;
}

const OptionSpec* findShort(char c)
{
    // Rows without a short name hold 0. The characters looked up come from inside an argv word and
    // are never 0, so those rows cannot match.
    for (const OptionSpec& o : kOptions)
        if (o.shortName == c)
            return &o;
    return nullptr;
}

// What the command line gave, beside the values: the defaults that follow it.
struct Given {
    // These flags record that an option appeared, which its value cannot show: --max 4 and no
    // --max at all may leave the same number in the options, yet only the second may be replaced
    // by a default in settle().
    bool type = false, max = false, init = false, keep = false, threads = false, duration = false;
    bool time = false, perClient = false, total = false, database = false, server = false;
    bool aggregate = false, sampling = false, logPrefix = false, workload = false, select = false;
    bool quiet = false;
    // Kept apart until settle(), which needs to see host and port together, in whichever order
    // they came.
    std::string host, port, positional;
    // Counts each -I as 1 and each --foreign-keys as 100, so above 0 means that either was given
    // and 100 or more that --foreign-keys was: one of each makes 101.
    int initSteps = 0;
};

// One option and its value; false with the reason in error.
bool apply(const OptionSpec& spec, const std::string& arg, const std::string& v, BenchOptions& o, Given& g,
           std::string& error)
{
    // Scratch values for the cases below. Where a case returns "error = ..., false", the comma
    // operator stores the message first and then returns false.
    long n = 0;
    std::string name;
    int weight = 1;
    // Decided by the table row and not by the id, so two spellings of one setting can differ in
    // it. Once set, the mode stays on for the rest of the command line.
    if (spec.pgbench)
        o.pgbenchMode = true;
    switch (spec.id) {
    case kType: o.type = v; g.type = true; return true;
    case kServer: o.server = v; g.server = true; return true;
    case kDatabase: o.database = v; g.database = true; return true;
    case kUser: case kUsername: o.user = v; return true;
    // Noted separately so that an empty text given on purpose can be told from no --extra at all.
    case kExtra: o.extra = v; o.extraGiven = true; return true;
    case kWorkload: o.workload = v; g.workload = true; return true;
    case kJson: o.jsonFile = v; return true;
    case kChart: o.chartFile = v; return true;
    case kMetrics: o.metricsAddress = v; return true;
    case kHost: g.host = v; return true;
    case kPort:
        // A text that is no number and a number above 65535 get the same message, which replaces
        // the one from toCount(). n is compared only after it has been read.
        if (!toCount(arg, v, 1, n, error) || n > 65535)
            return error = arg + " wants a port number, not '" + v + "'", false;
        g.port = v;
        return true;
    case kMax: case kInit: case kKeep:
        // The value is empty when no number followed --init, and also for "--init=".
        if (spec.id == kInit && v.empty()) { // --init without a number: pgbench's -i
            o.initTables = true;
            return true;
        }
        // --init and --keep may be 0, --max may not. How the three relate to each other is checked
        // in settle(), since --max may still come later on the command line.
        if (!toCount(arg, v, spec.id == kMax ? 1 : 0, n, error)) {
            if (spec.id == kMax)
                error = "--max wants at least 1 connection, not '" + v + "': a pool of none cannot lend";
            return false;
        }
        (spec.id == kMax ? o.maxConn : spec.id == kInit ? o.initConn : o.keepConn) = static_cast<unsigned int>(n);
        (spec.id == kMax ? g.max : spec.id == kInit ? g.init : g.keep) = true;
        return true;
    case kThreads: case kClient:
        g.threads = true;
        return countInto(arg, v, 1, o.threads, error);
    case kJobs: return countInto(arg, v, 1, o.jobs, error);
    case kTransactions:
        // Stored as a total for now; in pgbench's mode settle() turns it into a count for each
        // client.
        g.total = true;
        return countInto(arg, v, 1, o.transactions, error);
    case kTransactionsPerClient:
        g.perClient = true;
        return countInto(arg, v, 1, o.transactionsPerClient, error);
    case kTime: // pgbench's: whole seconds
        g.time = true;
        // Goes through n because the field is a double shared with --duration, which accepts
        // fractions where this option does not.
        if (!toCount(arg, v, 1, n, error))
            return false;
        o.durationSeconds = static_cast<double>(n);
        return true;
    case kDuration:
        g.duration = true;
        if (!toDouble(v, o.durationSeconds) || o.durationSeconds <= 0)
            return error = "--duration wants a number of seconds above 0, not '" + v + "'", false;
        return true;
    case kDbTimeout: return countInto(arg, v, 0, o.dbTimeout, error);
    case kTraceLevel: return countInto(arg, v, 1, o.traceLevel, error);
    // Writes the same field as --trace-level, so the later of the two on the command line holds.
    case kDebug: o.traceLevel = 2; return true;
    case kBorrowTimeout:
        // -1 stands for no limit. A typed negative number is refused below, so 'none' is the only
        // way to get it, while 0 is a valid time-out.
        if (v == "none")
            o.borrowTimeoutSeconds = -1;
        else if (!toDouble(v, o.borrowTimeoutSeconds) || o.borrowTimeoutSeconds < 0)
            return error = "--borrow-timeout wants seconds (0 or more) or 'none', not '" + v + "'", false;
        return true;
    case kScale: return countInto(arg, v, 1, o.scale, error);
    case kDefine: {
        // Splits at the first '=', so the value may contain more of them: "x=a=b" defines x as
        // "a=b" and "x=" defines it as empty. "=5" has no name and is refused.
        std::size_t at = v.find('=');
        if (at == std::string::npos || at == 0)
            return error = "invalid variable definition: \"" + v + "\" (" + arg + " wants NAME=VALUE)", false;
        o.defines.emplace_back(v.substr(0, at), v.substr(at + 1));
        return true;
    }
    case kRate: case kLatencyLimit: {
        // Both options share one check; the reference picks the field that receives the number. A
        // rate or limit of 0 cannot be given.
        double& field = spec.id == kRate ? o.rate : o.latencyLimitMs;
        if (!toDouble(v, field) || field <= 0)
            return error = arg + (spec.id == kRate ? " wants transactions a second" : " wants milliseconds") +
                           " above 0, not '" + v + "'",
                   false;
        return true;
    }
    case kRandomSeed:
        if (v == "time" || v == "rand")
            return true; // a fresh seed, drawn at start
        {
            char* end = nullptr;
            errno = 0;
            unsigned long long s = std::strtoull(v.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the number round to a huge one, so the sign
            // is tested separately. The test for an empty text is needed too, because end then
            // points at the terminating 0 as it does after a complete number.
            if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0')
                return error = "unrecognized random seed option \"" + v +
                               "\": expecting an unsigned integer, \"time\" or \"rand\"",
                       false;
            o.seed = s;
            o.seedGiven = true;
        }
        return true;
    case kProgress:
        if (v.empty()) { // --progress alone: the tool's line a second
            o.progress = 1;
            return true;
        }
        if (!toCount(arg, v, 1, n, error))
            return false;
        o.progressSeconds = static_cast<double>(n);
        o.progress = 1;
        // Set by hand because the row of --progress does not carry the pgbench flag: with a number
        // it means the same as -P, without one it is the tool's own progress line and leaves the
        // mode alone.
        o.pgbenchMode = true;
        return true;
    case kNoProgress: o.progress = 0; return true;
    case kPerStatement: o.perStatement = true; return true;
    case kInitialize: o.initTables = true; return true;
    case kHelp: o.help = true; return true;
    case kAffinity:
        if (v != "on" && v != "off")
            return error = "--affinity is on or off, not '" + v + "'", false;
        o.affinity = v == "on" ? 1 : 0;
        return true;
    case kBuiltin:
        // Tested before the name is split and matched, since "list" is no script.
        // parseBenchOptions() then returns without calling settle().
        if (v == "list") {
            o.listScripts = true;
            return true;
        }
        if (!splitWeight(v, name, weight, error))
            return false;
        {
            std::string builtin;
            if (!builtinByPrefix(name, builtin, error))
                return false;
            // Stores the full name and not the prefix typed, so later code can compare it with the
            // built-in names directly. Each -b adds an entry to the mix.
            o.scripts.push_back({builtin, weight});
        }
        return true;
    case kFile:
        if (!splitWeight(v, name, weight, error))
            return false;
        // Uses the same "file:" spelling as --workload. An empty path leaves just "file:", which
        // settle() refuses.
        o.scripts.push_back({"file:" + name, weight});
        return true;
    // Adds to the mix instead of replacing it: -S with -N gives two scripts of equal weight.
    case kSelectOnly: o.scripts.push_back({"select-only", 1}); return true;
    case kSkipSomeUpdates: o.scripts.push_back({"simple-update", 1}); return true;
    case kProtocol:
        if (v != "simple" && v != "extended" && v != "prepared")
            return error = "invalid query mode (-M): \"" + v + "\" (simple, extended or prepared)", false;
        o.queryMode = v;
        return true;
    case kNoVacuum: o.noVacuum = true; return true;
    case kVacuumAll: o.vacuumAll = true; return true;
    case kVersion: o.version = true; return true;
    case kLog: o.logTransactions = true; return true;
    case kAggregate:
        g.aggregate = true;
        return countInto(arg, v, 1, o.aggregateSeconds, error);
    case kSampling:
        // The rate is a share, so 1 is allowed and logs every transaction, while 0 is refused.
        // Whether the log is on at all is checked in settle(), as -l may come later.
        if (!toDouble(v, o.samplingRate) || o.samplingRate <= 0 || o.samplingRate > 1)
            return error = "invalid sampling rate: \"" + v + "\" (above 0, at most 1)", false;
        g.sampling = true;
        return true;
    case kLogPrefix: o.logPrefix = v; g.logPrefix = true; return true;
    // 0 is accepted and means no limit; settle() then demands something else that ends the
    // retries.
    case kMaxTries: return countInto(arg, v, 0, o.maxTries, error);
    case kFailuresDetailed: o.failuresDetailed = true; return true;
    case kVerboseErrors: o.verboseErrors = true; return true;
    case kProgressTimestamp: o.progressTimestamp = true; return true;
    case kInitSteps:
        // The first test finds a character that is neither a step nor a blank, the second a text
        // of blanks alone or none at all. "dt gv" passes, "dx" and " " fail. Order and repetition
        // are not checked.
        if (v.find_first_not_of("dtgGvpf ") != std::string::npos || v.find_first_not_of(' ') == std::string::npos)
            return error = "unrecognized initialization step in \"" + v +
                           "\": the steps are d (drop), t (create), g or G (generate), v (vacuum), "
                           "p (primary keys), f (foreign keys)",
                   false;
        o.initSteps = v;
        ++g.initSteps;
        return true;
    case kFillFactor:
        if (!toCount(arg, v, 10, n, error) || n > 100)
            return error = "-F/--fillfactor must be in range 10..100", false;
        o.fillFactor = static_cast<int>(n);
        return true;
    case kForeignKeys: g.initSteps += 100; return true;
    case kUnlogged: o.unloggedTables = true; return true;
    case kQuiet: g.quiet = true; return true;
    case kShowScript: o.showScript = v; return true;
    case kUnsupported: return error = refusal(arg), false;
    }
    return true;
}

// The defaults that follow what the command line gave, and the combinations
// that cannot run.
bool settle(BenchOptions& o, Given& g, std::string& error)
{
    // Must come before the block for pgbench's mode below, because a plain database name is enough
    // to switch that mode on.
    if (!g.positional.empty()) {
        if (g.database)
            return error = "the database is given twice: --database and '" + g.positional + "'", false;
        o.database = g.positional;
        o.pgbenchMode = true;
    }
    if (!g.host.empty() || !g.port.empty()) {
        if (g.server)
            return error = "--server and -h/-p name the server twice", false;
        // Without -h libpq's default host (PGHOST) stays: the port alone goes as a setting.
        if (!g.host.empty())
            o.server = g.host + (g.port.empty() ? "" : ":" + g.port);
        else {
            // A port without a host cannot form HOST:PORT, so it becomes a setting in front of the
            // user's own: -p 5433 with --extra sslmode=require gives "port=5433 sslmode=require".
            // With -h db as well, the server becomes "db:5433" and extra is left as it is.
            o.extra = "port=" + g.port + (o.extra.empty() ? "" : " " + o.extra);
            o.extraGiven = true;
        }
    }
    if (o.initTables) {
        // The 'f' is added before the vacuum step is taken out below, so the two options combine:
        // --foreign-keys alone makes "dtgvpf", and with -n that becomes "dtgpf". An 'f' already
        // named in -I is not added a second time.
        if (g.initSteps >= 100 && o.initSteps.find('f') == std::string::npos)
            o.initSteps = (o.initSteps.empty() ? std::string("dtgvp") : o.initSteps) + "f";
        if (o.noVacuum && !o.initSteps.empty()) {
            std::string steps;
            for (char c : o.initSteps)
                if (c != 'v')
                    steps += c;
            o.initSteps = steps;
        } else if (o.noVacuum) {
            // No steps were named, so this is the default "dtgvp" without its 'v'.
            o.initSteps = "dtgp";
        }
    } else if (g.quiet || g.initSteps > 0 || o.fillFactor != 100 || o.unloggedTables) {
        // Without -i there are no tables to make, so options that only shape them are refused
        // instead of being ignored without a word.
        return error = "some of the specified options cannot be used in benchmarking mode (-I, -F, -q, "
                       "--foreign-keys, --unlogged-tables go with -i)",
               false;
    }
    if (g.time && (g.perClient || g.total))
        return error = "specify either a number of transactions (-t) or a duration (-T), not both", false;
    if (g.perClient && g.total)
        return error = "-t and --transactions count the same transactions: give one", false;
    if (!o.scripts.empty() && g.workload)
        return error = "the scripts are given twice: --workload and -b/-f/-S/-N", false;
    // With a transaction count alone, one transaction that keeps failing on a serialization
    // failure or a deadlock could be retried for ever; a duration or a latency limit puts an end
    // to it.
    if (o.maxTries == 0 && !g.time && !g.duration && o.latencyLimitMs <= 0)
        return error = "an unlimited number of transaction tries can only be used with --latency-limit or a "
                       "duration (-T)",
               false;
    // When several of these options were given without -l, the message names one: sampling first,
    // then aggregation, then the prefix.
    if (!o.logTransactions && (g.aggregate || g.sampling || g.logPrefix))
        return error = std::string(g.sampling ? "log sampling (--sampling-rate)"
                                   : g.aggregate ? "log aggregation (--aggregate-interval)"
                                                 : "log file prefix (--log-prefix)") +
                       " is allowed only when logging transactions (-l)",
               false;
    if (g.aggregate && g.sampling)
        return error = "log sampling (--sampling-rate) and aggregation (--aggregate-interval) cannot be used at "
                       "the same time",
               false;
    // Only --progress or -P with a number sets progressSeconds, so --progress alone is refused
    // together with the time stamps.
    if (o.progressTimestamp && o.progressSeconds <= 0)
        return error = "--progress-timestamp is allowed only under --progress N (-P)", false;

    // Everything that can switch the mode on has been seen by now: the options in apply() and the
    // database name above. The block fills in only what the command line left open, and its order
    // matters, since the pool's size follows the number of clients and the connections kept follow
    // the pool's size.
    if (o.pgbenchMode) {
        if (!g.type)
            o.type = "postgres";
        if (!g.threads)
            o.threads = 1;
        // Moves the count over and clears the total, so that only one limit is in force:
        // --transactions 100 with -c 4 runs 100 for each client, 400 in all.
        if (g.total) { // pgbench's --transactions: for each client
            o.transactionsPerClient = o.transactions;
            o.transactions = 0;
        }
        // The default of 10 applies only when nothing else ends the run, neither a time nor a
        // count.
        if (!g.time && !g.duration && o.transactionsPerClient == 0)
            o.transactionsPerClient = 10;
        if (o.scripts.empty() && !g.workload)
            o.scripts.push_back({"tpcb-like", 1});
        // pgbench writes progress lines only when -P asks for them.
        if (o.progress < 0)
            o.progress = 0;
        // By now progress has lost any negative value, which stands for no choice made. The
        // database name is filled in only for PostgreSQL; with another type an empty name stays
        // empty.
        if (o.database.empty() && GetDBType(o.type) == SA_Client_PostgreSQL)
            o.database = envOr("PGDATABASE", envOr("PGUSER", loginName()));
        // -c 8 alone gives a maximum of 8, 1 connection at set-up and 8 kept. With --max 3 added,
        // the clients stay at 8 and the connections kept follow the maximum down to 3.
        if (!g.max)
            o.maxConn = static_cast<unsigned int>(o.threads);
        // Each client connects on its own thread: the set-up opens only what it needs itself.
        if (!g.init)
            o.initConn = 1;
        if (!g.keep)
            o.keepConn = o.maxConn;
    }
    // Checked only for a run limited by time, as one limited by a count has no length known
    // beforehand. The message shows the duration without its fraction.
    if (g.aggregate && (g.time || g.duration) && o.aggregateSeconds > o.durationSeconds)
        return error = "number of seconds for aggregation (" + std::to_string(o.aggregateSeconds) +
                       ") must not be higher than test duration (" +
                       std::to_string(static_cast<long>(o.durationSeconds)) + ")",
               false;
    // Weights of 0 are fine beside others: 0 and 1 add up to 1 and pass, a single 0 does not.
    // Having no scripts at all is no error here, because --workload is dealt with further down.
    long totalWeight = 0;
    for (const ScriptChoice& s : o.scripts)
        totalWeight += s.weight;
    if (!o.scripts.empty() && totalWeight == 0)
        return error = "total script weight must not be zero", false;
    // What the user did not give follows what they did: never above the maximum.
    if (!g.init && o.initConn > o.maxConn)
        o.initConn = o.maxConn;
    // Only defaults are lowered to fit; a number the user typed is left alone and refused by the
    // next check. So --max 1 works by itself, while --max 1 --keep 2 fails.
    if (!g.keep && o.keepConn > o.maxConn)
        o.keepConn = o.maxConn;
    if (o.initConn > o.maxConn || o.keepConn > o.maxConn)
        return error = "--init (" + std::to_string(o.initConn) + ") and --keep (" + std::to_string(o.keepConn) +
                       ") may not exceed --max (" + std::to_string(o.maxConn) + ")",
               false;
    // GetDBType() decides which names are known, so the list in the message has to be kept in step
    // with it by hand.
    if (GetDBType(o.type) == SA_Client_NotSpecified)
        return error = "unknown --type '" + o.type + "': the types are sqlite, postgres, sqlserver, sybase, sybase15, "
                       "db2, oracle",
               false;
    // Reached with no scripts only outside pgbench's mode or when --workload was given. The script
    // workloads move into the list, while builtin, select1 and txn-select1 leave it empty and stay
    // in workload.
    if (o.scripts.empty()) {
        const std::string& w = o.workload;
        // compare() looks at no more than the first five characters and copes with a shorter text,
        // so the size tells a bare "file:" from one with a path.
        if (w.compare(0, 5, "file:") == 0 && w.size() == 5)
            return error = "--workload file: needs a path", false;
        if (w == "tpcb-like" || w == "simple-update" || w == "select-only" || w.compare(0, 5, "file:") == 0)
            o.scripts.push_back({w, 1}); // every script runs as a mix, of one here
        else if (w != "builtin" && w != "select1" && w != "txn-select1")
            return error = "--workload is builtin, select1, txn-select1, tpcb-like, simple-update, select-only or "
                           "file:PATH, not '" + w + "'",
                   false;
    }
    // Catches an -f whose path is empty once the weight is split off, such as "-f @2".
    for (const ScriptChoice& s : o.scripts)
        if (s.spec == "file:")
            return error = "-f needs a file name", false;
    return true;
}

} // namespace

bool parseBenchOptions(int argc, char** argv, BenchOptions& o, std::string& error)
{
    // Lives for this one call: apply() fills it in and settle() reads it.
    Given given;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is too short to be an option and counts as the database name, as does any
        // word after "--", even one that starts with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (!given.positional.empty()) {
                error = "too many command-line arguments (first is \"" + arg + "\")";
                return false;
            }
            given.positional = arg;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg.compare(0, 2, "--") == 0) {
            std::size_t eq = arg.find('=');
            // The name ends at the first '='. In "--scale=5" that sign is at 7, so 7 - 2 = 5
            // characters from position 2 give "scale"; in "--define=x=1" the value is everything
            // after the first sign, "x=1".
            std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* spec = findLong(name);
            if (spec == nullptr) {
                error = "unknown option '--" + name + "' (see --help)";
                return false;
            }
            std::string value;
            // The option's name without its value, so that messages read the same for "--max=0"
            // and "--max 0".
            const std::string shown = "--" + name;
            if (eq != std::string::npos) {
                if (spec->value == Value::None) {
                    error = shown + " takes no value";
                    return false;
                }
                value = arg.substr(eq + 1);
            } else if (spec->value == Value::Required) {
                if (i + 1 >= argc) {
                    error = shown + " needs a value";
                    return false;
                }
                // The next word is taken whatever it looks like, even with a leading dash, and the
                // increment keeps the loop from reading it again as an option.
                value = argv[++i];
            } else if (spec->value == Value::Optional) {
                // The following word is taken only if it is a whole number, so "--init 4" sets 4
                // connections, while in "--init mydb" the value stays empty and mydb is read next
                // as the database name.
                long n = 0;
                if (i + 1 < argc && toLong(argv[i + 1], n))
                    value = argv[++i];
            }
            if (!apply(*spec, shown, value, o, given, error))
                return false;
            continue;
        }
        // Short options, as getopt reads them: flags may share one word, and a
        // value follows in the same word or in the next.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            // In "-nrc8" the flags n and r are applied one after the other, then c takes the rest
            // of the word, "8". An '=' is not skipped here: "-c=8" hands "=8" to apply(), which
            // refuses it as a number.
            const OptionSpec* spec = findShort(arg[k]);
            const std::string shown = std::string("-") + arg[k];
            if (spec == nullptr) {
                error = "unknown option '" + shown + "' (see --help)";
                return false;
            }
            std::string value;
            if (spec->value != Value::None) {
                if (k + 1 < arg.size()) {
                    value = arg.substr(k + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    error = shown + " needs a value";
                    return false;
                }
                // The rest of the word was the value or there was none, so this ends the loop over
                // the letters once the option has been applied.
                k = arg.size();
            }
            if (!apply(*spec, shown, value, o, given, error))
                return false;
        }
    }
    // These requests only print something, so combinations that could not run do not matter and
    // the defaults stay unset. An unknown option or a bad value has already failed above, even
    // beside --help.
    if (o.help || o.version || o.listScripts || !o.showScript.empty())
        return true;
    return settle(o, given, error);
}
