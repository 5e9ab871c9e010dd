#ifndef TARNDB_BENCH_SCRIPTCLIENT_H
#define TARNDB_BENCH_SCRIPTCLIENT_H

#include "ScriptValue.h"

#include <array>
#include <cstdint>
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

    // Evaluates e; false with what is wrong (no file or line) in error. command
    // is the running command's place, from 0, for what debug() prints.
    bool evaluate(const ScriptExpr& e, ScriptValue& out, std::string& error);
    // Runs a \set; false with what is wrong in error.
    bool set(const ScriptCommand& c, std::string& error);
    // The length of a \sleep in microseconds; false with what is wrong.
    bool sleepMicros(const ScriptCommand& c, std::int64_t& micros, std::string& error);
    // The branch an \if or \elif takes.
    bool condition(const ScriptCommand& c, bool& out, std::string& error);

    const ScriptValue& value(int slot) const { return m_Vars[static_cast<std::size_t>(slot)]; }
    void setValue(int slot, ScriptValue v) { m_Vars[static_cast<std::size_t>(slot)] = std::move(v); }
    // The variable's value, or false with "undefined variable" for one not set yet.
    bool lookUp(int slot, const ScriptValue*& out, std::string& error) const;
    void setCommand(std::size_t command) { m_Command = command; }

    // Uniform in lo..hi, both included (lo <= hi).
    std::int64_t uniform(std::int64_t lo, std::int64_t hi);
    // In [0, 1).
    double unit();

    // The draws' state: a unit tried again draws what it drew the first time.
    using RandomState = std::array<std::uint64_t, 4>;
    RandomState randomState() const { return m_Random; }
    void restoreRandom(const RandomState& s) { m_Random = s; }

private:
    std::uint64_t next();
    bool draw(const ScriptExpr& e, const ScriptValue* args, ScriptValue& out, std::string& error);

    const PgbenchScript& m_Script;
    std::vector<ScriptValue> m_Vars;
    RandomState m_Random; // xoshiro256**: small enough to keep a copy per unit
    std::size_t m_Command = 0;
};

#endif
