/*
 * Builds pgbench's tables with plain SQL and reads back their row count and balance sums. Set-up
 * runs in a fixed order: drop, create, fill, vacuum, add primary keys, with the seconds of each
 * stage kept for the closing line. Everything goes over the connection of the caller's transaction
 * object, but only the fill sits between its begin and commit. The two readers run one query each
 * and take their figures from its single row.
 */
#include "PgbenchTables.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// pgbench's rows per scale unit.
const long kBranches = 1, kTellers = 10, kAccounts = 100000;
// From this scale on, aid no longer fits an int (pgbench's threshold).
const long kBigintScale = 20000;

SAConnection* connectionOf(TarnTransaction& trans) { return trans.getConnPtr()->ptr(); }

// For statements without parameters. A database failure leaves as an SAException, so the set-up
// stops at the first statement that fails.
void exec(TarnTransaction& trans, const std::string& sql)
{
    SACommand c(connectionOf(trans), SAString(sql));
    c.Execute();
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// begin and commit report a failure as false; here it ends the set-up.
void checked(bool ok, const char* what)
{
    if (!ok)
        SAException::throwUserException(-1, "%s failed", what);
}

// Goes by way of text because PostgreSQL's sum and count do not all share one type: a sum of int
// is a bigint, a sum of bigint a numeric. A sum over no rows is null and counts as 0, as with a
// pgbench_history just made.
long long number(SACommand& c, int field)
{
    SAString text = c.Field(field).asString();
    return c.Field(field).isNull() ? 0 : std::atoll(text.GetString());
}

} // namespace

