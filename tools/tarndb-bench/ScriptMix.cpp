/*
 * Runs several scripts as one workload, choosing one by weight for each unit of work.
 * makeScriptMix builds a separate workload per script, and ScriptMix forwards calls to them or
 * merges their figures. run notes its choice in the worker's Chooser, where lastScript, lastTries
 * and lastFailure find it afterwards. startWorkers must precede run, as it creates the Choosers,
 * and prepare must precede the balance checks, as it takes the sums they compare with. Tallies are
 * kept without locks, so no two threads may use the same worker number at once.
 */
#include "ScriptMix.h"

#include "PgbenchTables.h"
#include "ScriptWorkload.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Members are destroyed in reverse order, so the workload goes before the options it refers to.
// Holding the options by pointer keeps their address fixed when a Part moves.
struct Part {
    std::unique_ptr<BenchOptions> options; // the script workload keeps a reference to its options
    std::unique_ptr<Workload> workload;
    std::string spec;
    int weight = 1;
};

// What one worker draws and counts; on a cache line of its own.
struct alignas(64) Chooser {
    Chooser(std::uint64_t seed, int worker, std::size_t parts)
        : random(seed ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(worker + 1))), tallies(parts)
    {
    }
    struct Tally {
        long committed = 0, failed = 0;
        long retried = 0, retries = 0; // units tried again, committed or not
        // Enough for mean and deviation without keeping each latency: 2 and 4 ms give sums 6 and
        // 20, so the mean is 3 and the variance 20/2 - 9 = 1.
        double sumMs = 0, squaresMs = 0;
    };
    std::mt19937_64 random;
    std::vector<Tally> tallies;
    // Index into the parts; 0 until the worker's first unit.
    std::size_t last = 0;
};

class ScriptMix : public Workload {
public:
    ScriptMix(std::vector<Part> parts, std::uint64_t seed) : m_Parts(std::move(parts)), m_Seed(seed)
    {
        bool allBuiltin = true, anyUpdate = false, allUpdate = true, simpleUpdate = false;
        for (const Part& p : m_Parts) {
            m_TotalWeight += p.weight;
            const bool builtin = p.spec.compare(0, 5, "file:") != 0;
            const bool updates = p.spec == "tpcb-like" || p.spec == "simple-update";
            // Weight doesn't matter here: a file script turns the check off even at weight 0.
            allBuiltin = allBuiltin && builtin;
            anyUpdate = anyUpdate || updates;
            // A script of weight 0 never runs, so it inserts nothing either.
            allUpdate = allUpdate && (updates || p.weight == 0);
            simpleUpdate = simpleUpdate || (p.spec == "simple-update" && p.weight > 0);
        }
        // A script of one's own may touch the balances in any way: nothing to check then.
        m_Check = allBuiltin && anyUpdate;
        // The rows are counted only if every script that can run is an update. tpcb-like with
        // select-only still has its balances checked, but not its rows counted.
        m_CountRows = m_Check && allUpdate;
        // One simple-update script with a weight above 0 is enough to drop the teller comparison.
        m_TellersFollow = m_Check && !simpleUpdate;
    }

    std::string name() const override
    {
        // One script goes by its plain name; several read like tpcb-like@3,select-only@1.
        if (m_Parts.size() == 1)
            return m_Parts[0].spec;
        std::string out;
        for (const Part& p : m_Parts)
            out += (out.empty() ? "" : ",") + p.spec + "@" + std::to_string(p.weight);
        return out;
    }

    bool prepare(TarnTransaction& trans, std::string& error) override
    {
        for (Part& p : m_Parts)
            if (!p.workload->prepare(trans, error))
                return false;
        // Taken after all parts are prepared, so changes made by their preparation don't count as
        // effects of the run.
        if (m_Check)
            m_Before = pgbenchSums(trans);
        return true;
    }

    void startWorkers(int count) override
    {
        for (Part& p : m_Parts)
            p.workload->startWorkers(count);
        // New Choosers start with empty tallies and the same seeds, so each start repeats the same
        // sequence of choices.
        m_Choosers.clear();
        for (int i = 0; i < count; ++i)
            m_Choosers.push_back(std::make_unique<Chooser>(m_Seed, i, m_Parts.size()));
    }

    bool run(TarnTransaction& trans, int worker, long seq, std::string& error) override
    {
        Chooser& c = *m_Choosers[static_cast<std::size_t>(worker)];
        std::size_t chosen = 0;
        if (m_Parts.size() > 1) {
            // As pgbench draws: uniform in 0 .. total-1, then the script whose share holds it.
            long w = static_cast<long>(c.random() % static_cast<std::uint64_t>(m_TotalWeight));
            // With weights 3 and 1, w is 0 to 3: 0 to 2 pick the first script, and 3 becomes 0 and
            // picks the second. Weight 0 is always passed over. w starts below the total, so the
            // loop ends inside the list; the total itself must be above 0.
            while (w >= m_Parts[chosen].weight) {
                w -= m_Parts[chosen].weight;
                ++chosen;
            }
        }
        // Set before the unit runs, so the choice is known after a failure too.
        c.last = chosen;
        // One script alone needs no figures of its own: the run's are its.
        if (m_Parts.size() == 1)
            return m_Parts[0].workload->run(trans, worker, seq, error);
        const Clock::time_point start = Clock::now();
        const Workload& part = *m_Parts[chosen].workload;
        const bool ok = m_Parts[chosen].workload->run(trans, worker, seq, error);
        Chooser::Tally& t = c.tallies[chosen];
        const int tries = part.lastTries(worker);
        // A unit that took three tries adds one to retried and two to retries, whether or not it
        // committed.
        if (tries > 1) {
            ++t.retried;
            t.retries += tries - 1;
        }
        if (ok) {
            // The time covers all tries of the unit. Only committed units add to the latency sums,
            // so a mean must be divided by committed.
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            ++t.committed;
            t.sumMs += ms;
            t.squaresMs += ms * ms;
        } else {
            ++t.failed;
        }
        return ok;
    }

