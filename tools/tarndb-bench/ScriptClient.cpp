/*
 * Runs a script's expressions for one client. evaluate walks an expression tree recursively, reads
 * variables from the client's slots, hands random functions to draw and leaves most other
 * functions to apply. set, condition and sleepMicros are thin users of the same values, and a
 * failure comes back as false with its text passed up unchanged. All random numbers come from
 * next, whose four words of state advance with each call, so the same seed, client number and
 * order of evaluation give the same values.
 */
#include "ScriptClient.h"

#include "PgbenchScript.h"
#include "ScriptArithmetic.h"

#include <cmath>
#include <cstdio>

using namespace scriptarith;

// Keeps a reference to the script, which must outlive the client, but copies the initial
// variables, so one client's \set is not seen by another.
ScriptClient::ScriptClient(const PgbenchScript& script, int clientId, std::uint64_t seed)
    : m_Script(script), m_Vars(script.initial)
{
    // Each client's own stream, from the run's seed and its number.
    std::uint64_t s = seed ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(clientId + 1));
    // splitmix64 spreads the seed over the state. Its four outputs are always distinct, so the
    // state can't be all zeros, which xoshiro would never leave.
    for (std::uint64_t& word : m_Random) {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    // Comes after the copy of the initial values, so it replaces whatever this slot held there.
    if (script.clientIdSlot >= 0)
        m_Vars[static_cast<std::size_t>(script.clientIdSlot)] = ScriptValue::ofInt(clientId);
}

std::uint64_t ScriptClient::next()
{
    // k must lie in 1..63: with 0 the right shift would be by 64, which is undefined.
    auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    std::uint64_t* s = m_Random.data();
    // The result is taken from s[1] before the state moves on; the order of the updates below is
    // part of the generator.
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// rounding can't produce 1.
double ScriptClient::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::int64_t ScriptClient::uniform(std::int64_t lo, std::int64_t hi)
{
    // Subtracted as unsigned because hi - lo can exceed the signed range: INT64_MIN..INT64_MAX
    // gives 2^64 - 1.
    std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // __builtin_clzll is undefined for 0. This case also uses up no random number.
    if (span == 0)
        return lo;
    // Draws under the smallest mask that covers the span, without the bias of %.
    std::uint64_t mask = ~0ULL >> __builtin_clzll(span);
    std::uint64_t v;
    // For -5..5 the span is 10 and the mask 15, so 11 to 15 are drawn again. More than half of the
    // masked values fit, so fewer than two rounds are needed on average.
    do
        v = next() & mask;
    while (v > span);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v);
}

// out points into m_Vars, so a later write to that slot changes what it shows. Null counts as a
// value here; only Unset fails.
bool ScriptClient::lookUp(int slot, const ScriptValue*& out, std::string& error) const
{
    const ScriptValue& v = m_Vars[static_cast<std::size_t>(slot)];
    if (v.kind == ScriptValue::Unset) {
        error = "undefined variable \"" + m_Script.names[static_cast<std::size_t>(slot)] + "\"";
        return false;
    }
    out = &v;
    return true;
}

// Expects arguments without nulls, which evaluate has already filtered out.
bool ScriptClient::draw(const ScriptExpr& e, const ScriptValue* args, ScriptValue& out, std::string& error)
{
    std::int64_t lo = 0, hi = 0;
    double parameter = 0;
    if (!drawArgs(e.func, args, lo, hi, parameter, error))
        return false;
    if (e.func == ScriptExpr::Random) {
        out = ScriptValue::ofInt(uniform(lo, hi));
        return true;
    }
    const double width = static_cast<double>(hi - lo) + 1.0;
    if (e.func == ScriptExpr::RandomZipfian) {
        // Devroye's rejection method (Non-Uniform Random Variate Generation,
        // 1986, p. 550-551), the one pgbench documents, bounded to the range.
        const double s = parameter;
        const double b = std::pow(2.0, s - 1.0);
        const double n = width;
        for (;;) {
            // u is in (0, 1], since 0 raised to a negative power would be infinite.
            const double u = 1.0 - unit(), v = unit();
            const double x = std::floor(std::pow(u, -1.0 / (s - 1.0)));
            const double t = std::pow(1.0 + 1.0 / x, s - 1.0);
            // x is a rank from 1, and rank 1 becomes lo. Testing x <= n while x is still a double
            // keeps huge ranks out of the integer cast.
            if (v * x * (t - 1.0) / (b - 1.0) <= t / b && x <= n) {
                out = ScriptValue::ofInt(lo + static_cast<std::int64_t>(x) - 1);
                return true;
            }
        }
    }
    double r = 0;
    if (e.func == ScriptExpr::RandomExponential) {
        // u = 1 gives r = 0, hence lo; u near 0 gives r near 1, the rare end.
        double cut = std::exp(-parameter);
        double u = 1.0 - unit(); // (0, 1]
        r = -std::log(cut + (1.0 - cut) * u) / parameter;
    } else {
        double stdev;
        // A Box-Muller normal deviate, drawn again until it lies in [-parameter, parameter), which
        // the line after the loop maps to [0, 1). A deviate of 0 gives r = 0.5, so 1..10 yields 1
        // + 5 = 6.
        do {
            double r1 = 1.0 - unit(), r2 = 1.0 - unit();
            stdev = std::sqrt(-2.0 * std::log(r1)) * std::sin(2.0 * M_PI * r2);
        } while (stdev < -parameter || stdev >= parameter);
        r = (stdev + parameter) / (parameter * 2.0);
    }
    // If r rounds up to 1, 1..10 would give 11; the clamp turns that into 10.
    std::int64_t v = lo + static_cast<std::int64_t>(width * r);
    out = ScriptValue::ofInt(v > hi ? hi : v);
    return true;
}

