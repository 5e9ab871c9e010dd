#ifndef TARNDB_BENCH_SCRIPTCLIENT_H
#define TARNDB_BENCH_SCRIPTCLIENT_H

#include "ScriptValue.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct PgbenchScript;
struct ScriptCommand;
struct ScriptExpr;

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
