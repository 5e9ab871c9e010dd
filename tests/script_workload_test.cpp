// tarndb-bench's script workload on a real PostgreSQL server, on real threads:
// serialization failures tried again with the same draws up to the tries
// allowed, failures counted by cause, and a client ended by an error in a value.

#include "PgTestEnv.h"
#include "PgbenchScript.h"
#include "TempDir.h"
#include "Workload.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>
#include <tarndbmgr/TraceClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace {

// Sets up a counter table and a log of draws under unique names and a fresh pool manager, then
// runs scripts through a workload from several threads. Tests compare the workload's own figures
// with what the tables say was really committed.
class ScriptWorkloadOnPg : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_PG();
        m_Counter = PgTestEnv::uniqueName("tarn_retry_n");
        m_Log = PgTestEnv::uniqueName("tarn_retry_log");
        PgTestEnv::exec("CREATE TABLE " + m_Counter + " (id int PRIMARY KEY, n int NOT NULL)");
        // Each committed unit of the conflicting script adds 1 to this row, so n ends up equal to
        // the number of commits.
        PgTestEnv::exec("INSERT INTO " + m_Counter + " VALUES (1, 0)");
        // unit comes from a sequence, so it rises with each insert. Rolled-back inserts may leave
        // gaps, which do no harm because only the order is used.
        PgTestEnv::exec("CREATE TABLE " + m_Log + " (client int NOT NULL, unit serial, draw bigint NOT NULL)");
        m_Created = true;
        setenv("DBPOOL_SHUTDOWN_WAIT", "0", 1);
        // The old manager goes first, so instance() hands the test one without pools from an
        // earlier test.
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
        // Failed commits are expected here: only errors go to the log.
        m_TraceLevel = Tarncommon::TraceClient::Instance()->minLevel();
        Tarncommon::TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_ERROR);
    }
    void TearDown() override
    {
        // The pools go before the tables: DROP TABLE needs an exclusive lock and would wait for a
        // pooled connection still in a transaction on them.
        TarnDBConnPoolMgr::destroy();
        // TearDown runs even when SetUp stopped early. The pointer only tells whether SetUp got
        // this far, and is not dereferenced after destroy().
        if (m_Mgr)
            Tarncommon::TraceClient::Instance()->setMinLevel(m_TraceLevel);
        if (m_Created) {
            PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Counter);
            PgTestEnv::exec("DROP TABLE IF EXISTS " + m_Log);
        }
    }

    // The script in a file of its own, as the workload reads it.
    BenchOptions optionsFor(const std::string& script)
    {
        // The name is fixed, so each call overwrites the script of the call before; build the
        // workload before asking for the next options.
        const std::string path = m_Dir.file("script.sql");
        // The temporary stream is closed at the end of this statement, so the script is on disk in
        // full before it is read.
        std::ofstream(path) << script;
        BenchOptions o;
        o.workload = "file:" + path;
        // A fixed seed lets a test work out the expected draws by itself.
        o.seed = 4242;
        o.transactions = 1000; // no run end for the retries to respect
        return o;
    }

    // Each of threads runs units units of w on a handle of its own; how many committed.
    long runOn(Workload& w, int threads, int units)
    {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // returns a long.
        EXPECT_NE(m_Mgr->createDBConnPool(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                                          "postgres", static_cast<unsigned>(threads), 1, 0, "", 10),
                  nullptr);
        w.startWorkers(threads);
        // Each worker writes only its own element, the vector never grows while they run, and the
        // sum is taken after the joins, so no lock is needed.
        std::vector<long> committed(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int id = 0; id < threads; ++id)
            workers.emplace_back([&, id] {
                for (int seq = 0; seq < units; ++seq) {
                    ACE_Time_Value limit(20);
                    TarnTransaction* t = m_Mgr->getTransaction(PgTestEnv::database(), &limit);
                    // A unit that gets no handle counts neither as committed nor under a cause, so
                    // the totals the tests compare would no longer add up.
                    if (t == nullptr)
                        continue;
                    std::string error;
                    // One call is one unit: tries after a serialization failure happen inside run,
                    // and only the final outcome comes back here.
                    if (w.run(*t, id, seq, error)) {
                        ++committed[static_cast<std::size_t>(id)];
                    } else {
                        // Ends the failed transaction before the handle goes back, so the next
                        // borrower does not inherit it.
                        t->rollback("");
                        // The cause is read before this client's next unit can replace it. The
                        // counters are atomic because all workers share them.
                        m_Causes[static_cast<std::size_t>(w.lastFailure(id))].fetch_add(1);
                    }
                    m_Mgr->releaseTransaction(*t);
                }
            });
        for (auto& t : workers)
            t.join();
        long sum = 0;
        for (long c : committed)
            sum += c;
        return sum;
    }

    // Two clients read, wait and update the same row under REPEATABLE READ: the
    // second to update fails on a serialization failure.
    std::string conflicting() const
    {
        // Commands count from 0: the set is 0, BEGIN 1, SELECT 2, the sleep 3, UPDATE 4, INSERT 5,
        // END 6. The SELECT fixes the snapshot, and the sleep leaves time for another client to
        // commit its update, which makes this UPDATE fail. A rolled-back try leaves no row in the
        // log.
        return "\\set r random(1, 1000000000)\n"
               "BEGIN ISOLATION LEVEL REPEATABLE READ;\n"
               "SELECT n FROM " + m_Counter + " WHERE id = 1;\n"
               "\\sleep 3 ms\n"
               "UPDATE " + m_Counter + " SET n = n + 1 WHERE id = 1;\n"
               "INSERT INTO " + m_Log + " (client, draw) VALUES (:client_id, :r);\n"
               "END;\n";
    }

    // The commands' figures summed: {failures, retries} of command at, and of the others.
    static std::pair<std::vector<long>, std::vector<long>> commandFigures(const Workload& w, std::size_t at)
    {
        std::pair<std::vector<long>, std::vector<long>> out{{0, 0}, {0, 0}};
        const std::vector<StatementFigures> all = w.statementFigures();
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Picks the pair to add to: the first for the command asked about, the second for the
            // rest together.
            std::vector<long>& to = i == at ? out.first : out.second;
            to[0] += all[i].failures;
            to[1] += all[i].retries;
        }
        return out;
    }
    long causes(FailureCause c) const { return m_Causes[static_cast<std::size_t>(c)].load(); }

    // What lastFailure said after each failed unit, by cause.
    std::atomic<long> m_Causes[4] = {};
    TempDir m_Dir{"tarn-script-workload"};
    std::string m_Counter, m_Log;
    bool m_Created = false;
    TarnDBConnPoolMgr* m_Mgr = nullptr;
    Tarncommon::_ETraceLevel m_TraceLevel = Tarncommon::TRACE_LEVEL_ERROR;
};

