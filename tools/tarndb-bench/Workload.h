#ifndef TARNDB_BENCH_WORKLOAD_H
#define TARNDB_BENCH_WORKLOAD_H

#include "BenchOptions.h"

#include <tarndbmgr/TarnTransaction.h>

#include <memory>
#include <string>
#include <vector>

// The average time of one command of a script over its successful runs, the units
// that failed for good in it and the tries that a serialization failure or a
// deadlock in it made again, over all threads (pgbench's -r columns).
struct StatementFigures {
    int line = 0;
    std::string source;
    long count = 0;
    double totalMs = 0;
    long failures = 0;
    long retries = 0;
};

// The sums of pgbench's balances and of its history's deltas: once every
// transaction is whole, the accounts' sum equals the history's, and the tellers'
// the branches' (they all start at zero).
struct BalanceSums {
    long long accounts = 0, tellers = 0, branches = 0, history = 0;
    long long historyRows = 0;
};

struct BalanceCheck {
    std::string result = "not checked"; // match, differs, failed, not checked
    BalanceSums before, after;
    std::vector<std::string> differences; // what disagrees, in words
};

// Why a unit failed for good: pgbench's two causes that may be tried again, and
// the rest.
enum class FailureCause { None, Serialization, Deadlock, Other };

// Failed units by cause, and the retries behind them, over all threads.
struct FailureFigures {
    long serialization = 0, deadlock = 0, other = 0;
    long retried = 0; // units that committed after more than one try
    long retries = 0; // tries beyond the first, over all units
};

// One script of a mix (pgbench's -b and -f), as pgbench's report gives it.
struct ScriptFigures {
    std::string name;   // pgbench's: <builtin: TPC-B (sort of)>, or the file's path
    int weight = 1;
    long committed = 0, failed = 0;
    double latencySumMs = 0, latencySquaresMs = 0; // of its committed units
    // By cause; retried and retries here count every unit tried again, whether it
    // committed in the end or not, as pgbench's per-script lines do.
    FailureFigures failures;
    std::vector<StatementFigures> statements;
};

// One kind of unit of work that the threads repeat on borrowed handles. Database
// failures arrive as SAException or as a false result with the server's message.
class Workload {
public:
    virtual ~Workload();
    virtual std::string name() const = 0;
    // Once before the threads start: makes or finds what the units need; false
    // with the reason in error when the run cannot go ahead.
    virtual bool prepare(TarnTransaction& trans, std::string& error);
    // Once before the threads start, after prepare: units will come from workers
    // 0 .. count-1, each on one thread.
    virtual void startWorkers(int count);
    // One unit; true when it committed. worker and seq make its rows unique.
    virtual bool run(TarnTransaction& trans, int worker, long seq, std::string& error) = 0;
    // After the threads: how many committed units left their effect in the
    // database, or -1 when the workload cannot tell.
    virtual long countEffects(TarnTransaction& trans);
    // After the threads: whether every transaction was whole (pgbench's balances);
    // false when the workload has nothing to check.
    virtual bool checkBalances(TarnTransaction& trans, BalanceCheck& out);
    // The scale the units ran at, -1 when it means nothing for the workload.
    virtual long long scale() const;
    // Per command, for the scripts; empty for the others.
    virtual std::vector<StatementFigures> statementFigures() const;
    // Which script of a mix worker's last unit ran, from 0.
    virtual int lastScript(int worker) const;
    // Per script of a mix; empty for the others.
    virtual std::vector<ScriptFigures> scriptFigures() const;
    // Failures by cause and retries, for the report; zeros for the others.
    virtual FailureFigures failureFigures() const;
    // How many tries worker's last unit took (1 when it was not retried).
    virtual int lastTries(int worker) const;
    // Why worker's last unit failed, asked after a failure; Other for a workload
    // that does not tell.
    virtual FailureCause lastFailure(int worker) const;
    // True once worker met an error that ends its client for the rest of the run,
    // as pgbench ends a client (a \set that divides by zero, an undefined variable).
    virtual bool clientAborted(int worker) const;
    // Removes what this run left behind.
    virtual void cleanUp(TarnTransaction& trans);
};

// Begin and commit on the handle; false with the server's message in error.
bool beginOnHandle(TarnTransaction& trans, std::string& error);
bool commitOnHandle(TarnTransaction& trans, std::string& error);

// builtin, select1, txn-select1, or the scripts of options.scripts as one mix
// (tpcb-like, simple-update, select-only, file:PATH); null with the reason in error.
std::unique_ptr<Workload> makeWorkload(const BenchOptions& options, std::string& error);

#endif
