/*
 * Turns the workload options into one object whose run() the worker threads call on handles they
 * have borrowed, and implements the units that need no script. prepare() comes once before the
 * threads start, run() comes from all of them at the same time, and countEffects() and cleanUp()
 * follow once they are joined. The units here share one object between threads, so its state is
 * either fixed at construction or atomic. A database error leaves run() as an SAException or as
 * false with a message; either way the caller rolls back and releases the handle.
 */
#include "Workload.h"

#include "FailureCapture.h"
#include "PgbenchScript.h"
#include "ScriptMix.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

SAConnection* connectionOf(TarnTransaction& trans) { return trans.getConnPtr()->ptr(); }

// Insert, select and update of one row in one transaction, on a table of its own.
// Rows carry a run id, so runs on one database do not meet.
class BuiltinWorkload : public Workload {
public:
    BuiltinWorkload()
    {
        std::random_device seed;
        std::mt19937_64 random(seed());
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i)
            m_RunId += digits[random() % 16];
        // For the tool's own test: the rows of the first N commits are deleted
        // again, as a server that lost them would, so that the check must see it.
        if (const char* lose = std::getenv("TARNDB_BENCH_TEST_LOSE_ROWS"))
            m_RowsToLose.store(std::atol(lose));
    }

    std::string name() const override { return "builtin"; }

    bool prepare(TarnTransaction& trans, std::string&) override
    {
        // The table outlives the run, since cleanUp deletes rows only, so a later run must accept
        // finding it there.
        SACommand(connectionOf(trans),
                  "CREATE TABLE IF NOT EXISTS tarndb_bench (run_id VARCHAR(32) NOT NULL, worker INTEGER NOT NULL, "
                  "seq INTEGER NOT NULL, hits INTEGER NOT NULL, note VARCHAR(64), "
                  "PRIMARY KEY (run_id, worker, seq))")
            .Execute();
        return true;
    }

    bool run(TarnTransaction& trans, int worker, long seq, std::string& error) override
    {
        // An SAException from a statement below leaves this transaction open; the worker loop in
        // main catches it and rolls back.
        if (!beginOnHandle(trans, error))
            return false;
        SAConnection* conn = connectionOf(trans);
        SACommand insert(conn, "INSERT INTO tarndb_bench (run_id, worker, seq, hits, note) VALUES (?, ?, ?, 0, ?)");
        insert << SAString(m_RunId) << static_cast<long>(worker) << seq << "tarndb-bench";
        insert.Execute();

        SACommand select(conn, "SELECT hits FROM tarndb_bench WHERE run_id = ? AND worker = ? AND seq = ?");
        select << SAString(m_RunId) << static_cast<long>(worker) << seq;
        select.Execute();
        // The fetch is tested first, so the field is read only when there is a row.
        if (!select.FetchNext() || select.Field(1).asLong() != 0) {
            error = "the row just inserted reads back wrong";
            trans.rollback("");
            return false;
        }
        select.Close();

        SACommand update(conn, "UPDATE tarndb_bench SET hits = hits + 1 WHERE run_id = ? AND worker = ? AND seq = ?");
        update << SAString(m_RunId) << static_cast<long>(worker) << seq;
        update.Execute();
        if (!commitOnHandle(trans, error))
            return false;
        // The plain load spares normal runs the atomic write. The value fetch_sub returns decides:
        // with 1 left and two threads past the load, one gets 1 and deletes, the other gets 0 and
        // does not.
        if (m_RowsToLose.load(std::memory_order_relaxed) > 0 && m_RowsToLose.fetch_sub(1) > 0) {
            SACommand lose(conn, "DELETE FROM tarndb_bench WHERE run_id = ? AND worker = ? AND seq = ?");
            lose << SAString(m_RunId) << static_cast<long>(worker) << seq;
            lose.Execute();
        }
        // Still true after the deletion above: the commit is counted while its row is gone, which
        // is the shortfall the check has to report.
        return true;
    }

    long countEffects(TarnTransaction& trans) override
    {
        // hits = 1 holds only where both the insert and the update took effect; a row left at 0 is
        // not counted.
        SACommand count(connectionOf(trans), "SELECT COUNT(*) FROM tarndb_bench WHERE run_id = ? AND hits = 1");
        count << SAString(m_RunId);
        count.Execute();
        return count.FetchNext() ? count.Field(1).asLong() : 0;
    }

    void cleanUp(TarnTransaction& trans) override
    {
        SACommand remove(connectionOf(trans), "DELETE FROM tarndb_bench WHERE run_id = ?");
        remove << SAString(m_RunId);
        remove.Execute();
    }

