#include "BenchOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts a decimal number that takes up the whole text, and leaves out alone when it refuses.
// "12x" fails because strtol stops at the x, and "abc" because it stops at the start.
bool toLong(const std::string& text, long& out)
{
    // An empty text would otherwise pass as 0, since the end of the conversion is also the end of
    // the string.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports a number out of range through errno but does not clear an older value, so it
    // is reset first.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

// The same checks as toLong, for numbers with a fraction: "0.5" and "2e3" pass, "5s" does not.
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

// Adds a lower bound and a ready message: --threads 0 gives "--threads wants a whole number of at
// least 1, not '0'". out may already hold a number that is too small when this returns false, so
// callers pass a scratch variable and copy it after success.
bool toCount(const std::string& name, const std::string& text, long minimum, long& out, std::string& error)
{
    if (!toLong(text, out) || out < minimum) {
        error = name + " wants a whole number of at least " + std::to_string(minimum) + ", not '" + text + "'";
        return false;
    }
    return true;
}

} // namespace

// A raw string, so line breaks print as laid out and the backslashes of \set and \sleep need no
// doubling. Defaults and option names are written out by hand here and have to be changed together
// with the parser.
std::string benchUsage()
{
    return R"(Usage: tarndb-bench [options]

Runs transactions on many threads through one tarndbmgr pool and reports
throughput, latency and what the pool did. With no options it needs nothing but
the build: an SQLite file in a fresh temporary folder, removed at the end.

Database (the password is never an option: it is read from the environment
variable TARNDB_PASSWORD by the login callback that the tool registers):
  --type TYPE            database type: sqlite (default), postgres, sqlserver,
                         sybase, db2, oracle
  --server SERVER        server of the data source, e.g. 127.0.0.1:5432 for
                         postgres, several as h1:p1,h2:p2 or in a
                         postgres://h1:p1,h2:p2/db URI; unused by sqlite
  --database NAME        database name, also the pool's name; for sqlite the
                         database file (default: bench.db in a temporary folder)
  --user USER            user name that the login callback hands to the pool
  --extra TEXT           backend settings for the data source (postgres: libpq
                         key=value pairs; sqlite: pragmas name=value;...;
                         default for sqlite: journal_mode=WAL)
  --db-timeout SECONDS   connect time-out (sqlite: busy time-out); 0 for the
                         backend's default (default 0)

Pool:
  --max N                maximum connections (default 4)
  --init N               connections opened at set-up (default 2); --init
                         without a number makes pgbench's tables instead
  --keep N               connections that maintenance keeps (default 1)
  --borrow-timeout SEC   longest wait for a free connection, in seconds
                         (fractions allowed); 'none' waits without limit
                         (default 5)

Load:
  --threads N            borrowing threads (default 4)
  --duration SECONDS     how long to run (default 3)
  --transactions N       stop after N transactions in all instead
  --workload KIND        builtin: insert, select and update in one transaction
                           on a table the tool creates (tarndb_bench)
                         select1: SELECT 1
                         txn-select1: BEGIN; SELECT 1; COMMIT through the
                           handle (begin, SELECT 1, commit)
                         tpcb-like, simple-update, select-only: pgbench's
                           built-in scripts, on pgbench's tables
                         file:PATH: a script in pgbench's syntax: SQL
                           statements ended by ';', \set NAME EXPR, \sleep N
                           [us|ms|s], :NAME as a bound parameter; without
                           BEGIN / END of its own, its statements run in one
                           transaction
                         (default builtin)
  --rate TPS             start transactions on a Poisson schedule of TPS a
                         second; latency counts from the scheduled start
  --latency-limit MS     count transactions slower than MS as late; with
                         --rate, skip those already late at their start
  --report-per-statement the average latency and failures of each command of
                         a script (also -r)

pgbench's workloads:
  --init                 make pgbench's tables (pgbench_accounts, _branches,
                         _tellers, _history) as pgbench -i does, then stop
                         (also --initialize, -i)
  --scale N              the scale of --init (default 1), and :scale of file
                         scripts; the built-in scripts read it from the tables
  --define NAME=VALUE    a variable for the script (also -D NAME=VALUE)
  --random-seed N        the seed of the scripts' random draws and of the
                         --rate schedule (default: a fresh one)

