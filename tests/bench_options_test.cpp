// tarndb-bench's command line: what pgbench's options mean, the defaults that
// follow what was given, and the tool's own options beside them. Whether pgbench
// accepts the same lines is pgbench_options_compare_test.sh's part.

#include "BenchOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser on a list of arguments as if they came from main(). The list is taken by value,
// so adding the program name leaves the caller's table unchanged.
bool parse(std::vector<std::string> args, BenchOptions& o, std::string& error)
{
    // Must come before the pointers are collected: inserting moves the strings and would leave
    // argv pointing at old storage.
    args.insert(args.begin(), "tarndb-bench");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    // No null pointer closes argv, so the count passed here is what marks its end.
    return parseBenchOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += a + " ";
    return out;
}

// Flattens the chosen scripts into one comparable string, in the order they are held, such as
// "simple-update@3,simple-update@1". The same script chosen twice stays as two entries with their
// own weights.
std::string scripts(const BenchOptions& o)
{
    std::string out;
    for (const ScriptChoice& s : o.scripts)
        out += (out.empty() ? "" : ",") + s.spec + "@" + std::to_string(s.weight);
    return out;
}

TEST(BenchOptions, PgbenchsOptionsKeepPgbenchsMeaningAndTheDefaultsFollowThem)
{
    // total and perClient are separate because the same option fills either one: "--threads 3
    // --transactions 30" means 30 in total, while "--client=4 --transactions=7 db" means 7 for
    // each client.
    struct Case {
        std::vector<std::string> args;
        bool pgbench;
        const char* type;
        int clients;
        unsigned int max, init, keep;
        long total, perClient;
        const char* scripts;
        const char* database;
    };
    const std::vector<Case> cases = {
        // the tool's own defaults, untouched
        {{}, false, "sqlite", 4, 4, 2, 1, 0, 0, "", ""},
        {{"--max", "1"}, false, "sqlite", 4, 1, 1, 1, 0, 0, "", ""},
        {{"--max", "8", "--init", "8", "--keep", "3"}, false, "sqlite", 4, 8, 8, 3, 0, 0, "", ""},
        {{"--threads", "3", "--transactions", "30"}, false, "sqlite", 3, 4, 2, 1, 30, 0, "", ""},
        {{"--workload", "tpcb-like"}, false, "sqlite", 4, 4, 2, 1, 0, 0, "tpcb-like@1", ""},
        // pgbench's: one client, 10 transactions each, tpcb-like, a pool as large as the clients
        {{"bench"}, true, "postgres", 1, 1, 1, 1, 0, 10, "tpcb-like@1", "bench"},
        {{"-c", "16", "-T", "10", "db"}, true, "postgres", 16, 16, 1, 16, 0, 0, "tpcb-like@1", "db"},
        {{"-c16", "-t5", "-S", "db"}, true, "postgres", 16, 16, 1, 16, 0, 5, "select-only@1", "db"},
        {{"--client=4", "--transactions=7", "db"}, true, "postgres", 4, 4, 1, 4, 0, 7, "tpcb-like@1", "db"},
        {{"-c", "64", "--max", "16", "-T", "1", "db"}, true, "postgres", 64, 16, 1, 16, 0, 0, "tpcb-like@1", "db"},
        {{"-b", "simple@3", "-f", "a@b.sql@2", "-N", "-t", "1", "db"}, true, "postgres", 1, 1, 1, 1, 0, 1,
         "simple-update@3,file:a@b.sql@2,simple-update@1", "db"},
        {{"-c", "2", "-t", "1", "--type", "sqlite"}, true, "sqlite", 2, 2, 1, 2, 0, 1, "tpcb-like@1", ""},
    };
    for (const Case& c : cases) {
        // A new object per row, so that nothing set by one line passes for a default in the next.
        BenchOptions o;
        std::string error;
        const std::string shown = joined(c.args);
        // A refused line ends the whole test, as its options would mean nothing; the comparisons
        // below go on after a mismatch and show every field that differs.
        ASSERT_TRUE(parse(c.args, o, error)) << shown << error;
        EXPECT_EQ(o.pgbenchMode, c.pgbench) << shown;
        EXPECT_EQ(o.type, c.type) << shown;
        EXPECT_EQ(o.threads, c.clients) << shown;
        EXPECT_EQ(o.maxConn, c.max) << shown;
        EXPECT_EQ(o.initConn, c.init) << shown;
        EXPECT_EQ(o.keepConn, c.keep) << shown;
        EXPECT_EQ(o.transactions, c.total) << shown;
        EXPECT_EQ(o.transactionsPerClient, c.perClient) << shown;
        EXPECT_EQ(scripts(o), c.scripts) << shown;
        EXPECT_EQ(o.database, c.database) << shown;
    }
}

