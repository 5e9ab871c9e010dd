/*
 * Builds pgbench's four tables, readies them for a run and checks the balances afterwards. Every
 * statement goes through the connection of the caller's TarnTransaction; generate alone opens and
 * commits a transaction, while the other steps run with whatever state the connection has. A check
 * takes pgbenchSums once before the run and once after it, and compareBalances then works on those
 * two snapshots without touching the database. Database failures leave as SAException, except in
 * preparePgbenchRun, which prints them and goes on.
 */
#include "PgbenchTables.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// pgbench's rows per scale unit.
const long kBranches = 1, kTellers = 10, kAccounts = 100000;
// From this scale on, aid no longer fits an int (pgbench's threshold).
const long kBigintScale = 20000;

SAConnection* connectionOf(TarnTransaction& trans) { return trans.getConnPtr()->ptr(); }

// Uses a fresh command for each statement and reads no result, so it suits only statements whose
// rows nobody needs.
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

// Reads the field as text, so it does not matter whether PostgreSQL sends a bigint or a numeric,
// as sum() does depending on its input. SQL null becomes 0, which is what sum() over an empty
// table needs.
long long number(SACommand& c, int field)
{
    SAString text = c.Field(field).asString();
    return c.Field(field).isNull() ? 0 : std::atoll(text.GetString());
}

// Fills the tables as pgbench's generate step does, in one transaction.
void generate(TarnTransaction& trans, long scale, std::FILE* progress)
{
    Clock::time_point step = Clock::now();
    checked(trans.begin(""), "begin");
    // All four go in one statement because PostgreSQL refuses to truncate a table that a foreign
    // key of a table left out of the statement refers to.
    exec(trans, "truncate table pgbench_accounts, pgbench_branches, pgbench_history, pgbench_tellers");
    {
        // Branches come before tellers and accounts, so the rows that those refer to exist if the
        // foreign keys are already in place.
        SACommand branches(connectionOf(trans),
                           "insert into pgbench_branches(bid,bbalance) select bid, 0 from generate_series(1, ?) as bid");
        branches << kBranches * scale;
        branches.Execute();
        // The integer division gives each branch ten tellers: tid 1 to 10 yield bid 1, tid 11
        // yields (11 - 1) / 10 + 1 = 2.
        SACommand tellers(connectionOf(trans), "insert into pgbench_tellers(tid,bid,tbalance) select tid, (tid - 1) / ? "
                                               "+ 1, 0 from generate_series(1, ?) as tid");
        tellers << kTellers << kTellers * scale;
        tellers.Execute();
    }
    // The accounts a scale unit at a time, so that a progress line can tell how far.
    const long long total = static_cast<long long>(kAccounts) * scale;
    // One command serves all units, with only its parameters changing. The casts select the bigint
    // form of generate_series, so aid may pass the int range.
    SACommand accounts(connectionOf(trans),
                       "insert into pgbench_accounts(aid,bid,abalance,filler) select aid, (aid - 1) / ? + 1, 0, '' "
                       "from generate_series(?::bigint, ?::bigint) as aid");
    Clock::time_point lastLine = Clock::now();
    for (long unit = 0; unit < scale; ++unit) {
        // Unit 0 covers aid 1 to 100000, unit 1 covers 100001 to 200000. The cast comes before the
        // multiplication so that the product is computed as long long.
        long long first = static_cast<long long>(unit) * kAccounts + 1;
        accounts.Param(1).setAsLong(kAccounts);
        accounts.Param(2).setAsLong(static_cast<long>(first));
        accounts.Param(3).setAsLong(static_cast<long>(first + kAccounts - 1));
        accounts.Execute();
        long long done = first + kAccounts - 1;
        // The first and last units get a line whatever the time; those between are held to one per
        // half second.
        if (secondsSince(lastLine) >= 0.5 || done == total || unit == 0) {
            double elapsed = secondsSince(step);
            // Assumes the rest goes at the average speed so far: 300000 of 1000000 tuples in 3 s
            // leaves 3 * 700000 / 300000 = 7 s. done is at least 100000 here, so the division is
            // sound.
            double remaining = elapsed * static_cast<double>(total - done) / static_cast<double>(done);
            std::fprintf(progress, "%lld of %lld tuples (%d%%) done (elapsed %.2f s, remaining %.2f s)\n", done, total,
                         static_cast<int>(done * 100 / total), elapsed, remaining);
            std::fflush(progress);
            lastLine = Clock::now();
        }
    }
    checked(trans.commit(""), "commit");
}

} // namespace