bool ScriptClient::evaluate(const ScriptExpr& e, ScriptValue& out, std::string& error)
{
    switch (e.op) {
    case ScriptExpr::Const:
        out = e.value;
        return true;
    case ScriptExpr::Var: {
        const ScriptValue* v = nullptr;
        return lookUp(e.var, v, error) && resolve(*v, m_Script.names[static_cast<std::size_t>(e.var)], out, error);
    }
    case ScriptExpr::Case: {
        // The arguments lie flat as WHEN, THEN, WHEN, THEN, ELSE: five with an ELSE make two
        // pairs.
        const std::size_t pairs = (e.args.size() - (e.hasElse ? 1 : 0)) / 2;
        for (std::size_t i = 0; i < pairs; ++i) {
            ScriptValue when;
            bool taken = false;
            if (!evaluate(*e.args[2 * i], when, error) || !truth(when, taken, error))
                return false;
            // Only the branch taken is evaluated, so the others neither fail nor use up random
            // numbers.
            if (taken)
                return evaluate(*e.args[2 * i + 1], out, error);
        }
        if (e.hasElse)
            return evaluate(*e.args.back(), out, error);
        out = ScriptValue::ofNull();
        return true;
    }
    case ScriptExpr::Call: break;
    }
    if (e.func == ScriptExpr::And || e.func == ScriptExpr::Or) {
        // Null on the left is null; the right is evaluated only when it decides.
        // A side that is neither null nor a boolean is an error.
        auto side = [&](const ScriptExpr& x, bool& b, bool& isNull) {
            ScriptValue v;
            if (!evaluate(x, v, error))
                return false;
            isNull = v.kind == ScriptValue::Null;
            return isNull || toBool(v, b, error);
        };
        bool b = false, isNull = false;
        if (!side(*e.args[0], b, isNull))
            return false;
        // The right side runs after true AND or false OR, and its value is then the result: true
        // AND null is null, while false AND anything is false.
        if (!isNull && b != (e.func == ScriptExpr::Or) && !side(*e.args[1], b, isNull))
            return false;
        out = isNull ? ScriptValue::ofNull() : ScriptValue::ofBool(b);
        return true;
    }
    // Arguments on the stack for the usual few; a vector past that.
    ScriptValue few[3];
    std::vector<ScriptValue> many;
    ScriptValue* args = few;
    if (e.args.size() > 3) {
        many.resize(e.args.size());
        args = many.data();
    }
    // Left to right, which fixes the order in which nested random calls draw.
    for (std::size_t i = 0; i < e.args.size(); ++i)
        if (!evaluate(*e.args[i], args[i], error))
            return false;
    if (e.func == ScriptExpr::Debug) {
        std::fprintf(stderr, "debug(script=0,command=%zu): %s\n", m_Command + 1, args[0].describe().c_str());
        out = args[0];
        return true;
    }
    if (isRandom(e.func)) {
        // A null argument makes the result null without drawing.
        for (std::size_t i = 0; i < e.args.size(); ++i)
            if (args[i].kind == ScriptValue::Null) {
                out = args[i];
                return true;
            }
        return draw(e, args, out, error);
    }
    std::int64_t defaultSeed = 0;
    if (e.func == ScriptExpr::Hash || e.func == ScriptExpr::HashFnv1a || e.func == ScriptExpr::HashMurmur2 ||
        e.func == ScriptExpr::Permute) {
        ScriptValue seed;
        if (m_Script.defaultSeedSlot >= 0 &&
            !(resolve(m_Vars[static_cast<std::size_t>(m_Script.defaultSeedSlot)], "default_seed", seed, error) &&
              toInt(seed, defaultSeed, error)))
            return false;
    }
    ScriptValue result;
    if (!apply(e.func, args, e.args.size(), defaultSeed, result, error))
        return false;
    // Flips only the boolean, so negated belongs on tests that yield one; the parser sets it on IS
    // tests alone.
    if (e.negated) // IS NOT ..., NOTNULL
        result.b = !result.b;
    out = std::move(result);
    return true;
}

bool ScriptClient::set(const ScriptCommand& c, std::string& error)
{
    // Evaluated into a local first: a failure leaves the old value in place.
    ScriptValue v;
    if (!evaluate(*c.expr, v, error))
        return false;
    m_Vars[static_cast<std::size_t>(c.var)] = std::move(v);
    return true;
}

bool ScriptClient::condition(const ScriptCommand& c, bool& out, std::string& error)
{
    ScriptValue v;
    return evaluate(*c.expr, v, error) && truth(v, out, error);
}

bool ScriptClient::sleepMicros(const ScriptCommand& c, std::int64_t& micros, std::string& error)
{
    std::int64_t amount = c.sleepAmount;
    // A variable, when there is one, takes the place of the literal amount.
    if (c.var >= 0) {
        const ScriptValue* v = nullptr;
        ScriptValue r;
        if (!lookUp(c.var, v, error) || !resolve(*v, m_Script.names[static_cast<std::size_t>(c.var)], r, error) ||
            !toInt(r, amount, error))
            return false;
    }
    if (amount < 0)
        amount = 0;
    micros = amount * c.sleepUnitMicros;
    return true;
}