TEST(BenchOptions, ValuesTheirWayIn)
{
    BenchOptions o;
    std::string error;
    // The seed is 2^64 - 1, the largest unsigned 64-bit value, which a signed conversion could not
    // hold. The definition "a=b=c" holds a second equals sign to show where the name ends.
    ASSERT_TRUE(parse({"-h", "127.0.0.1", "-p", "6432", "-U", "app", "-M", "prepared", "-R", "200", "-L", "50",
                       "-P", "2", "--progress-timestamp", "--max-tries", "3", "--random-seed", "18446744073709551615",
                       "-D", "a=b=c", "-l", "--aggregate-interval", "5", "-j", "4", "-n", "--affinity", "off", "db"},
                      o, error))
        << error;
    // Host and port, given as two options, are joined into one server string.
    EXPECT_EQ(o.server, "127.0.0.1:6432");
    EXPECT_EQ(o.user, "app");
    EXPECT_EQ(o.queryMode, "prepared");
    EXPECT_EQ(o.rate, 200);
    EXPECT_EQ(o.latencyLimitMs, 50);
    EXPECT_EQ(o.progressSeconds, 2);
    EXPECT_TRUE(o.progressTimestamp);
    EXPECT_EQ(o.maxTries, 3);
    EXPECT_TRUE(o.seedGiven);
    EXPECT_EQ(o.seed, 18446744073709551615ULL);
    // Checked with ASSERT because the next line reads the first element.
    ASSERT_EQ(o.defines.size(), 1u);
    // Split at the first equals sign only; the rest belongs to the value.
    EXPECT_EQ(o.defines[0].second, "b=c");
    EXPECT_TRUE(o.logTransactions);
    EXPECT_EQ(o.aggregateSeconds, 5);
    EXPECT_EQ(o.jobs, 4);
    EXPECT_TRUE(o.noVacuum);
    EXPECT_EQ(o.affinity, 0);

    // The tool's own --progress and --init take a number only when one follows.
    BenchOptions t;
    // Here --progress is followed by --init, and --init by --scale, so neither takes a value:
    // progress is switched on with no interval, and --init asks for the tables to be made.
    ASSERT_TRUE(parse({"--progress", "--init", "--scale", "3"}, t, error)) << error;
    EXPECT_EQ(t.progress, 1);
    EXPECT_EQ(t.progressSeconds, 0);
    EXPECT_TRUE(t.initTables);
    EXPECT_EQ(t.scale, 3);
    EXPECT_FALSE(t.pgbenchMode);
    BenchOptions n;
    // The same two options with numbers: "--init 0" now sets the initial connection count to 0 and
    // does not ask for tables, so even a zero counts as a value.
    ASSERT_TRUE(parse({"--init", "0", "--progress", "1"}, n, error)) << error;
    EXPECT_FALSE(n.initTables);
    EXPECT_EQ(n.initConn, 0u);
    EXPECT_EQ(n.progressSeconds, 1);
    // Only -p: the port goes to libpq beside the host it takes from PGHOST.
    BenchOptions p;
    ASSERT_TRUE(parse({"-p", "5433", "db"}, p, error)) << error;
    // Without -h the server stays empty and the port travels in the extra options; with both
    // given, as above, it is part of the server string.
    EXPECT_EQ(p.server, "");
    EXPECT_EQ(p.extra, "port=5433");
    EXPECT_TRUE(p.extraGiven);
    EXPECT_EQ(p.progress, 0) << "pgbench writes no progress lines without -P, on a terminal too";
}

// Each line must fail and name its own cause, so a line refused for some other reason fails the
// test too.
TEST(BenchOptions, ALineThatCannotRunIsRefusedWithItsReason)
{
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // Some rows rest on defaults: "--max 2 --init 3" reports keep as 1 although only the other two
    // were given. Builtin names may be shortened to a prefix, so "s" fits two scripts and is
    // refused as ambiguous, while "x" fits none. An interval of 5 is refused beside "-T 1" because
    // it is longer than the run.
    const std::vector<Case> cases = {
        {{"--max", "0"}, "at least 1 connection"},
        {{"--max", "2", "--init", "3"}, "--init (3) and --keep (1) may not exceed --max (2)"},
        {{"--type", "postgresq"}, "unknown --type 'postgresq': the types are sqlite, postgres"},
        {{"-t", "5", "-T", "2"}, "either a number of transactions (-t) or a duration (-T)"},
        {{"-b", "s"}, "ambiguous builtin name: 2 builtin scripts found for prefix \"s\""},
        {{"-b", "x"}, "no builtin script found for name \"x\""},
        {{"-b", "tpcb-like@0"}, "total script weight must not be zero"},
        {{"-b", "tpcb-like@-1"}, "script weight out of range"},
        {{"-M", "fast"}, "invalid query mode (-M): \"fast\""},
        {{"-C"}, "-C is not supported"},
        {{"--partitions", "4", "-i"}, "--partitions is not supported"},
        {{"--max-tries", "0", "-t", "1"}, "unlimited number of transaction tries"},
        {{"--sampling-rate", "0.5"}, "log sampling (--sampling-rate) is allowed only when logging"},
        {{"-l", "--sampling-rate", "0.5", "--aggregate-interval", "1"}, "cannot be used at the same time"},
        {{"-l", "--aggregate-interval", "5", "-T", "1"}, "must not be higher than test duration (1)"},
        {{"--progress-timestamp"}, "allowed only under --progress N"},
        {{"-q"}, "cannot be used in benchmarking mode"},
        {{"-I", "dtx", "-i"}, "unrecognized initialization step"},
        {{"a", "b"}, "too many command-line arguments (first is \"b\")"},
        {{"--database", "a", "b"}, "the database is given twice"},
        {{"--server", "h:1", "-h", "h"}, "--server and -h/-p name the server twice"},
        {{"--workload", "select1", "-S"}, "the scripts are given twice"},
        {{"-D", "=1"}, "invalid variable definition: \"=1\""},
        {{"--random-seed", "-1"}, "unrecognized random seed option"},
        {{"--affinity", "maybe"}, "--affinity is on or off"},
        {{"--no-progress=1"}, "--no-progress takes no value"},
        {{"-x"}, "unknown option '-x'"},
    };
    for (const Case& c : cases) {
        BenchOptions o;
        std::string error;
        const std::string shown = joined(c.args);
        EXPECT_FALSE(parse(c.args, o, error)) << shown;
        // Only a part of the message is looked for, so the words around it may change without
        // breaking the row.
        EXPECT_NE(error.find(c.reason), std::string::npos) << shown << ": " << error;
    }
}

} // namespace
