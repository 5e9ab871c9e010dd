#include "ScriptWorkload.h"

#include "PgbenchScript.h"
#include "PgbenchTables.h"
#include "ScriptArithmetic.h"
#include "ScriptShell.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SAException.h>

#include <TarnEnv.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace scriptarith;

SAConnection* connectionOf(TarnTransaction& trans) { return trans.getConnPtr()->ptr(); }

// One command's figures: its successful runs and their time, the units that
// failed for good in it, and the tries that failed in it and were made again.
struct Tally {
    long count = 0;
    std::int64_t micros = 0;
    long failures = 0;
    long retries = 0;
};

// How one try of a unit ended. Serialization and Deadlock may be tried again;
// Failed is a unit that failed for another reason that the client survives (a
// lost connection, a time-out); Abort ends the client, as pgbench ends it (an
// expression that cannot be evaluated, a statement the server refuses).
enum class Outcome { Ok, Serialization, Deadlock, Failed, Abort };

// One worker's variables, draws and figures; each on a cache line of its own.
struct alignas(64) Client {
    Client(const PgbenchScript& script, int id, std::uint64_t seed)
        : state(script, id, seed), tallies(script.commands.size()), id(id)
    {
    }
    ScriptClient state;
    std::vector<Tally> tallies;
    int id;
    bool aborted = false;
    std::string abortReason;
    bool inPipeline = false;
    int lastTries = 1;
    FailureCause lastFailure = FailureCause::None;
    FailureFigures figures;
    std::size_t failedAt = 0; // the command of the last failure
};

const char* kindName(ScriptCommand::Kind k)
{
    static const char* const names[] = {"set",    "sleep",   "SQL",  "SQL",  "SQL",   "SQL",           "shell",
                                        "setshell", "if",    "elif", "else", "endif", "startpipeline", "endpipeline"};
    return names[k];
}

// Where a failure's SQLSTATE puts it.
Outcome classify(const SAException& e)
{
    const std::string state = e.ErrSQLState().GetString();
    if (state == "40001")
        return Outcome::Serialization;
    if (state == "40P01")
        return Outcome::Deadlock;
    // A connection lost or refused, the server shutting down or out of room, a
    // time-out, a transaction already failed: the next unit may well succeed.
    if (e.ErrClass() == SA_Err_Connection || state.size() != 5)
        return Outcome::Failed;
    static const char* const survivable[] = {"08", "25", "40", "53", "57", "58", "XX"};
    for (const char* c : survivable)
        if (state.compare(0, 2, c) == 0)
            return Outcome::Failed;
    return Outcome::Abort;
}

class ScriptWorkload : public Workload {
public:
    // needsTables: a built-in script, which runs on pgbench's tables at their scale.
    ScriptWorkload(std::string name, PgbenchScript script, bool needsTables, const BenchOptions& options)
        : m_Name(std::move(name)), m_Script(std::move(script)), m_NeedsTables(needsTables), m_Options(options)
    {
        // One transaction around a file's statements unless it says where they go;
        // a single statement is one on its own.
        m_Implicit = !m_Script.transactionControl && m_Script.sqlCount > 1;
        // Each command's latency costs a clock reading per command: only when a
        // report shows it. On a CPU-bound server the client's CPU is the server's.
        m_TimeCommands = m_Options.perStatement || !m_Options.jsonFile.empty();
        const ScriptValue& scale = m_Script.initial[static_cast<std::size_t>(m_Script.scaleSlot)];
        ScriptValue v;
        std::string ignored;
        m_Scale = resolve(scale, "scale", v, ignored) && v.kind == ScriptValue::Int ? v.i : -1;
        m_Extended = options.queryMode == "extended" || options.queryMode == "prepared";
    }

    std::string name() const override { return m_Name; }

    bool prepare(TarnTransaction& trans, std::string& error) override
    {
        if (!m_NeedsTables)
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
        return true;
    }

