#ifndef TARNDB_BENCH_PGBENCHSCRIPT_H
#define TARNDB_BENCH_PGBENCHSCRIPT_H

// Whoever reads a script gets its values and the client that runs it too.
#include "ScriptClient.h"
#include "ScriptValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A script in pgbench's syntax, the part that real scripts use: SQL statements
// ended by ';' (or by a following meta-command, or the end of the text), over
// several lines if need be; `\set NAME EXPR` with integer expressions; `\sleep N
// [us|ms|s]`; `:NAME` in a statement, which becomes a `?` mark with the value
// bound as a parameter, never text of the statement.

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

#endif
