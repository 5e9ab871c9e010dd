#ifndef TARNDB_BENCH_SCRIPTARITHMETIC_H
#define TARNDB_BENCH_SCRIPTARITHMETIC_H

#include "PgbenchScript.h"

#include <cstdint>
#include <string>

// pgbench's operators and its functions that draw nothing, on values already
// evaluated: the coercions, their errors, overflow and null as pgbench gives
// them. A text value (from --define or \gset) is read as a number, a boolean or
// null when an operator uses it. name() gives a variable's name for the error
// about a malformed text.
namespace scriptarith {

// The value a text stands for (other kinds as they are); false with the error.
bool resolve(const ScriptValue& v, const std::string& name, ScriptValue& out, std::string& error);

bool toInt(const ScriptValue& v, std::int64_t& out, std::string& error);
bool toDouble(const ScriptValue& v, double& out, std::string& error);
bool toBool(const ScriptValue& v, bool& out, std::string& error);
// \if's reading of a value: false for null, zero and false.
bool truth(const ScriptValue& v, bool& out, std::string& error);

// f on args (all resolved, none unset): an operator or a function other than
// And, Or, Debug and the random draws.
bool apply(ScriptExpr::Func f, const ScriptValue* args, std::size_t n, std::int64_t defaultSeed, ScriptValue& out,
           std::string& error);

std::int64_t hashMurmur2(std::int64_t v, std::int64_t seed);
std::int64_t hashFnv1a(std::int64_t v, std::int64_t seed);
// The place of i (modulo size) in a permutation of 0 .. size-1 chosen by seed.
std::int64_t permute(std::int64_t i, std::int64_t size, std::int64_t seed);

struct FuncInfo {
    const char* name;
    ScriptExpr::Func func;
    int minArgs, maxArgs; // maxArgs -1: any number
};

inline const FuncInfo kFuncs[] = {
    {"abs", ScriptExpr::Abs, 1, 1},
    {"debug", ScriptExpr::Debug, 1, 1},
    {"double", ScriptExpr::ToDouble, 1, 1},
    {"exp", ScriptExpr::Exp, 1, 1},
    {"greatest", ScriptExpr::Greatest, 1, -1},
    {"hash", ScriptExpr::Hash, 1, 2},
    {"hash_fnv1a", ScriptExpr::HashFnv1a, 1, 2},
    {"hash_murmur2", ScriptExpr::HashMurmur2, 1, 2},
    {"int", ScriptExpr::ToInt, 1, 1},
    {"least", ScriptExpr::Least, 1, -1},
    {"ln", ScriptExpr::Ln, 1, 1},
    {"mod", ScriptExpr::ModFunc, 2, 2},
    {"permute", ScriptExpr::Permute, 2, 3},
    {"pi", ScriptExpr::Pi, 0, 0},
    {"pow", ScriptExpr::Pow, 2, 2},
    {"power", ScriptExpr::Pow, 2, 2},
    {"random", ScriptExpr::Random, 2, 2},
    {"random_exponential", ScriptExpr::RandomExponential, 3, 3},
    {"random_gaussian", ScriptExpr::RandomGaussian, 3, 3},
    {"random_zipfian", ScriptExpr::RandomZipfian, 3, 3},
    {"sqrt", ScriptExpr::Sqrt, 1, 1},
};

// A call takes at most this many arguments when it runs, as in pgbench.
constexpr std::size_t kMaxCallArgs = 16;

bool isRandom(ScriptExpr::Func f);
// The bounds and parameter of a random draw, checked as pgbench checks them.
bool drawArgs(ScriptExpr::Func f, const ScriptValue* args, std::int64_t& lo, std::int64_t& hi, double& parameter,
              std::string& error);

} // namespace scriptarith

#endif