// Runs one step per letter, in the order given, and a repeated letter runs its step again. The
// first failing statement throws, which leaves the earlier steps' work in place and skips the
// closing summary.
void initPgbenchTables(TarnTransaction& trans, const PgbenchInit& init, std::FILE* progress)
{
    const long scale = init.scale;
    // The largest aid below the threshold is 19999 * 100000 = 1999900000, which an int still
    // holds.
    const std::string aid = scale >= kBigintScale ? "bigint" : "int";
    const std::string table = init.unlogged ? "create unlogged table " : "create table ";
    // A fill factor of 90 leaves a tenth of each page free when rows are inserted, room for
    // updated row versions. History gets no such clause, as its rows are only added.
    const std::string with = " with (fillfactor=" + std::to_string(init.fillFactor) + ")";
    Clock::time_point start = Clock::now();
    std::string done;

    for (char stepName : init.steps) {
        Clock::time_point step = Clock::now();
        const char* what = nullptr;
        switch (stepName) {
        case 'd':
            what = "drop tables";
            std::fprintf(progress, "dropping old tables...\n");
            // A single statement lets tables that refer to each other go together, and "if exists"
            // lets a first set-up pass.
            exec(trans, "drop table if exists pgbench_accounts, pgbench_branches, pgbench_history, pgbench_tellers");
            break;
        case 't':
            what = "create tables";
            std::fprintf(progress, "creating tables...\n");
            // pgbench's own definitions, word for word.
            exec(trans, table + "pgbench_history(tid int,bid int,aid    " + aid +
                            ",delta int,mtime timestamp,filler char(22))");
            exec(trans, table + "pgbench_tellers(tid int not null,bid int,tbalance int,filler char(84))" + with);
            exec(trans, table + "pgbench_accounts(aid    " + aid + " not null,bid int,abalance int,filler char(84))" +
                            with);
            exec(trans, table + "pgbench_branches(bid int not null,bbalance int,filler char(88))" + with);
            break;
        case 'g':
        case 'G':
            what = "server-side generate";
            std::fprintf(progress, "generating data (server-side)...\n");
            generate(trans, scale, progress);
            break;
        case 'v':
            what = "vacuum";
            std::fprintf(progress, "vacuuming...\n");
            // PostgreSQL refuses vacuum inside a transaction block, so no transaction may be open
            // on the connection at this step.
            for (const char* t : {"pgbench_branches", "pgbench_tellers", "pgbench_accounts", "pgbench_history"})
                exec(trans, std::string("vacuum analyze ") + t);
            break;
        case 'p':
            what = "primary keys";
            std::fprintf(progress, "creating primary keys...\n");
            // Adding the keys after the rows, as the default step order does, builds each index
            // once instead of maintaining it row by row.
            exec(trans, "alter table pgbench_branches add primary key (bid)");
            exec(trans, "alter table pgbench_tellers add primary key (tid)");
            exec(trans, "alter table pgbench_accounts add primary key (aid)");
            break;
        case 'f':
            what = "foreign keys";
            std::fprintf(progress, "creating foreign keys...\n");
            // "references" without a column means the other table's primary key, so 'p' has to
            // come before 'f'.
            exec(trans, "alter table pgbench_tellers add constraint pgbench_tellers_bid_fkey foreign key (bid) "
                        "references pgbench_branches");
            exec(trans, "alter table pgbench_accounts add constraint pgbench_accounts_bid_fkey foreign key (bid) "
                        "references pgbench_branches");
            exec(trans, "alter table pgbench_history add constraint pgbench_history_bid_fkey foreign key (bid) "
                        "references pgbench_branches");
            exec(trans, "alter table pgbench_history add constraint pgbench_history_tid_fkey foreign key (tid) "
                        "references pgbench_tellers");
            exec(trans, "alter table pgbench_history add constraint pgbench_history_aid_fkey foreign key (aid) "
                        "references pgbench_accounts");
            break;
        // continue also skips the timing below, where what would still be null.
        default: continue; // spaces
        }
        char part[64];
        // Builds a list such as "drop tables 0.01 s, create tables 0.02 s" for the last line.
        std::snprintf(part, sizeof part, "%s%s %.2f s", done.empty() ? "" : ", ", what, secondsSince(step));
        done += part;
    }
    std::fprintf(progress, "done in %.2f s (%s).\n", secondsSince(start), done.c_str());
    std::fflush(progress);
}