TEST_F(ScriptWorkloadOnPg, SerializationFailuresAreTriedAgainWithTheSameDraws)
{
    BenchOptions options = optionsFor(conflicting());
    // Far more tries than four clients should need, so that no unit runs out of them.
    options.maxTries = 1000;
    options.verboseErrors = true;
    std::string error;
    auto w = makeWorkload(options, error);
    ASSERT_TRUE(w) << error;
    const int threads = 4, units = 15;
    // Nothing between here and the matching Get call leaves the test early, so the capture of
    // stderr is always ended.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runOn(*w, threads, units), threads * units) << "every unit commits in the end";
    const std::string said = testing::internal::GetCapturedStderr();
    const FailureFigures f = w->failureFigures();
    // Each failure as pgbench --verbose-errors prints it, the UPDATE being command 4.
    EXPECT_NE(said.find(" got an error in command 4 (SQL) of script 0; ERROR:  could not serialize access due to "
                        "concurrent update\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(" repeats the transaction after the error (try 1/1000)\n"), std::string::npos) << said;
    EXPECT_GT(f.retried, 0) << "4 clients on one row meet";
    EXPECT_GE(f.retries, f.retried);
    // A failure that a later try made good is not counted as a failure.
    EXPECT_EQ(f.serialization + f.deadlock + f.other, 0);
    // 4 clients with 15 units each make 60; a try that was wrongly committed twice would push n
    // above that.
    EXPECT_EQ(PgTestEnv::scalar("SELECT n FROM " + m_Counter), std::to_string(threads * units));
    // pgbench's -r columns: the retries at the UPDATE that failed, no failure left.
    const auto figures = commandFigures(*w, 4);
    EXPECT_EQ(figures.first, (std::vector<long>{0, f.retries}));
    EXPECT_EQ(figures.second, (std::vector<long>{0, 0}));

    // Each client's committed draws are its stream's first ones, in order: a
    // retry drew nothing new.
    PgbenchScript script;
    // The script is parsed a second time, apart from the workload, to replay each client's stream
    // from the same seed and client number.
    ScriptSettings settings;
    settings.seed = options.seed;
    ASSERT_TRUE(parsePgbenchScript(conflicting(), "c.sql", settings, script, error)) << error;
    for (int id = 0; id < threads; ++id) {
        ScriptClient expected(script, id, options.seed);
        std::string drawn;
        for (int u = 0; u < units; ++u) {
            // Command 0 is the set of r. It is run once per unit, not once per try, so the replay
            // holds exactly 15 draws per client.
            ASSERT_TRUE(expected.set(script.commands[0], error)) << error;
            // Joined as string_agg joins them: draws 7 and 9 give "7,9".
            drawn += (u ? "," : "") + std::to_string(expected.value(script.commands[0].var).i);
        }
        // A retry that drew afresh would use up a value of the stream, and that draw and those
        // after it would no longer match.
        EXPECT_EQ(PgTestEnv::scalar("SELECT string_agg(draw::text, ',' ORDER BY unit) FROM " + m_Log +
                                    " WHERE client = " + std::to_string(id)),
                  drawn)
            << "client " << id;
    }
}

TEST_F(ScriptWorkloadOnPg, WithoutRetriesSerializationFailuresAreCountedByCause)
{
    BenchOptions options = optionsFor(conflicting());
    // With one try the first failure is final, so conflicts appear as failed units and not as
    // retries.
    options.maxTries = 1;
    std::string error;
    auto w = makeWorkload(options, error);
    ASSERT_TRUE(w) << error;
    const int threads = 4, units = 15;
    const long committed = runOn(*w, threads, units);
    const FailureFigures f = w->failureFigures();
    EXPECT_GT(f.serialization, 0);
    // A unit either commits or counts under one cause: with 41 of 60 committed, the causes must
    // sum to 19.
    EXPECT_EQ(f.serialization + f.deadlock + f.other, threads * units - committed);
    EXPECT_EQ(f.retried, 0);
    EXPECT_EQ(PgTestEnv::scalar("SELECT n FROM " + m_Counter), std::to_string(committed));
    // Each failed unit says why, and the UPDATE that failed holds the failures.
    EXPECT_EQ(causes(FailureCause::Serialization), f.serialization);
    // Deadlock is left out of this sum on purpose of the total: together with the check above, it
    // holds only if no unit failed by deadlock.
    EXPECT_EQ(causes(FailureCause::Serialization) + causes(FailureCause::Other), threads * units - committed);
    EXPECT_EQ(causes(FailureCause::None), 0);
    const auto figures = commandFigures(*w, 4);
    // Every failure sits at command 4, the UPDATE, and the line below demands none at the other
    // commands.
    EXPECT_EQ(figures.first, (std::vector<long>{threads * units - committed, 0}));
    EXPECT_EQ(figures.second, (std::vector<long>{0, 0}));
    for (int id = 0; id < threads; ++id)
        EXPECT_EQ(w->lastTries(id), 1);
    EXPECT_FALSE(w->clientAborted(0));
}

TEST_F(ScriptWorkloadOnPg, DeadlocksAreCountedAsTheirOwnCause)
{
    // Client 0 locks row 1 then 2, client 1 row 2 then 1: the server breaks the
    // cycle by failing one of them with a deadlock.
    PgTestEnv::exec("INSERT INTO " + m_Counter + " VALUES (2, 0)");
    // Client 0 gets first = 1 and second = 2, client 1 gets first = 2 and second = 1. The sleep
    // gives both time to lock their first row before either asks for the other's.
    const std::string script = "\\set first 1 + :client_id\n"
                               "\\set second 2 - :client_id\n"
                               "BEGIN;\n"
                               "UPDATE " + m_Counter + " SET n = n + 1 WHERE id = :first;\n"
                               "\\sleep 500 ms\n"
                               "UPDATE " + m_Counter + " SET n = n + 1 WHERE id = :second;\n"
                               "END;\n";
    BenchOptions options = optionsFor(script);
    options.maxTries = 1;
    std::string error;
    auto w = makeWorkload(options, error);
    ASSERT_TRUE(w) << error;
    const long committed = runOn(*w, 2, 3);
    const FailureFigures f = w->failureFigures();
    EXPECT_GT(f.deadlock, 0);
    // Two clients with three units each make 6.
    EXPECT_EQ(f.deadlock + f.serialization + f.other, 6 - committed);
    EXPECT_EQ(causes(FailureCause::Deadlock), f.deadlock);
    EXPECT_FALSE(w->clientAborted(0) || w->clientAborted(1)) << "a deadlock fails the unit, not the client";
    // A committed unit adds 1 to both rows and a failed one adds nothing, so 4 commits give a sum
    // of 8.
    EXPECT_EQ(PgTestEnv::scalar("SELECT sum(n) FROM " + m_Counter), std::to_string(2 * committed));
}

TEST_F(ScriptWorkloadOnPg, AnErrorInAValueEndsTheClientAndAServerRefusalToo)
{
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"\\set z 0\n\\set x 1 / :z\nSELECT 1;\n",
         "client 0 aborted in command 1 (set) of script 0; PATH:2: division by zero"},
        {"SELECT 1 AS a WHERE false \\gset\n", "client 0 aborted in command 0 (SQL) of script 0; PATH:1: expected one row, got 0"},
        {"SELEC 1;\n", "client 0 aborted in command 0 (SQL) of script 0; syntax error at or near \"SELEC\""},
    };
    EXPECT_NE(m_Mgr->createDBConnPool(PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::superuser(), "",
                                      "postgres", 1, 1, 0, "", 10),
              nullptr);
    for (const auto& c : cases) {
        BenchOptions options = optionsFor(c.script);
        std::string error;
        // A new workload for each case, so client 0 starts out able to run again.
        auto w = makeWorkload(options, error);
        ASSERT_TRUE(w) << error;
        w->startWorkers(1);
        std::string expected = c.error;
        // Drops the five characters of "file:".
        const std::string path = options.workload.substr(5);
        // The check is needed because the last case has no PATH, and replace() throws when given
        // npos as its position.
        if (expected.find("PATH") != std::string::npos)
            expected.replace(expected.find("PATH"), 4, path);
        // The second round asks a client that has already ended: run must fail again and give the
        // same error.
        for (int round = 0; round < 2; ++round) {
            ACE_Time_Value limit(20);
            TarnTransaction* t = m_Mgr->getTransaction(PgTestEnv::database(), &limit);
            ASSERT_NE(t, nullptr);
            std::string got;
            EXPECT_FALSE(w->run(*t, 0, round, got)) << c.script;
            t->rollback("");
            m_Mgr->releaseTransaction(*t);
            EXPECT_EQ(got, expected) << c.script << " round " << round;
            EXPECT_TRUE(w->clientAborted(0)) << c.script;
        }
        // The client ran the script once: the second unit did nothing.
        long ran = 0;
        for (const StatementFigures& s : w->statementFigures())
            ran += s.count;
        // A single run reaches at most two commands, as in the first script: the set of z and the
        // failing set of x.
        EXPECT_LE(ran, 2) << c.script;
    }
}

