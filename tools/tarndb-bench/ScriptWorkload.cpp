/*
 * Runs a pgbench script, built in or from a file, as a benchmark workload. The factory parses the
 * script and picks how far pgbench's tables are involved. prepare then settles the scale and takes
 * the balance sums before the run, startWorkers gives each worker its own variables and tallies,
 * and run goes through the commands once per call. Afterwards countEffects and checkBalances
 * compare the tables with the earlier sums. The order matters: clients copy the script's initial
 * values, so a scale set by prepare reaches only clients made after it.
 */
#include "ScriptWorkload.h"

#include "PgbenchScript.h"
#include "PgbenchTables.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

SAConnection* connectionOf(TarnTransaction& trans) { return trans.getConnPtr()->ptr(); }

// What a built-in script needs of pgbench's tables, and what can be checked after it.
enum class Tables { None, Read, Update, UpdateAll };

// count includes the failures, and micros their time.
struct Tally {
    long count = 0;
    std::int64_t micros = 0;
    long failures = 0;
};

// One worker's variables, draws and figures; each on a cache line of its own.
struct alignas(64) Client {
    Client(const PgbenchScript& script, int id, std::uint64_t seed)
        : state(script, id, seed), tallies(script.commands.size())
    {
    }
    ScriptClient state;
    // One per command, under the same index as in the script's commands.
    std::vector<Tally> tallies;
};

class ScriptWorkload : public Workload {
public:
    // The options are kept by reference and must outlive the workload.
    ScriptWorkload(std::string name, PgbenchScript script, Tables tables, const BenchOptions& options)
        : m_Name(std::move(name)), m_Script(std::move(script)), m_Tables(tables), m_Options(options)
    {
        // One transaction around a file's statements unless it says where they go;
        // a single statement is one on its own.
        m_Implicit = !m_Script.transactionControl && m_Script.sqlCount > 1;
        // Stays -1 if the script's scale variable is not a whole number, as a text given by
        // --define can make it.
        m_Scale = m_Script.initial[static_cast<std::size_t>(m_Script.scaleSlot)].kind == ScriptValue::Int
                      ? m_Script.initial[static_cast<std::size_t>(m_Script.scaleSlot)].i
                      : -1;
    }

    std::string name() const override { return m_Name; }

    // A script from a file has no known tables and passes at once. The others need a filled
    // pgbench_branches; a database error while counting it becomes a message that names the
    // remedy.
    bool prepare(TarnTransaction& trans, std::string& error) override
    {
        if (m_Tables == Tables::None)
            return true;
        long long found = 0;
        try {
            found = pgbenchScale(trans);
        } catch (SAException& e) {
            error = "workload " + m_Name + " needs pgbench's tables (make them with --init --scale N or pgbench -i): " +
                    std::string(e.ErrText().GetString());
            return false;
        }
        if (found <= 0) {
            error = "pgbench_branches is empty: make the tables with --init --scale N or pgbench -i";
            return false;
        }
        // A scale given by --define wins over the count of branches; --scale does not.
        bool scaleDefined = false;
        for (const auto& d : m_Options.defines)
            scaleDefined = scaleDefined || d.first == "scale";
        if (!scaleDefined) {
            if (m_Options.scale > 0 && m_Options.scale != found)
                std::fprintf(stderr, "tarndb-bench: --scale ignored, using the count of pgbench_branches (%lld)\n",
                             found);
            m_Script.initial[static_cast<std::size_t>(m_Script.scaleSlot)] = ScriptValue::ofInt(found);
            m_Scale = found;
        }
        // The starting point for countEffects and checkBalances, so it has to be read before any
        // worker writes.
        if (m_Tables != Tables::Read)
            m_Before = pgbenchSums(trans);
        return true;
    }

    void startWorkers(int count) override
    {
        std::uint64_t seed = m_Options.seed;
        // Starting again drops the old clients, and with them their variables and tallies.
        m_Clients.clear();
        for (int i = 0; i < count; ++i)
            m_Clients.push_back(std::make_unique<Client>(m_Script, i, seed));
    }