private:
    std::string m_RunId;
    std::atomic<long> m_RowsToLose{0};
};

// The smallest round trip: SELECT 1 on its own, outside a transaction.
class Select1Workload : public Workload {
public:
    std::string name() const override { return "select1"; }
    bool run(TarnTransaction& trans, int, long, std::string& error) override
    {
        SACommand select(connectionOf(trans), "SELECT 1");
        select.Execute();
        if (!select.FetchNext()) {
            error = "SELECT 1 returned no row";
            return false;
        }
        return true;
    }
};

// The transaction of the pgbench comparison: BEGIN; SELECT 1; COMMIT, with the
// begin and commit through the handle.
class TxnSelect1Workload : public Workload {
public:
    std::string name() const override { return "txn-select1"; }
    bool run(TarnTransaction& trans, int, long, std::string& error) override
    {
        if (!beginOnHandle(trans, error))
            return false;
        SACommand select(connectionOf(trans), "SELECT 1");
        select.Execute();
        if (!select.FetchNext()) {
            error = "SELECT 1 returned no row";
            trans.rollback("");
            return false;
        }
        select.Close();
        return commitOnHandle(trans, error);
    }
};

} // namespace

// Begins on the handle; false with the server's message when it could not.
bool beginOnHandle(TarnTransaction& trans, std::string& error)
{
    if (trans.begin(""))
        return true;
    // Taken before returning, because the worker loop calls take() itself after a failed unit and
    // drops the result.
    error = FailureCapture::take();
    if (error.empty())
        error = "the transaction could not begin";
    return false;
}

// Does not roll back on failure; that is left to the caller. False does not prove that the server
// discarded the work, which is why main's row check also knows the result "extra".
bool commitOnHandle(TarnTransaction& trans, std::string& error)
{
    if (trans.commit(""))
        return true;
    error = FailureCapture::take();
    if (error.empty())
        error = "the transaction could not commit";
    return false;
}

Workload::~Workload() = default;
bool Workload::prepare(TarnTransaction&, std::string&) { return true; }
void Workload::startWorkers(int) {}
// Must be negative: main skips the row check below zero, whereas 0 would be reported as every
// commit lost.
long Workload::countEffects(TarnTransaction&) { return -1; }
bool Workload::checkBalances(TarnTransaction&, BalanceCheck&) { return false; }
long long Workload::scale() const { return -1; }
std::vector<StatementFigures> Workload::statementFigures() const { return {}; }
int Workload::lastScript(int) const { return 0; }
std::vector<ScriptFigures> Workload::scriptFigures() const { return {}; }
FailureFigures Workload::failureFigures() const { return {}; }
// main counts a unit as retried only above 1, and adds tries - 1 to the retries.
int Workload::lastTries(int) const { return 1; }
FailureCause Workload::lastFailure(int) const { return FailureCause::Other; }
bool Workload::clientAborted(int) const { return false; }
void Workload::cleanUp(TarnTransaction&) {}

std::unique_ptr<Workload> makeWorkload(const BenchOptions& options, std::string& error)
{
    // Scripts given as a list win; options.workload is then not looked at.
    if (!options.scripts.empty())
        return makeScriptMix(options, error);
    const std::string& spec = options.workload;
    if (spec.compare(0, 5, "file:") == 0 || !builtinPgbenchScript(spec).empty()) {
        // A script named by --workload alone: a mix of one.
        BenchOptions one = options;
        // Added to a copy whose list is empty at this point, so the mix holds exactly this script.
        // The caller's own list stays empty, and main then reports options.workload as the
        // transaction type.
        one.scripts.push_back({spec, 1});
        return makeScriptMix(one, error);
    }
    if (spec == "builtin")
        return std::make_unique<BuiltinWorkload>();
    if (spec == "select1")
        return std::make_unique<Select1Workload>();
    if (spec == "txn-select1")
        return std::make_unique<TxnSelect1Workload>();
    error = "unknown workload " + spec;
    return nullptr;
}
