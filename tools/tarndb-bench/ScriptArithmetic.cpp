#include "ScriptArithmetic.h"

#include <cmath>
#include <cstdio>

namespace scriptarith {

// --- arithmetic as pgbench does it: whole numbers unless a side has a fraction

bool toInt(const ScriptValue& v, std::int64_t& out, std::string& error)
{
    if (v.kind == ScriptValue::Int) {
        out = v.i;
        return true;
    }
    if (v.kind == ScriptValue::Double) {
        // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives
        // 4.
        double r = std::rint(v.d);
        // The limits are -2^63 and 2^63. The upper one is excluded because it is one more than the
        // largest int64, and casting a value outside the range would be undefined.
        if (std::isnan(r) || r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) {
            error = "double to int overflow";
            return false;
        }
        out = static_cast<std::int64_t>(r);
        return true;
    }
    error = "the value \"" + v.text + "\" is not a number";
    return false;
}

namespace {

// Whole numbers beyond 2^53 can lose their lowest digits here.
bool toDouble(const ScriptValue& v, double& out, std::string& error)
{
    if (v.kind == ScriptValue::Int) {
        out = static_cast<double>(v.i);
        return true;
    }
    if (v.kind == ScriptValue::Double) {
        out = v.d;
        return true;
    }
    error = "the value \"" + v.text + "\" is not a number";
    return false;
}

} // namespace

// The result is whole only if both sides are: 7 / 2 gives 3, 7 / 2.0 gives 3.5. Mod is the
// exception and rounds its sides first, so 7.6 % 3 is 8 % 3 = 2.
bool arith(ScriptExpr::Op op, const ScriptValue& a, const ScriptValue& b, ScriptValue& out, std::string& error)
{
    if (a.kind == ScriptValue::Text || b.kind == ScriptValue::Text) {
        error = "the value \"" + (a.kind == ScriptValue::Text ? a.text : b.text) + "\" is not a number";
        return false;
    }
    if (op == ScriptExpr::Mod || (a.kind == ScriptValue::Int && b.kind == ScriptValue::Int)) {
        std::int64_t x = 0, y = 0, r = 0;
        if (!toInt(a, x, error) || !toInt(b, y, error))
            return false;
        bool overflow = false;
        switch (op) {
        case ScriptExpr::Add: overflow = __builtin_add_overflow(x, y, &r); break;
        case ScriptExpr::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
        case ScriptExpr::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
        case ScriptExpr::Div:
        case ScriptExpr::Mod:
            if (y == 0) {
                error = "division by zero";
                return false;
            }
            if (y == -1) {
                // INT64_MIN / -1 does not fit; INT64_MIN % -1 traps on some machines.
                overflow = op == ScriptExpr::Div && x == INT64_MIN;
                // Any x leaves remainder 0 by -1, so no division is done, and x is negated only
                // once overflow is ruled out.
                r = op == ScriptExpr::Div ? (overflow ? 0 : -x) : 0;
            } else {
                // Division cuts towards zero and the remainder takes the sign of x: -7 / 2 is -3
                // and -7 % 2 is -1.
                r = op == ScriptExpr::Div ? x / y : x % y;
            }
            break;
        default: break;
        }
        if (overflow) {
            error = "bigint out of range";
            return false;
        }
        out = ScriptValue::ofInt(r);
        return true;
    }
    double x = 0, y = 0;
    // The results can be ignored: texts were refused at the top, and a number always converts.
    toDouble(a, x, error);
    toDouble(b, y, error);
    double r = 0;
    switch (op) {
    case ScriptExpr::Add: r = x + y; break;
    case ScriptExpr::Sub: r = x - y; break;
    case ScriptExpr::Mul: r = x * y; break;
    case ScriptExpr::Div:
        // Tested for doubles too, so 1 / 0.0 is an error and not infinity.
        if (y == 0) {
            error = "division by zero";
            return false;
        }
        r = x / y;
        break;
    default: break;
    }
    out = ScriptValue::ofDouble(r);
    return true;
}

// As 0 - a it shares the overflow check: the smallest int64 gives "bigint out of range".
bool negate(const ScriptValue& a, ScriptValue& out, std::string& error)
{
    return arith(ScriptExpr::Sub, ScriptValue::ofInt(0), a, out, error);
}

// abs, least and greatest: the same whatever the client.
bool pureCall(ScriptExpr::Func f, const std::vector<ScriptValue>& args, ScriptValue& out, std::string& error)
{
    // Refusing texts first lets the code below tell whole numbers and doubles apart with one test.
    // It relies on the argument counts in kFuncs: at least one each.
    for (const ScriptValue& a : args)
        if (a.kind == ScriptValue::Text) {
            error = "the value \"" + a.text + "\" is not a number";
            return false;
        }
    if (f == ScriptExpr::Abs) {
        const ScriptValue& a = args[0];
        if (a.kind == ScriptValue::Double) {
            out = ScriptValue::ofDouble(std::fabs(a.d));
            return true;
        }
        if (a.i == INT64_MIN) {
            error = "bigint out of range";
            return false;
        }
        out = ScriptValue::ofInt(a.i < 0 ? -a.i : a.i);
        return true;
    }
    // A single double makes the result a double: least(1, 2.5) is 1.0. Without one the comparison
    // stays in int64 and is exact for large values.
    bool anyDouble = false;
    for (const ScriptValue& a : args)
        anyDouble = anyDouble || a.kind == ScriptValue::Double;
    const bool least = f == ScriptExpr::Least;
    if (anyDouble) {
        double best = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            double v = 0;
            toDouble(args[i], v, error);
            if (i == 0 || (least ? v < best : v > best))
                best = v;
        }
        out = ScriptValue::ofDouble(best);
    } else {
        std::int64_t best = 0;
        for (std::size_t i = 0; i < args.size(); ++i)
            if (i == 0 || (least ? args[i].i < best : args[i].i > best))
                best = args[i].i;
        out = ScriptValue::ofInt(best);
    }
    return true;
}