    void startWorkers(int count) override
    {
        std::uint64_t seed = m_Options.seed;
        m_Clients.clear();
        for (int i = 0; i < count; ++i)
            m_Clients.push_back(std::make_unique<Client>(m_Script, i, seed));
        m_RunEnd = m_Options.durationSeconds > 0 && m_Options.transactions <= 0
                       ? Clock::now() + std::chrono::microseconds(
                                            static_cast<std::int64_t>(m_Options.durationSeconds * 1e6))
                       : Clock::time_point::max();
    }

    bool run(TarnTransaction& trans, int worker, long, std::string& error) override
    {
        Client& client = *m_Clients[static_cast<std::size_t>(worker)];
        if (client.aborted) {
            error = client.abortReason;
            return false;
        }
        // A unit tried again draws what it drew the first time.
        const ScriptClient::RandomState draws = client.state.randomState();
        const Clock::time_point unitStart =
            m_Options.latencyLimitMs > 0 ? Clock::now() : Clock::time_point{};
        const int maxTries = m_Options.maxTries;
        for (int tries = 1;; ++tries) {
            Outcome o = Outcome::Ok;
            try {
                o = runOnce(trans, client, error);
            } catch (SAException& e) {
                error = e.ErrText().GetString();
                o = classify(e);
            }
            client.lastTries = tries;
            if (o == Outcome::Ok) {
                client.lastFailure = FailureCause::None;
                if (tries > 1) {
                    ++client.figures.retried;
                    client.figures.retries += tries - 1;
                }
                return true;
            }
            client.inPipeline = false;
            Tally& failedIn = client.tallies[client.failedAt];
            if (o == Outcome::Abort || o == Outcome::Failed) {
                client.lastFailure = FailureCause::Other;
                ++failedIn.failures;
            }
            if (o == Outcome::Abort) {
                client.aborted = true;
                const ScriptCommand& c = m_Script.commands[client.failedAt];
                error = "client " + std::to_string(client.id) + " aborted in command " +
                        std::to_string(client.failedAt) + " (" + kindName(c.kind) + ") of script 0; " + error;
                client.abortReason = error;
                ++client.figures.other;
                return false;
            }
            if (o == Outcome::Failed) {
                ++client.figures.other;
                if (m_Options.verboseErrors)
                    std::fprintf(stderr, "tarndb-bench: client %d got an error in command %zu (%s) of script 0; %s\n",
                                 client.id, client.failedAt, kindName(m_Script.commands[client.failedAt].kind),
                                 error.c_str());
                return false;
            }
            // A serialization failure or a deadlock: again, while tries and time allow.
            const Clock::time_point now = Clock::now();
            const bool timeLeft =
                now < m_RunEnd && (m_Options.latencyLimitMs <= 0 ||
                                   now - unitStart < std::chrono::microseconds(
                                                         static_cast<std::int64_t>(m_Options.latencyLimitMs * 1000)));
            const bool again = (maxTries <= 0 || tries < maxTries) && timeLeft;
            if (m_Options.verboseErrors) {
                std::fprintf(stderr, "tarndb-bench: client %d got an error in command %zu (SQL) of script 0; ERROR:  %s\n",
                             client.id, client.failedAt, error.c_str());
                std::string limit = maxTries > 0 ? std::to_string(maxTries) : "unlimited";
                std::fprintf(stderr, "tarndb-bench: client %d %s (try %d/%s)\n", client.id,
                             again ? "repeats the transaction after the error" : "ends the failed transaction", tries,
                             limit.c_str());
            }
            trans.rollback("");
            if (!again) {
                const bool serialization = o == Outcome::Serialization;
                ++(serialization ? client.figures.serialization : client.figures.deadlock);
                client.lastFailure = serialization ? FailureCause::Serialization : FailureCause::Deadlock;
                ++failedIn.failures;
                return false;
            }
            ++failedIn.retries;
            client.state.restoreRandom(draws);
        }
    }