TEST(ScriptWorkloadModes, QueryModesSetThePrepareThreshold)
{
    const char* before = std::getenv("DBPOOL_PREPARE_THRESHOLD");
    // Copied at once, because a later setenv may invalidate the text getenv returned. After that,
    // before is only tested for null.
    const std::string saved = before ? before : "";
    TempDir dir("tarn-script-modes");
    std::ofstream(dir.file("s.sql")) << "SELECT 1;\n";
    const struct {
        const char* mode;
        const char* threshold;
    } cases[] = {{"simple", "0"}, {"extended", "0"}, {"prepared", "1"}};
    for (const auto& c : cases) {
        BenchOptions o;
        o.workload = "file:" + dir.file("s.sql");
        o.queryMode = c.mode;
        std::string error;
        // makeWorkload sets the variable as a side effect. The workload itself is dropped at the
        // end of this statement, and the setting outlives it.
        EXPECT_TRUE(makeWorkload(o, error)) << error;
        const char* now = std::getenv("DBPOOL_PREPARE_THRESHOLD");
        // An unset variable is compared as empty text, which matches none of the thresholds.
        EXPECT_STREQ(now ? now : "", c.threshold) << c.mode;
    }
    BenchOptions o;
    o.workload = "file:" + dir.file("s.sql");
    o.queryMode = "fast";
    std::string error;
    EXPECT_FALSE(makeWorkload(o, error));
    EXPECT_EQ(error, "unknown query mode fast (simple, extended or prepared)");
    // Unset and empty are different states, so a variable that was absent is removed again instead
    // of being set to an empty value.
    if (before)
        setenv("DBPOOL_PREPARE_THRESHOLD", saved.c_str(), 1);
    else
        unsetenv("DBPOOL_PREPARE_THRESHOLD");
}

} // namespace