Output:
  --json FILE            also write the summary figures, the pool's statistics
                         and one sample a second to FILE as JSON
  --chart FILE.svg       draw the samples as an SVG chart: throughput and p99
                         latency over time, errors marked
  --metrics HOST:PORT    serve the pool's Prometheus metrics at /metrics during
                         the run; HOST is a numeric address or localhost
  --progress             one progress line a second (the default on a terminal)
  --no-progress          no progress lines
  --trace-level N        write the library's trace lines of level N and above
                         to standard error (2 routine, 5 failures; default 6,
                         none)
  --help                 this text

Exit status: 0 when every transaction committed, 1 when any failed or timed out
waiting for a connection, or when the rows found differ from the commits
acknowledged (workloads that insert rows), or when pgbench's balances disagree
after tpcb-like or simple-update, 2 for a command line, script or set-up that
cannot run.
)";
}

namespace {

// The options whose value is taken as text, as it stands.
std::string* textOption(BenchOptions& o, const std::string& arg)
{
    // Pairs an option with a pointer to its member, so a new text option needs just a row here
    // besides its field. The result points into o, and the caller writes the value through it.
    const struct {
        const char* name;
        std::string BenchOptions::*field;
    } kText[] = {
        {"--type", &BenchOptions::type},         {"--server", &BenchOptions::server},
        {"--database", &BenchOptions::database}, {"--user", &BenchOptions::user},
        {"--extra", &BenchOptions::extra},       {"--workload", &BenchOptions::workload},
        {"--json", &BenchOptions::jsonFile},     {"--chart", &BenchOptions::chartFile},
        {"--metrics", &BenchOptions::metricsAddress},
    };
    for (const auto& t : kText)
        if (arg == t.name)
            return &(o.*t.field);
    // Not an error yet: the caller goes on to its numeric options and reports an unknown name only
    // at the end of the chain.
    return nullptr;
}

} // namespace