    long countEffects(TarnTransaction& trans) override
    {
        // -1 says that the effects can't be counted.
        if (!m_Check)
            return -1;
        // Kept for checkBalances, which then compares the same sums instead of reading them again.
        m_After = pgbenchSums(trans);
        m_Counted = true;
        return m_CountRows ? static_cast<long>(m_After.historyRows - m_Before.historyRows) : -1;
    }

    bool checkBalances(TarnTransaction& trans, BalanceCheck& out) override
    {
        if (!m_Check)
            return false;
        // Once countEffects has run, its sums are used, and later changes to the tables don't show
        // here.
        compareBalances(m_Before, m_Counted ? m_After : pgbenchSums(trans), m_TellersFollow, out);
        return true;
    }

    long long scale() const override
    {
        // The first part that knows a scale speaks for the whole mix.
        for (const Part& p : m_Parts)
            if (p.workload->scale() >= 0)
                return p.workload->scale();
        return -1;
    }

    std::vector<StatementFigures> statementFigures() const override
    {
        std::vector<StatementFigures> out;
        for (const Part& p : m_Parts) {
            std::vector<StatementFigures> s = p.workload->statementFigures();
            out.insert(out.end(), s.begin(), s.end());
        }
        return out;
    }

    // Reads the workers' tallies without a lock, so the workers must be done. With a single
    // script, run keeps no tally, and the counts and latencies here stay 0.
    std::vector<ScriptFigures> scriptFigures() const override
    {
        std::vector<ScriptFigures> out(m_Parts.size());
        for (std::size_t i = 0; i < m_Parts.size(); ++i) {
            out[i].name = pgbenchScriptTitle(m_Parts[i].spec);
            out[i].weight = m_Parts[i].weight;
            out[i].statements = m_Parts[i].workload->statementFigures();
            out[i].failures = m_Parts[i].workload->failureFigures();
            // The part's own retry counts are dropped because the tallies added below cover the
            // same units.
            out[i].failures.retried = out[i].failures.retries = 0;
            for (const auto& c : m_Choosers) {
                out[i].committed += c->tallies[i].committed;
                out[i].failed += c->tallies[i].failed;
                out[i].failures.retried += c->tallies[i].retried;
                out[i].failures.retries += c->tallies[i].retries;
                out[i].latencySumMs += c->tallies[i].sumMs;
                out[i].latencySquaresMs += c->tallies[i].squaresMs;
            }
        }
        return out;
    }

    FailureFigures failureFigures() const override
    {
        // Adds up what the parts counted themselves, not the tallies, so it holds for a single
        // script too.
        FailureFigures sum;
        for (const Part& p : m_Parts) {
            FailureFigures f = p.workload->failureFigures();
            sum.serialization += f.serialization;
            sum.deadlock += f.deadlock;
            sum.other += f.other;
            sum.retried += f.retried;
            sum.retries += f.retries;
        }
        return sum;
    }

    int lastScript(int worker) const override
    {
        return static_cast<int>(m_Choosers[static_cast<std::size_t>(worker)]->last);
    }

    int lastTries(int worker) const override { return lastPart(worker).lastTries(worker); }

    FailureCause lastFailure(int worker) const override { return lastPart(worker).lastFailure(worker); }

    bool clientAborted(int worker) const override
    {
        // A client aborted in one script counts as aborted for the whole mix.
        for (const Part& p : m_Parts)
            if (p.workload->clientAborted(worker))
                return true;
        return false;
    }

    void cleanUp(TarnTransaction& trans) override
    {
        for (Part& p : m_Parts)
            p.workload->cleanUp(trans);
    }

private:
    // The script that worker's last unit ran.
    const Workload& lastPart(int worker) const
    {
        // Valid only after startWorkers; before a worker's first unit it gives the first part.
        return *m_Parts[m_Choosers[static_cast<std::size_t>(worker)]->last].workload;
    }

    std::vector<Part> m_Parts;
    std::uint64_t m_Seed;
    long m_TotalWeight = 0;
    bool m_Check = false, m_CountRows = false, m_TellersFollow = false;
    BalanceSums m_Before, m_After;
    bool m_Counted = false;
    std::vector<std::unique_ptr<Chooser>> m_Choosers;
};

} // namespace

std::string pgbenchScriptTitle(const std::string& spec)
{
    if (spec == "tpcb-like")
        return "<builtin: TPC-B (sort of)>";
    if (spec == "simple-update")
        return "<builtin: simple update>";
    if (spec == "select-only")
        return "<builtin: select only>";
    // file:my.sql becomes my.sql; any other spec is returned as it is.
    return spec.compare(0, 5, "file:") == 0 ? spec.substr(5) : spec;
}

// Returns null as soon as one script can't be built, and the parts made so far are released. The
// list of scripts must not be empty, since run relies on a first part.
std::unique_ptr<Workload> makeScriptMix(const BenchOptions& options, std::string& error)
{
    std::vector<Part> parts;
    for (const ScriptChoice& s : options.scripts) {
        Part p;
        p.options = std::make_unique<BenchOptions>(options);
        // Each copy names just its own script and has an empty list, so it describes a single
        // workload instead of the mix.
        p.options->workload = s.spec;
        p.options->scripts.clear();
        p.workload = makeScriptWorkload(*p.options, error);
        if (!p.workload)
            return nullptr;
        p.spec = s.spec;
        p.weight = s.weight;
        parts.push_back(std::move(p));
    }
    return std::make_unique<ScriptMix>(std::move(parts), options.seed);
}