namespace {

const char* funcName(ScriptExpr::Func f)
{
    for (const FuncInfo& i : kFuncs)
        if (i.func == f)
            return i.name;
    return "?";
}

} // namespace

// Whatever is not listed here counts as a draw, so a new function without randomness must be added
// to this line.
bool isRandom(ScriptExpr::Func f) { return f != ScriptExpr::Abs && f != ScriptExpr::Least && f != ScriptExpr::Greatest; }

// The bounds and parameter of a random draw, checked as pgbench checks them.
bool drawArgs(ScriptExpr::Func f, const std::vector<ScriptValue>& args, std::int64_t& lo, std::int64_t& hi,
              double& parameter, std::string& error)
{
    // Bounds with a fraction are rounded: 1.4 and 5.5 draw from 1 to 6.
    if (!toInt(args[0], lo, error) || !toInt(args[1], hi, error))
        return false;
    if (lo > hi) {
        error = std::string("empty range given to ") + funcName(f) + "()";
        return false;
    }
    std::int64_t span = 0;
    // The number of values is span + 1 and has to fit an int64 as well: 1 to INT64_MAX passes, 0
    // to INT64_MAX does not.
    if (__builtin_sub_overflow(hi, lo, &span) || span == INT64_MAX) {
        error = std::string("range too large for ") + funcName(f) + "()";
        return false;
    }
    // random has no third argument, so args[2] may be read only after this return.
    parameter = 0;
    if (f == ScriptExpr::Random)
        return true;
    if (!toDouble(args[2], parameter, error))
        return false;
    char text[96];
    // Written as a negation so that NaN is refused too.
    if (f == ScriptExpr::RandomExponential && !(parameter > 0)) {
        std::snprintf(text, sizeof text, "exponential parameter must be greater than zero (not %g)", parameter);
        error = text;
        return false;
    }
    // The minimum also keeps redraws rare in ScriptClient::evaluate: at 2.0 about 5 in 100 normal
    // draws fall outside.
    if (f == ScriptExpr::RandomGaussian && !(parameter >= 2.0)) {
        std::snprintf(text, sizeof text, "gaussian parameter must be at least 2.0 (not %g)", parameter);
        error = text;
        return false;
    }
    return true;
}

} // namespace scriptarith