    // A worker touches only its own Client, so no lock is needed as long as no two threads share a
    // worker number. The implicit begin and commit lie outside the timed commands and show up in
    // no tally.
    bool run(TarnTransaction& trans, int worker, long, std::string& error) override
    {
        Client& client = *m_Clients[static_cast<std::size_t>(worker)];
        SAConnection* conn = connectionOf(trans);
        if (m_Implicit && !beginOnHandle(trans, error))
            return false;
        const std::size_t n = m_Script.commands.size();
        // One clock reading between two commands: the end of one is the start of the next.
        Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            const ScriptCommand& c = m_Script.commands[i];
            Tally& tally = client.tallies[i];
            bool ok = true;
            try {
                ok = step(trans, conn, client.state, c, error);
            } catch (SAException& e) {
                error = e.ErrText().GetString();
                ok = false;
            }
            const Clock::time_point end = Clock::now();
            tally.micros += std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
            start = end;
            ++tally.count;
            // The failed command is already counted. Nothing after it runs, the implicit commit
            // included.
            if (!ok) {
                ++tally.failures;
                return false;
            }
        }
        return !m_Implicit || commitOnHandle(trans, error);
    }

    // The effect is the growth of pgbench_history, so rows that others add during the run count as
    // well. Workloads that do not write give -1.
    long countEffects(TarnTransaction& trans) override
    {
        if (m_Tables != Tables::Update && m_Tables != Tables::UpdateAll)
            return -1;
        m_After = pgbenchSums(trans);
        // Lets checkBalances judge the same reading instead of querying again.
        m_Counted = true;
        return static_cast<long>(m_After.historyRows - m_Before.historyRows);
    }

    bool checkBalances(TarnTransaction& trans, BalanceCheck& out) override
    {
        if (m_Tables != Tables::Update && m_Tables != Tables::UpdateAll)
            return false;
        out.before = m_Before;
        out.after = m_Counted ? m_After : pgbenchSums(trans);
        const BalanceSums& a = out.after;
        const BalanceSums& b = out.before;
        auto differ = [&](const char* what, long long x, const char* other, long long y) {
            if (x != y)
                out.differences.push_back(std::string(what) + " " + std::to_string(x) + " but " + other + " " +
                                          std::to_string(y));
        };
        // Each delta goes into an account and into the history, so both sums stay equal from the
        // zeros of the set-up on: a delta of 250 raises both by 250.
        differ("sum(abalance)", a.accounts, "sum(delta) of pgbench_history", a.history);
        differ("sum(tbalance)", a.tellers, "sum(bbalance)", a.branches);
        // Only changes are compared here, because an earlier simple-update run adds to the history
        // but not to the tellers, which sets the totals apart for good.
        if (m_Tables == Tables::UpdateAll)
            differ("the run's change of sum(tbalance)", a.tellers - b.tellers, "of sum(delta)", a.history - b.history);
        // Tells a mismatch left from earlier apart from one that this run caused.
        if (b.accounts != b.history || b.tellers != b.branches)
            out.differences.push_back("(the sums already disagreed before the run)");
        out.result = out.differences.empty() ? "match" : "differs";
        return true;
    }

    long long scale() const override { return m_Scale; }

    // Adds up the tallies of all clients, command by command. They are read without a lock, so the
    // workers must have finished.
    std::vector<StatementFigures> statementFigures() const override
    {
        std::vector<StatementFigures> out(m_Script.commands.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i].line = m_Script.commands[i].line;
            out[i].source = m_Script.commands[i].source;
            for (const auto& c : m_Clients) {
                out[i].count += c->tallies[i].count;
                out[i].totalMs += static_cast<double>(c->tallies[i].micros) / 1000.0;
                out[i].failures += c->tallies[i].failures;
            }
        }
        return out;
    }

private:
    // One command; false with what is wrong in error.
    bool step(TarnTransaction& trans, SAConnection* conn, ScriptClient& client, const ScriptCommand& c,
              std::string& error)
    {
        switch (c.kind) {
        case ScriptCommand::Set:
            if (client.set(c, error))
                return true;
            // The client's message has no position, so the script's path and line go in front.
            error = where(c) + error;
            return false;
        case ScriptCommand::Sleep: {
            std::int64_t micros = 0;
            if (!client.sleepMicros(c, micros, error)) {
                error = where(c) + error;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
            return true;
        }
        case ScriptCommand::Begin: return beginOnHandle(trans, error);
        case ScriptCommand::Commit: return commitOnHandle(trans, error);
        // A true rollback ends the expression; otherwise the comma operator sets the message and
        // yields false.
        case ScriptCommand::Rollback: return trans.rollback("") || (error = "the transaction could not roll back", false);
        case ScriptCommand::Sql: break;
        }
        SACommand statement(conn, SAString(c.sql));
        // Values travel as parameters only: nothing of them reaches the text.
        for (int slot : c.params) {
            // The params follow the order of the placeholders in the SQL. The kind decides the
            // binding, so a --define that reads as a number is sent as one.
            const ScriptValue& v = client.value(slot);
            if (v.kind == ScriptValue::Int)
                statement << static_cast<long>(v.i);
            else if (v.kind == ScriptValue::Double)
                statement << v.d;
            else
                statement << SAString(v.text);
        }
        statement.Execute();
        // The rows are fetched and dropped, so that the time of a query includes bringing its
        // result over.
        if (statement.isResultSet())
            while (statement.FetchNext()) {
            }
        return true;
    }

    std::string where(const ScriptCommand& c) const { return m_Script.path + ":" + std::to_string(c.line) + ": "; }

    std::string m_Name;
    PgbenchScript m_Script;
    Tables m_Tables;
    const BenchOptions& m_Options;
    bool m_Implicit = false;
    long long m_Scale = -1;
    BalanceSums m_Before, m_After;
    bool m_Counted = false;
    std::vector<std::unique_ptr<Client>> m_Clients;
};

} // namespace

std::unique_ptr<Workload> makeScriptWorkload(const BenchOptions& options, std::string& error)
{
    ScriptSettings settings;
    // Without a --scale the script is parsed with 1; for built-in scripts prepare puts the real
    // count in its place.
    settings.scale = options.scale > 0 ? options.scale : 1;
    settings.seed = options.seed;
    settings.defines = options.defines;
    PgbenchScript script;
    const std::string& spec = options.workload;
    // The whole spec, prefix included, stays the workload's name. Tables::None turns off the table
    // check and the balance check.
    if (spec.compare(0, 5, "file:") == 0) {
        if (!readPgbenchScript(spec.substr(5), settings, script, error))
            return nullptr;
        return std::make_unique<ScriptWorkload>(spec, std::move(script), Tables::None, options);
    }
    std::string text = builtinPgbenchScript(spec);
    // An unknown name gives an empty text and no message, so the message is filled in below; a
    // parse error keeps its own. This needs error to be empty on entry.
    if (text.empty() || !parsePgbenchScript(text, spec, settings, script, error)) {
        if (error.empty())
            error = "unknown workload " + spec;
        return nullptr;
    }
    // tpcb-like changes accounts, tellers and branches, simple-update only the accounts of these;
    // any other built-in script is taken as reading only.
    Tables tables = spec == "tpcb-like" ? Tables::UpdateAll : spec == "simple-update" ? Tables::Update : Tables::Read;
    return std::make_unique<ScriptWorkload>(spec, std::move(script), tables, options);
}