void initPgbenchTables(TarnTransaction& trans, long scale, std::FILE* progress)
{
    // Used for both tables that hold aid, so that history and accounts keep the same type.
    const std::string aid = scale >= kBigintScale ? "bigint" : "int";
    // step starts again before each stage; start stays put for the total.
    Clock::time_point start = Clock::now(), step = start;
    double times[5];

    std::fprintf(progress, "dropping old tables...\n");
    exec(trans, "drop table if exists pgbench_accounts, pgbench_branches, pgbench_history, pgbench_tellers");
    times[0] = secondsSince(step);

    step = Clock::now();
    std::fprintf(progress, "creating tables...\n");
    // pgbench's own definitions, word for word.
    exec(trans, "create table pgbench_history(tid int,bid int,aid    " + aid +
                    ",delta int,mtime timestamp,filler char(22))");
    exec(trans, "create table pgbench_tellers(tid int not null,bid int,tbalance int,filler char(84)) "
                "with (fillfactor=100)");
    exec(trans, "create table pgbench_accounts(aid    " + aid +
                    " not null,bid int,abalance int,filler char(84)) with (fillfactor=100)");
    exec(trans, "create table pgbench_branches(bid int not null,bbalance int,filler char(88)) "
                "with (fillfactor=100)");
    times[1] = secondsSince(step);

    step = Clock::now();
    std::fprintf(progress, "generating data (server-side)...\n");
    // The fill is one transaction: an exception before the commit below means that no part of the
    // rows is committed here.
    checked(trans.begin(""), "begin");
    exec(trans, "truncate table pgbench_accounts, pgbench_branches, pgbench_history, pgbench_tellers");
    {
        SACommand branches(connectionOf(trans),
                           "insert into pgbench_branches(bid,bbalance) select bid, 0 from generate_series(1, ?) as bid");
        // Scale 3 gives the branches 1, 2 and 3.
        branches << kBranches * scale;
        branches.Execute();
        SACommand tellers(connectionOf(trans), "insert into pgbench_tellers(tid,bid,tbalance) select tid, (tid - 1) / ? "
                                               "+ 1, 0 from generate_series(1, ?) as tid");
        // The first value is the divisor, the second the last tid. Whole-number division puts ten
        // tellers on a branch: tid 10 gives 9 / 10 + 1 = 1, tid 11 gives 10 / 10 + 1 = 2.
        tellers << kTellers << kTellers * scale;
        tellers.Execute();
    }
    // The accounts a scale unit at a time, so that a progress line can tell how far.
    const long long total = static_cast<long long>(kAccounts) * scale;
    // One command serves all units, with new parameters each time. The empty filler is padded by
    // char(84) to its full width, so the rows have their real size.
    SACommand accounts(connectionOf(trans),
                       "insert into pgbench_accounts(aid,bid,abalance,filler) select aid, (aid - 1) / ? + 1, 0, '' "
                       "from generate_series(?::bigint, ?::bigint) as aid");
    Clock::time_point lastLine = Clock::now();
    for (long unit = 0; unit < scale; ++unit) {
        // Both ends are included, so units must not overlap: unit 2 fills aid 200001 to 300000,
        // all of them with bid 3.
        long long first = static_cast<long long>(unit) * kAccounts + 1;
        accounts.Param(1).setAsLong(kAccounts);
        accounts.Param(2).setAsLong(static_cast<long>(first));
        accounts.Param(3).setAsLong(static_cast<long>(first + kAccounts - 1));
        accounts.Execute();
        long long done = first + kAccounts - 1;
        // A line for the first and the last unit, and between them only when half a second has
        // passed since the last line.
        if (secondsSince(lastLine) >= 0.5 || done == total || unit == 0) {
            double elapsed = secondsSince(step);
            // Takes the rate so far as steady: 300000 of 1200000 rows in 2 s leave 2 * 900000 /
            // 300000 = 6 s. done is at least one unit here, so the division is never by zero.
            double remaining = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
            std::fprintf(progress, "%lld of %lld tuples (%d%%) done (elapsed %.2f s, remaining %.2f s)\n", done, total,
                         static_cast<int>(done * 100 / total), elapsed, remaining);
            std::fflush(progress);
            lastLine = Clock::now();
        }
    }
    checked(trans.commit(""), "commit");
    times[2] = secondsSince(step);

    step = Clock::now();
    std::fprintf(progress, "vacuuming...\n");
    // PostgreSQL refuses vacuum inside a transaction block, so this has to come after the commit.
    for (const char* t : {"pgbench_branches", "pgbench_tellers", "pgbench_accounts", "pgbench_history"})
        exec(trans, std::string("vacuum analyze ") + t);
    times[3] = secondsSince(step);

    step = Clock::now();
    std::fprintf(progress, "creating primary keys...\n");
    // Adding the keys after the fill builds each index once over the finished rows instead of
    // growing it with every insert.
    exec(trans, "alter table pgbench_branches add primary key (bid)");
    exec(trans, "alter table pgbench_tellers add primary key (tid)");
    exec(trans, "alter table pgbench_accounts add primary key (aid)");
    times[4] = secondsSince(step);

    std::fprintf(progress,
                 "done in %.2f s (drop tables %.2f s, create tables %.2f s, server-side generate %.2f s, vacuum %.2f s, "
                 "primary keys %.2f s).\n",
                 secondsSince(start), times[0], times[1], times[2], times[3], times[4]);
    std::fflush(progress);
}

// Works because the set-up makes one branch per scale unit. An empty table gives 0; a missing one
// ends in an SAException.
long long pgbenchScale(TarnTransaction& trans)
{
    SACommand c(connectionOf(trans), "select count(*) from pgbench_branches");
    c.Execute();
    return c.FetchNext() ? number(c, 1) : 0;
}

BalanceSums pgbenchSums(TarnTransaction& trans)
{
    // One statement for all five figures, so that they come from one snapshot and no commit can
    // fall between two of them.
    SACommand c(connectionOf(trans),
                "select (select sum(abalance) from pgbench_accounts), (select sum(tbalance) from pgbench_tellers), "
                "(select sum(bbalance) from pgbench_branches), (select sum(delta) from pgbench_history), "
                "(select count(*) from pgbench_history)");
    c.Execute();
    BalanceSums s;
    if (c.FetchNext()) {
        s.accounts = number(c, 1);
        s.tellers = number(c, 2);
        s.branches = number(c, 3);
        s.history = number(c, 4);
        s.historyRows = number(c, 5);
    }
    return s;
}