    long long scale() const override { return m_Scale; }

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
                out[i].retries += c->tallies[i].retries;
            }
        }
        return out;
    }

    FailureFigures failureFigures() const override
    {
        FailureFigures sum;
        for (const auto& c : m_Clients) {
            sum.serialization += c->figures.serialization;
            sum.deadlock += c->figures.deadlock;
            sum.other += c->figures.other;
            sum.retried += c->figures.retried;
            sum.retries += c->figures.retries;
        }
        return sum;
    }

    int lastTries(int worker) const override { return m_Clients[static_cast<std::size_t>(worker)]->lastTries; }

    FailureCause lastFailure(int worker) const override
    {
        return m_Clients[static_cast<std::size_t>(worker)]->lastFailure;
    }

    bool clientAborted(int worker) const override { return m_Clients[static_cast<std::size_t>(worker)]->aborted; }

private:
    // One try of the unit: the commands from the first, following \if's branches.
    Outcome runOnce(TarnTransaction& trans, Client& client, std::string& error)
    {
        SAConnection* conn = connectionOf(trans);
        client.failedAt = 0;
        if (m_Implicit && !beginOnHandle(trans, error))
            return Outcome::Failed;
        const std::size_t n = m_Script.commands.size();
        // One clock reading between two commands: the end of one is the start of the next.
        Clock::time_point start = m_TimeCommands ? Clock::now() : Clock::time_point{};
        for (std::size_t i = 0; i < n;) {
            const ScriptCommand& c = m_Script.commands[i];
            Tally& tally = client.tallies[i];
            client.failedAt = i;
            client.state.setCommand(i);
            std::size_t next = i + 1;
            Outcome o = Outcome::Ok;
            try {
                o = step(trans, conn, client, c, next, error);
            } catch (SAException& e) {
                error = e.ErrText().GetString();
                o = classify(e);
            }
            if (o != Outcome::Ok)
                return o; // counted by run(), which knows whether it is tried again
            // As pgbench, the latency of the command's successful runs alone.
            if (m_TimeCommands) {
                const Clock::time_point end = Clock::now();
                tally.micros += std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
                start = end;
            }
            ++tally.count;
            i = next;
        }
        if (client.inPipeline) {
            error = "end of script reached with pipeline open";
            return Outcome::Abort;
        }
        if (!m_Implicit)
            return Outcome::Ok;
        conn->Commit(); // SAException with the server's SQLSTATE on failure
        return Outcome::Ok;
    }

    Outcome abort(const ScriptCommand& c, std::string& error, const std::string& what)
    {
        error = where(c) + what;
        return Outcome::Abort;
    }

    // One command; next is the command after it unless \if says otherwise.
    Outcome step(TarnTransaction& trans, SAConnection* conn, Client& client, const ScriptCommand& c,
                 std::size_t& next, std::string& error)
    {
        ScriptClient& state = client.state;
        switch (c.kind) {
        case ScriptCommand::Set:
            return state.set(c, error) ? Outcome::Ok : abort(c, error, error);
        case ScriptCommand::Sleep: {
            std::int64_t micros = 0;
            if (!state.sleepMicros(c, micros, error))
                return abort(c, error, error);
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
            return Outcome::Ok;
        }
        case ScriptCommand::If:
        case ScriptCommand::Elif:
        case ScriptCommand::Else:
        case ScriptCommand::Endif: return branch(client, c, next, error);
        case ScriptCommand::Shell:
        case ScriptCommand::SetShell: return shell(state, c, error);
        case ScriptCommand::StartPipeline:
            if (m_Options.queryMode == "simple")
                return abort(c, error, "cannot use pipeline mode with the simple query protocol");
            if (client.inPipeline)
                return abort(c, error, "already in pipeline mode");
            client.inPipeline = true;
            return Outcome::Ok;
        case ScriptCommand::EndPipeline:
            if (!client.inPipeline)
                return abort(c, error, "not in pipeline mode");
            client.inPipeline = false;
            return Outcome::Ok;
        case ScriptCommand::Begin:
            if (!beginOnHandle(trans, error))
                return Outcome::Failed;
            break; // BEGIN's modes, if any, as its first statement
        case ScriptCommand::Commit: conn->Commit(); return Outcome::Ok;
        case ScriptCommand::Rollback:
            if (trans.rollback(""))
                return Outcome::Ok;
            error = "the transaction could not roll back";
            return Outcome::Failed;
        case ScriptCommand::Sql: break;
        }
        if (c.store != ScriptCommand::NoStore && client.inPipeline)
            return abort(c, error, std::string(c.store == ScriptCommand::GsetLast ? "\\gset" : "\\aset") +
                                       " is not allowed in pipeline mode");
        if (m_Extended && c.statements.size() > 1)
            return abort(c, error, "cannot insert multiple commands into a prepared statement");
        // A compound outside a transaction is all or nothing, as one simple query
        // of several statements is.
        const bool wrap = c.statements.size() > 1 && !conn->isInTransaction();
        if (wrap && !beginOnHandle(trans, error))
            return Outcome::Failed;
        for (std::size_t k = 0; k < c.statements.size(); ++k) {
            const ScriptStatement& s = c.statements[k];
            SACommand statement(conn, SAString(s.sql));
            // Values travel as parameters only: nothing of them reaches the text.
            for (int slot : s.params) {
                const ScriptValue* v = nullptr;
                if (!state.lookUp(slot, v, error))
                    return abort(c, error, error);
                switch (v->kind) {
                case ScriptValue::Int: statement << static_cast<long>(v->i); break;
                case ScriptValue::Double: statement << v->d; break;
                case ScriptValue::Null: statement << SANull(); break;
                default: statement << SAString(v->toString()); break;
                }
            }
            statement.Execute();
            const bool stores = c.store == ScriptCommand::AsetAll ||
                                (c.store == ScriptCommand::GsetLast && k + 1 == c.statements.size());
            if (stores) {
                if (!store(state, c, statement, error))
                    return abort(c, error, error);
            } else if (statement.isResultSet()) {
                while (statement.FetchNext()) {
                }
            }
        }
        if (wrap)
            conn->Commit();
        return Outcome::Ok;
    }

    // \gset: the one row's columns; \aset: every row's, the last row winning.
    bool store(ScriptClient& state, const ScriptCommand& c, SACommand& statement, std::string& error)
    {
        long rows = 0;
        const bool all = c.store == ScriptCommand::AsetAll;
        if (statement.isResultSet()) {
            while (statement.FetchNext()) {
                if (++rows > 1 && !all)
                    continue; // counted for the error
                for (int f = 1; f <= statement.FieldCount(); ++f) {
                    SAField& field = statement.Field(f);
                    const std::string name = c.prefix + field.Name().GetString();
                    bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
                    for (char ch : name)
                        valid = valid && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || (ch & 0x80));
                    if (!valid) {
                        error = "invalid variable name: \"" + name + "\"";
                        return false;
                    }
                    const int slot = m_Script.slotOf(name);
                    if (slot >= 0) // a name the script never reads needs no place
                        state.setValue(slot, ScriptValue::ofText(field.isNull() ? std::string()
                                                                                : field.asString().GetString()));
                }
            }
        }
        if (!all && rows != 1) {
            error = "expected one row, got " + std::to_string(rows);
            return false;
        }
        return true;
    }

    Outcome branch(Client& client, const ScriptCommand& c, std::size_t& next, std::string& error)
    {
        if (c.kind == ScriptCommand::Endif)
            return Outcome::Ok;
        if (c.kind != ScriptCommand::If) {
            // Reached after its branch ran: on past the \endif.
            next = c.end + 1;
            return Outcome::Ok;
        }
        // A false condition goes to the next branch: an \elif is tried there,
        // an \else or \endif entered.
        const ScriptCommand* at = &c;
        for (;;) {
            bool taken = false;
            if (!client.state.condition(*at, taken, error))
                return abort(*at, error, error);
            if (taken) {
                next = static_cast<std::size_t>(at - m_Script.commands.data()) + 1;
                return Outcome::Ok;
            }
            const std::size_t target = at->jump;
            at = &m_Script.commands[target];
            if (at->kind != ScriptCommand::Elif) {
                next = target + 1;
                return Outcome::Ok;
            }
            ++client.tallies[target].count;
        }
    }

    Outcome shell(ScriptClient& state, const ScriptCommand& c, std::string& error)
    {
        std::vector<std::string> words;
        for (const auto& w : c.words) {
            if (w.second < 0) {
                words.push_back(w.first);
                continue;
            }
            const ScriptValue* v = nullptr;
            if (!state.lookUp(w.second, v, error))
                return abort(c, error, error);
            words.push_back(v->toString());
        }
        if (c.kind == ScriptCommand::Shell)
            return runScriptShell(words, nullptr, error) ? Outcome::Ok : abort(c, error, error);
        std::string out;
        if (!runScriptShell(words, &out, error))
            return abort(c, error, error);
        if (out.empty())
            return abort(c, error, words[0] + ": could not read result of shell command");
        // The first line, a whole number with blanks around it.
        const std::string first = out.substr(0, out.find('\n'));
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(first.c_str(), &end, 10);
        while (end && std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        if (errno != 0 || (end && *end != '\0') || (end == first.c_str() && !first.empty()))
            return abort(c, error, words[0] + ": shell command must return an integer (not \"" + out + "\")");
        state.setValue(c.var, ScriptValue::ofInt(v));
        return Outcome::Ok;
    }

    std::string where(const ScriptCommand& c) const { return m_Script.path + ":" + std::to_string(c.line) + ": "; }

    std::string m_Name;
    PgbenchScript m_Script;
    bool m_NeedsTables;
    const BenchOptions& m_Options;
    bool m_Implicit = false;
    bool m_TimeCommands = false;
    bool m_Extended = false;
    long long m_Scale = -1;
    Clock::time_point m_RunEnd = Clock::time_point::max();
    std::vector<std::unique_ptr<Client>> m_Clients;
};

} // namespace

