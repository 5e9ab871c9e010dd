/*
 * Evaluates a script's expressions against one client's own variables and random generator. The
 * variables start as a copy of the script's initial values and carry over from one run of the
 * script to the next. The client number is mixed into the seed, so clients draw different
 * sequences while the same seed repeats them. set and sleepMicros work on top of this state; the
 * script itself is only read and must outlive the client.
 */
#include "ScriptClient.h"

#include "PgbenchScript.h"
#include "ScriptArithmetic.h"

#include <cmath>

using namespace scriptarith;

// --- running

ScriptClient::ScriptClient(const PgbenchScript& script, int clientId, std::uint64_t seed)
    : m_Script(script), m_Vars(script.initial), m_Random(seed ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(clientId + 1)))
{
    if (script.clientIdSlot >= 0)
        m_Vars[static_cast<std::size_t>(script.clientIdSlot)] = ScriptValue::ofInt(clientId);
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and never 1.
double ScriptClient::unit() { return static_cast<double>(m_Random() >> 11) * 0x1.0p-53; }

std::int64_t ScriptClient::uniform(std::int64_t lo, std::int64_t hi)
{
    // Unsigned, because hi - lo can exceed an int64. Zero is dealt with first, as __builtin_clzll
    // is undefined for it.
    std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span == 0)
        return lo;
    // Draws under the smallest mask that covers the span, without the bias of %.
    std::uint64_t mask = ~0ULL >> __builtin_clzll(span);
    // For 1 to 6 the span is 5 and the mask 7, so 6 and 7 are drawn again.
    std::uint64_t v;
    do
        v = m_Random() & mask;
    while (v > span);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v);
}

bool ScriptClient::evaluate(const ScriptExpr& e, ScriptValue& out, std::string& error)
{
    switch (e.op) {
    case ScriptExpr::Const:
        out = e.value;
        return true;
    case ScriptExpr::Var:
        out = m_Vars[static_cast<std::size_t>(e.var)];
        // A number from --define also carries its original text; dropped here, so the result
        // prints from its value.
        if (out.kind != ScriptValue::Text)
            out.text.clear();
        return true;
    case ScriptExpr::Neg: {
        ScriptValue a;
        return evaluate(*e.args[0], a, error) && negate(a, out, error);
    }
    case ScriptExpr::Call: {
        std::vector<ScriptValue> args(e.args.size());
        for (std::size_t i = 0; i < e.args.size(); ++i)
            if (!evaluate(*e.args[i], args[i], error))
                return false;
        if (!isRandom(e.func))
            return pureCall(e.func, args, out, error);
        std::int64_t lo = 0, hi = 0;
        double parameter = 0;
        if (!drawArgs(e.func, args, lo, hi, parameter, error))
            return false;
        const double width = static_cast<double>(hi - lo) + 1.0;
        double r = 0;
        if (e.func == ScriptExpr::Random) {
            out = ScriptValue::ofInt(uniform(lo, hi));
            return true;
        }
        if (e.func == ScriptExpr::RandomExponential) {
            // Inverts the cut-off exponential distribution: u = 1 gives r = 0, thus lo, and u near
            // 0 gives r near 1, so low values come up most.
            double cut = std::exp(-parameter);
            double u = 1.0 - unit(); // (0, 1]
            r = -std::log(cut + (1.0 - cut) * u) / parameter;
        } else {
            double stdev;
            // A Box-Muller normal draw, repeated until it lies within the parameter on both sides;
            // r1 is never 0, which keeps the logarithm finite.
            do {
                double r1 = 1.0 - unit(), r2 = 1.0 - unit();
                stdev = std::sqrt(-2.0 * std::log(r1)) * std::sin(2.0 * M_PI * r2);
            } while (stdev < -parameter || stdev >= parameter);
            r = (stdev + parameter) / (parameter * 2.0);
        }
        std::int64_t v = lo + static_cast<std::int64_t>(width * r);
        // Rounding can bring r up to 1, which would land on hi + 1.
        out = ScriptValue::ofInt(v > hi ? hi : v);
        return true;
    }
    default: {
        ScriptValue a, b;
        return evaluate(*e.args[0], a, error) && evaluate(*e.args[1], b, error) && arith(e.op, a, b, out, error);
    }
    }
}

bool ScriptClient::set(const ScriptCommand& c, std::string& error)
{
    ScriptValue v;
    if (!evaluate(*c.expr, v, error))
        return false;
    // Stored only after success, so a failed \set keeps the old value.
    m_Vars[static_cast<std::size_t>(c.var)] = std::move(v);
    return true;
}

bool ScriptClient::sleepMicros(const ScriptCommand& c, std::int64_t& micros, std::string& error)
{
    std::int64_t amount = c.sleepAmount;
    if (c.var >= 0 && !toInt(m_Vars[static_cast<std::size_t>(c.var)], amount, error))
        return false;
    if (amount < 0)
        amount = 0;
    micros = amount * c.sleepUnitMicros;
    return true;
}