bool parseBenchOptions(int argc, char** argv, BenchOptions& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        std::size_t eq = arg.find('=');
        // The first equals sign splits, so --extra=journal_mode=WAL keeps journal_mode=WAL as its
        // value. Arguments with a single dash are not split.
        bool inlineValue = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Fetches the value of the current option, either the part after the equals sign or the
        // following argument. In the second case it advances i, so the loop does not read that
        // argument again as an option; call it once per option.
        auto next = [&](std::string& out) {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        long n = 0;
        std::string v;
        // Looks ahead without moving i: "--init 5" falls through to the pool's count below, while
        // "--init --scale 10" sets initTables and leaves --scale for the next round. This test has
        // to come before the branch that handles --max, --init and --keep.
        if (arg == "--init" && !inlineValue && (i + 1 >= argc || !toLong(argv[i + 1], n))) {
            // Without a number: pgbench's -i, not the pool's connections at set-up.
            o.initTables = true;
        } else if (arg == "--initialize" || arg == "-i") {
            o.initTables = true;
        } else if (arg == "--report-per-statement" || arg == "-r") {
            o.perStatement = true;
        } else if (arg == "--scale") {
            if (!next(v) || !toCount(arg, v, 1, n, error))
                return false;
            o.scale = n;
        } else if (arg == "--define" || arg == "-D") {
            if (!next(v))
                return false;
            std::size_t at = v.find('=');
            // A name is required but an empty value is allowed: "x=" defines x as empty text.
            // Repeated definitions are kept in the order given.
            if (at == std::string::npos || at == 0) {
                error = arg + " wants NAME=VALUE, not '" + v + "'";
                return false;
            }
            o.defines.emplace_back(v.substr(0, at), v.substr(at + 1));
        } else if (arg == "--rate" || arg == "--latency-limit") {
            if (!next(v))
                return false;
            double& field = arg == "--rate" ? o.rate : o.latencyLimitMs;
            if (!toDouble(v, field) || field <= 0) {
                error = arg + (arg == "--rate" ? " wants transactions a second" : " wants milliseconds") +
                        " above 0, not '" + v + "'";
                return false;
            }
        } else if (arg == "--random-seed") {
            if (!next(v) || !toCount(arg, v, 0, n, error))
                return false;
            // The minimum of 0 means the cast cannot change the number. seedGiven tells an
            // explicit seed of 0 from no seed at all.
            o.seed = static_cast<std::uint64_t>(n);
            o.seedGiven = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--progress") {
            o.progress = 1;
        } else if (arg == "--no-progress") {
            o.progress = 0;
        } else if (std::string* text = textOption(o, arg)) {
            // The value goes directly into the field, with no check of its content; workload alone
            // is examined after the loop.
            if (!next(*text))
                return false;
            // Records that the user gave a value, even an empty one, which the text itself could
            // not show.
            if (arg == "--extra")
                o.extraGiven = true;
        } else if (arg == "--max" || arg == "--init" || arg == "--keep") {
            // --init gets here with a number after it or with an inline value. Zero is allowed for
            // all three, and the nested choice below selects the field to set.
            if (!next(v) || !toCount(arg, v, 0, n, error))
                return false;
            (arg == "--max" ? o.maxConn : arg == "--init" ? o.initConn : o.keepConn) = static_cast<unsigned int>(n);
        } else if (arg == "--threads") {
            if (!next(v) || !toCount(arg, v, 1, n, error))
                return false;
            o.threads = static_cast<int>(n);
        } else if (arg == "--transactions") {
            if (!next(v) || !toCount(arg, v, 1, n, error))
                return false;
            o.transactions = n;
        } else if (arg == "--db-timeout") {
            if (!next(v) || !toCount(arg, v, 0, n, error))
                return false;
            o.dbTimeout = static_cast<int>(n);
        } else if (arg == "--trace-level") {
            if (!next(v) || !toCount(arg, v, 1, n, error))
                return false;
            o.traceLevel = static_cast<int>(n);
        } else if (arg == "--duration") {
            if (!next(v))
                return false;
            // Fractions are allowed, so a run of 0.5 seconds can be asked for; zero and negative
            // numbers are refused.
            if (!toDouble(v, o.durationSeconds) || o.durationSeconds <= 0) {
                error = "--duration wants a number of seconds above 0, not '" + v + "'";
                return false;
            }
        } else if (arg == "--borrow-timeout") {
            if (!next(v))
                return false;
            // The word is tested before the conversion, which would refuse it. A typed negative
            // number is an error, so -1 can stand for waiting without limit.
            if (v == "none") {
                o.borrowTimeoutSeconds = -1;
            } else if (!toDouble(v, o.borrowTimeoutSeconds) || o.borrowTimeoutSeconds < 0) {
                error = "--borrow-timeout wants seconds (0 or more) or 'none', not '" + v + "'";
                return false;
            }
        } else {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
    }
    // Checked after the loop so that the order of the options does not matter: "--init 6 --max 8"
    // passes either way round. Values left at their defaults take part too, so lowering --max
    // alone can be refused.
    if (o.initConn > o.maxConn || o.keepConn > o.maxConn) {
        error = "--init and --keep may not exceed --max";
        return false;
    }
    // A new workload has to be added to this list and to the message below. The prefix comparison
    // copes with names shorter than five characters, which simply do not match.
    if (o.workload != "builtin" && o.workload != "select1" && o.workload != "txn-select1" &&
        o.workload != "tpcb-like" && o.workload != "simple-update" && o.workload != "select-only" &&
        o.workload.compare(0, 5, "file:") != 0) {
        error = "--workload is builtin, select1, txn-select1, tpcb-like, simple-update, select-only or file:PATH, "
                "not '" + o.workload + "'";
        return false;
    }
    // Five is the length of "file:" itself, so nothing follows the colon. Whether the file exists
    // is not examined here.
    if (o.workload.compare(0, 5, "file:") == 0 && o.workload.size() == 5) {
        error = "--workload file: needs a path";
        return false;
    }
    return true;
}