std::unique_ptr<Workload> makeScriptWorkload(const BenchOptions& options, std::string& error)
{
    // -M: how the PostgreSQL layer sends statements is its prepare threshold, read
    // as each connection opens (before any opens here). Values are bound as
    // parameters in every mode; simple and extended prepare nothing, prepared
    // prepares each statement at its first run.
    const std::string& mode = options.queryMode;
    if (!mode.empty()) {
        if (mode != "simple" && mode != "extended" && mode != "prepared") {
            error = "unknown query mode " + mode + " (simple, extended or prepared)";
            return nullptr;
        }
        TarnCompat::setEnv("DBPOOL_PREPARE_THRESHOLD", mode == "prepared" ? "1" : "0");
    }
    ScriptSettings settings;
    settings.scale = options.scale > 0 ? options.scale : 1;
    settings.seed = options.seed;
    settings.defines = options.defines;
    PgbenchScript script;
    const std::string& spec = options.workload;
    if (spec.compare(0, 5, "file:") == 0) {
        if (!readPgbenchScript(spec.substr(5), settings, script, error))
            return nullptr;
        return std::make_unique<ScriptWorkload>(spec, std::move(script), false, options);
    }
    std::string text = builtinPgbenchScript(spec);
    if (text.empty() || !parsePgbenchScript(text, spec, settings, script, error)) {
        if (error.empty())
            error = "unknown workload " + spec;
        return nullptr;
    }
    return std::make_unique<ScriptWorkload>(spec, std::move(script), true, options);
}
