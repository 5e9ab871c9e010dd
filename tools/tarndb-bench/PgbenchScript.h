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

// A script in pgbench 15's language: SQL statements ended by ';' (or by a
// following meta-command, or the end of the text), over several lines if need
// be, `\;` joining several into one command, dollar quoting; the meta-commands
// \set, \sleep, \setshell, \shell, \gset, \aset, \if / \elif / \else / \endif,
// \startpipeline and \endpipeline. `:NAME` in a statement becomes a `?` mark
// with the value bound as a parameter, never text of the statement.

// One node of an expression. Operators are functions, as in pgbench; And, Or
// and Case evaluate only the arguments they need.
struct ScriptExpr {
    enum Op { Const, Var, Call, Case };
    enum Func {
        // operators
        Add, Sub, Mul, Div, Mod, Neg, Eq, Ne, Lt, Le, Gt, Ge, BitAnd, BitOr, BitXor, BitNot, Lsh, Rsh,
        And, Or, Not, IsNull, IsTrue, IsFalse,
        // functions
        Abs, Debug, ToDouble, Exp, Greatest, Hash, HashFnv1a, HashMurmur2, ToInt, Least, Ln, ModFunc,
        Permute, Pi, Pow, Random, RandomExponential, RandomGaussian, RandomZipfian, Sqrt
    };
    Op op = Const;
    ScriptValue value; // Const
    int var = -1;      // Var: the variable's slot
    Func func = Abs;   // Call
    bool negated = false; // IsNull, IsTrue, IsFalse: IS NOT
    // Call: the arguments. Case: WHEN, THEN pairs, then the ELSE if hasElse.
    std::vector<std::unique_ptr<ScriptExpr>> args;
    bool hasElse = false;
};

// One statement of a command: a command of `\;`-joined statements has several.
struct ScriptStatement {
    std::string sql;         // with `?` for each :NAME
    std::vector<int> params; // the variable of each `?`, in order
};

struct ScriptCommand {
    enum Kind {
        Set, Sleep, Sql, Begin, Commit, Rollback, Shell, SetShell, If, Elif, Else, Endif, StartPipeline,
        EndPipeline
    };
    Kind kind = Sql;
    int line = 0;        // where it begins, from 1
    std::string source;  // as written, on one line: for the per-statement report
    int var = -1;        // Set, SetShell: the variable; Sleep: the variable holding the length, or -1
    std::unique_ptr<ScriptExpr> expr; // Set, If, Elif
    std::int64_t sleepAmount = 0;     // Sleep, when var is -1
    std::int64_t sleepUnitMicros = 1000000;
    // Sql: the statements; Begin: a SET TRANSACTION for BEGIN's modes, if any.
    std::vector<ScriptStatement> statements;
    // Sql: what \gset or \aset stores, and where; -1 for none.
    enum Store { NoStore, GsetLast, AsetAll };
    Store store = NoStore;
    std::string prefix;
    // Shell, SetShell: the words, each a text or (var >= 0) a variable.
    std::vector<std::pair<std::string, int>> words;
    // If, Elif: the next \elif, \else or \endif, taken when false; end: the \endif,
    // where an \elif or \else reached after its branch ran goes on.
    std::size_t jump = 0, end = 0;
};

struct PgbenchScript {
    std::string path; // for error texts: file name, or the built-in script's name
    std::vector<std::string> names;    // a variable's name by slot
    std::vector<ScriptValue> initial;  // its value before the first command; defines, scale, ...
    std::vector<ScriptCommand> commands;
    bool transactionControl = false;   // the script has its own BEGIN / END
    int sqlCount = 0;
    int scaleSlot = -1, clientIdSlot = -1, seedSlot = -1, defaultSeedSlot = -1;

    int slotOf(const std::string& name) const; // -1 when unknown
    // The slot of name, made when new (Unset until something sets it).
    int slotFor(const std::string& name);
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
