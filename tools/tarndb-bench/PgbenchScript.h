#ifndef TARNDB_BENCH_PGBENCHSCRIPT_H
#define TARNDB_BENCH_PGBENCHSCRIPT_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

// A script in pgbench's syntax, the part that real scripts use: SQL statements
// ended by ';' (or by a following meta-command, or the end of the text), over
// several lines if need be; `\set NAME EXPR` with integer expressions; `\sleep N
// [us|ms|s]`; `:NAME` in a statement, which becomes a `?` mark with the value
// bound as a parameter, never text of the statement.

// A variable's value: a whole number, a number with a fraction (from a literal
// such as 2.5), or a text from --define that does not read as a number.
struct ScriptValue {
    enum Kind { Int, Double, Text };
    Kind kind = Int;
    std::int64_t i = 0;
    double d = 0;
    std::string text;

    static ScriptValue ofInt(std::int64_t v);
    static ScriptValue ofDouble(double v);
    // A text as --define gives it: a whole number or a number if it reads as one.
    static ScriptValue ofDefine(const std::string& v);
    std::string toString() const;
};

// One node of an expression.
struct ScriptExpr {
    enum Op { Const, Var, Neg, Add, Sub, Mul, Div, Mod, Call };
    enum Func { Abs, Least, Greatest, Random, RandomExponential, RandomGaussian };
    Op op = Const;
    ScriptValue value; // Const
    int var = -1;      // Var: the variable's slot
    Func func = Abs;   // Call
    std::vector<std::unique_ptr<ScriptExpr>> args;
};

struct ScriptCommand {
    enum Kind { Set, Sleep, Sql, Begin, Commit, Rollback };
    Kind kind = Sql;
    int line = 0;        // where it begins, from 1
    std::string source;  // as written, on one line: for the per-statement report
    int var = -1;        // Set: the variable; Sleep: the variable holding the length, or -1
    std::unique_ptr<ScriptExpr> expr; // Set
    std::int64_t sleepAmount = 0;     // Sleep, when var is -1
    std::int64_t sleepUnitMicros = 1000000;
    std::string sql;                  // Sql: the text with `?` for each :NAME
    std::vector<int> params;          // Sql: the variable of each `?`, in order
};

struct PgbenchScript {
    std::string path; // for error texts: file name, or the built-in script's name
    std::vector<std::string> names;    // a variable's name by slot
    std::vector<ScriptValue> initial;  // its value before the first command; defines, scale, ...
    std::vector<ScriptCommand> commands;
    bool transactionControl = false;   // the script has its own BEGIN / END
    int sqlCount = 0;
    int scaleSlot = -1, clientIdSlot = -1, seedSlot = -1;

    int slotOf(const std::string& name) const; // -1 when unknown
};

struct ScriptSettings {
    std::int64_t scale = 1;
    std::uint64_t seed = 0;
    std::vector<std::pair<std::string, std::string>> defines; // --define NAME=VALUE
};

// Reads text as a script; false with "PATH:LINE: what is wrong" in error.
bool parsePgbenchScript(const std::string& text, const std::string& path, const ScriptSettings& settings,
                        PgbenchScript& out, std::string& error);
// The same from a file.
bool readPgbenchScript(const std::string& path, const ScriptSettings& settings, PgbenchScript& out,
                       std::string& error);

// pgbench's own scripts, by pgbench's names: tpcb-like, simple-update, select-only;
// empty for another name.
std::string builtinPgbenchScript(const std::string& name);

// One client's variables and random draws, as it runs the script again and again.
class ScriptClient {
public:
    ScriptClient(const PgbenchScript& script, int clientId, std::uint64_t seed);

    // Evaluates e; false with what is wrong (no file or line) in error.
    bool evaluate(const ScriptExpr& e, ScriptValue& out, std::string& error);
    // Runs a \set; false with what is wrong in error.
    bool set(const ScriptCommand& c, std::string& error);
    // The length of a \sleep in microseconds; false with what is wrong.
    bool sleepMicros(const ScriptCommand& c, std::int64_t& micros, std::string& error);

    const ScriptValue& value(int slot) const { return m_Vars[static_cast<std::size_t>(slot)]; }
    void setValue(int slot, ScriptValue v) { m_Vars[static_cast<std::size_t>(slot)] = std::move(v); }

    // Uniform in lo..hi, both included (lo <= hi).
    std::int64_t uniform(std::int64_t lo, std::int64_t hi);
    // In [0, 1).
    double unit();

private:
    const PgbenchScript& m_Script;
    std::vector<ScriptValue> m_Vars;
    std::mt19937_64 m_Random;
};

#endif
