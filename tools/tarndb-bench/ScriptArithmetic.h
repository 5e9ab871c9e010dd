#ifndef TARNDB_BENCH_SCRIPTARITHMETIC_H
#define TARNDB_BENCH_SCRIPTARITHMETIC_H

#include "PgbenchScript.h"

#include <cstdint>
#include <string>
#include <vector>

// What the reader, folding what is certain before the run, and a client, running
// the script, both do with values: pgbench's arithmetic and functions, and the
// checks of a random draw's arguments.
namespace scriptarith {

bool toInt(const ScriptValue& v, std::int64_t& out, std::string& error);
bool arith(ScriptExpr::Op op, const ScriptValue& a, const ScriptValue& b, ScriptValue& out, std::string& error);
bool negate(const ScriptValue& a, ScriptValue& out, std::string& error);
bool pureCall(ScriptExpr::Func f, const std::vector<ScriptValue>& args, ScriptValue& out, std::string& error);
bool isRandom(ScriptExpr::Func f);
bool drawArgs(ScriptExpr::Func f, const std::vector<ScriptValue>& args, std::int64_t& lo, std::int64_t& hi,
              double& parameter, std::string& error);

struct FuncInfo {
    const char* name;
    ScriptExpr::Func func;
    int minArgs, maxArgs;
};

inline const FuncInfo kFuncs[] = {
    {"abs", ScriptExpr::Abs, 1, 1},
    {"least", ScriptExpr::Least, 1, 1000},
    {"greatest", ScriptExpr::Greatest, 1, 1000},
    {"random", ScriptExpr::Random, 2, 2},
    {"random_exponential", ScriptExpr::RandomExponential, 3, 3},
    {"random_gaussian", ScriptExpr::RandomGaussian, 3, 3},
};

} // namespace scriptarith

#endif