void preparePgbenchRun(TarnTransaction& trans, bool vacuumAll, std::FILE* out)
{
    // The line stays open until "end." completes it, which is why an error message below starts
    // with a line break.
    std::fprintf(out, "starting vacuum...");
    std::fflush(out);
    std::vector<std::string> steps = {"vacuum pgbench_branches", "vacuum pgbench_tellers", "truncate pgbench_history"};
    if (vacuumAll) {
        // Both go in ahead of the truncate, giving branches, tellers, accounts, history, truncate.
        // begin() is asked for again because the first insert may invalidate iterators.
        steps.insert(steps.begin() + 2, "vacuum analyze pgbench_accounts");
        steps.insert(steps.begin() + 3, "vacuum analyze pgbench_history");
    }
    for (const std::string& sql : steps) {
        // The try sits inside the loop so that one missing table does not keep the other
        // statements from running.
        try {
            exec(trans, sql);
        } catch (SAException& e) {
            std::fprintf(out, "\ntarndb-bench: %s: %s (ignoring this error and continuing anyway)\n", sql.c_str(),
                         e.ErrText().GetString());
        }
    }
    std::fprintf(out, "end.\n");
    std::fflush(out);
}

// Accounts going from 500 to 620 while the history delta goes from 0 to 120 is a change of 120 on
// both sides, hence no difference. Whatever out held before is replaced.
void compareBalances(const BalanceSums& b, const BalanceSums& a, bool tellersFollowAccounts, BalanceCheck& out)
{
    out.before = b;
    out.after = a;
    out.differences.clear();
    auto differ = [&](const char* what, long long x, const char* other, long long y) {
        if (x != y)
            out.differences.push_back(std::string(what) + " " + std::to_string(x) + " but " + other + " " +
                                      std::to_string(y));
    };
    // Changes only: what came before the run (a history that pgbench truncated,
    // the balances of a pgbench -N run) is none of this run's business.
    differ("the run's change of sum(abalance)", a.accounts - b.accounts, "the delta of its history rows",
           a.history - b.history);
    differ("the run's change of sum(tbalance)", a.tellers - b.tellers, "of sum(bbalance)", a.branches - b.branches);
    if (tellersFollowAccounts)
        differ("the run's change of sum(tbalance)", a.tellers - b.tellers, "of sum(abalance)",
               a.accounts - b.accounts);
    // Tellers 40 and branches 10 before, 45 and 15 after: both changed by 5, so this adds a remark
    // and the result is still "match".
    if (out.differences.empty() && b.tellers != b.branches)
        out.differences.push_back("(sum(tbalance) and sum(bbalance) already disagreed before the run; the run's "
                                  "changes agree)");
    // The opening parenthesis is what tells the remark from a real difference. Looking at the last
    // entry is enough, as the remark is added only to an empty list. The text of a difference must
    // therefore not begin with one.
    out.result = out.differences.empty() || out.differences.back()[0] == '(' ? "match" : "differs";
}

long long pgbenchScale(TarnTransaction& trans)
{
    SACommand c(connectionOf(trans), "select count(*) from pgbench_branches");
    c.Execute();
    return c.FetchNext() ? number(c, 1) : 0;
}

BalanceSums pgbenchSums(TarnTransaction& trans)
{
    // One statement sees one snapshot, so the five figures belong together even if other sessions
    // commit meanwhile. The field numbers below follow the order of the subselects.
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
