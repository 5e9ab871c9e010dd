#include "ScriptArithmetic.h"

#include <cmath>
#include <cstdio>

namespace scriptarith {

namespace {

const char* kindName(const ScriptValue& v)
{
    switch (v.kind) {
    case ScriptValue::Bool: return "boolean";
    case ScriptValue::Int: return "int";
    case ScriptValue::Double: return "double";
    case ScriptValue::Null: return "NULL";
    default: return "string";
    }
}

// Returns false in every case, so that a coercion can return the call itself as its failure.
bool cannot(const ScriptValue& v, const char* to, std::string& error)
{
    error = std::string("cannot coerce ") + kindName(v) + " to " + to;
    return false;
}

std::string fixed(double v)
{
    if (std::isnan(v))
        return "NaN";
    // The longest double in this format has a sign, 309 digits, a point and 6 decimals, 317
    // characters in all, so nothing is cut.
    char text[400];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

} // namespace

bool resolve(const ScriptValue& v, const std::string& name, ScriptValue& out, std::string& error)
{
    if (v.kind != ScriptValue::Text) {
        out = v;
        return true;
    }
    return ScriptValue::parseText(name, v.text, out, error);
}

// Doubles are rounded, not cut off; in the default rounding mode halves go to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4. Booleans, null and text are errors.
bool toInt(const ScriptValue& v, std::int64_t& out, std::string& error)
{
    if (v.kind == ScriptValue::Int) {
        out = v.i;
        return true;
    }
    if (v.kind == ScriptValue::Double) {
        double r = std::rint(v.d);
        // The limit is 2^63, which a double holds exactly. -2^63 is a valid int64 and passes,
        // while +2^63 is one too many, hence < on one side and >= on the other. Converting a value
        // outside the range would be undefined behaviour.
        if (std::isnan(r) || r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) {
            error = "double to int overflow for " + fixed(v.d);
            return false;
        }
        out = static_cast<std::int64_t>(r);
        return true;
    }
    return cannot(v, "int", error);
}

// Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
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
    return cannot(v, "double", error);
}

// Takes real booleans only; the number 1 is an error here, whereas truth accepts it.
bool toBool(const ScriptValue& v, bool& out, std::string& error)
{
    if (v.kind == ScriptValue::Bool) {
        out = v.b;
        return true;
    }
    return cannot(v, "boolean", error);
}

bool truth(const ScriptValue& v, bool& out, std::string& error)
{
    switch (v.kind) {
    case ScriptValue::Null: out = false; return true;
    case ScriptValue::Bool: out = v.b; return true;
    case ScriptValue::Int: out = v.i != 0; return true;
    case ScriptValue::Double: out = v.d != 0; return true;
    default: return cannot(v, "boolean", error);
    }
}

namespace {

// Takes integers only and reports overflow as an error instead of wrapping. Division cuts toward
// zero and the remainder has the dividend's sign: -7 / 2 is -3 and -7 % 3 is -1.
bool intArith(ScriptExpr::Func f, std::int64_t x, std::int64_t y, ScriptValue& out, std::string& error)
{
    std::int64_t r = 0;
    switch (f) {
    case ScriptExpr::Add:
        if (__builtin_add_overflow(x, y, &r))
            return (error = "bigint add out of range", false);
        break;
    case ScriptExpr::Sub:
        if (__builtin_sub_overflow(x, y, &r))
            return (error = "bigint sub out of range", false);
        break;
    case ScriptExpr::Mul:
        if (__builtin_mul_overflow(x, y, &r))
            return (error = "bigint mul out of range", false);
        break;
    case ScriptExpr::Div:
        if (y == 0)
            return (error = "division by zero", false);
        // The quotient would be 2^63, one more than an int64 can hold.
        if (y == -1 && x == INT64_MIN)
            return (error = "bigint div out of range", false);
        r = x / y;
        break;
    default: // Mod: INT64_MIN % -1 traps on some machines, and is 0
        if (y == 0)
            return (error = "division by zero", false);
        r = y == -1 ? 0 : x % y;
        break;
    }
    out = ScriptValue::ofInt(r);
    return true;
}

// Reduces both values to an order of -1, 0 or 1, which the operator then reads. Operands that are
// not numbers fail in the coercion, so even two booleans cannot be compared here.
bool compare(ScriptExpr::Func f, const ScriptValue& a, const ScriptValue& b, ScriptValue& out, std::string& error)
{
    int order = 0;
    // One double is enough to compare both as doubles, so 1 < 1.5 is decided without rounding 1.5
    // to an int.
    if (a.kind == ScriptValue::Double || b.kind == ScriptValue::Double) {
        double x = 0, y = 0;
        if (!toDouble(a, x, error) || !toDouble(b, y, error))
            return false;
        order = x < y ? -1 : x > y ? 1 : 0;
        // An order of 2 satisfies only the test for Ne; all the other comparisons come out false.
        if (std::isnan(x) || std::isnan(y)) // NaN is equal to nothing, smaller than nothing
            order = 2;
    } else {
        std::int64_t x = 0, y = 0;
        if (!toInt(a, x, error) || !toInt(b, y, error))
            return false;
        order = x < y ? -1 : x > y ? 1 : 0;
    }
    bool r = false;
    switch (f) {
    case ScriptExpr::Eq: r = order == 0; break;
    case ScriptExpr::Ne: r = order != 0; break;
    case ScriptExpr::Lt: r = order == -1; break;
    case ScriptExpr::Le: r = order == -1 || order == 0; break;
    case ScriptExpr::Gt: r = order == 1; break;
    default: r = order == 1 || order == 0; break;
    }
    out = ScriptValue::ofBool(r);
    return true;
}

// The arguments are scanned for a double first, because a single one decides the type of the
// result: least(1, 2.5) gives 1 as a double, least(1, 2) gives it as an int. The first argument
// always becomes the first best, so the starting 0 never competes.
bool extreme(bool least, const ScriptValue* args, std::size_t n, ScriptValue& out, std::string& error)
{
    bool anyDouble = false;
    for (std::size_t i = 0; i < n; ++i)
        anyDouble = anyDouble || args[i].kind == ScriptValue::Double;
    if (anyDouble) {
        double best = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0;
            if (!toDouble(args[i], v, error))
                return false;
            if (i == 0 || (least ? v < best : v > best))
                best = v;
        }
        out = ScriptValue::ofDouble(best);
        return true;
    }
    std::int64_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v = 0;
        if (!toInt(args[i], v, error))
            return false;
        if (i == 0 || (least ? v < best : v > best))
            best = v;
    }
    out = ScriptValue::ofInt(best);
    return true;
}

// Writes n entries, so the caller's array must have room for as many as the function may take.
bool ints(const ScriptValue* args, std::size_t n, std::int64_t* out, std::string& error)
{
    for (std::size_t i = 0; i < n; ++i)
        if (!toInt(args[i], out[i], error))
            return false;
    return true;
}

bool doubles(const ScriptValue* args, std::size_t n, double* out, std::string& error)
{
    for (std::size_t i = 0; i < n; ++i)
        if (!toDouble(args[i], out[i], error))
            return false;
    return true;
}

} // namespace

// The order of the checks matters: null tests, then null arguments, then the argument limit, then
// the function itself. Apart from greatest, least, the hashes and permute, the cases index args by
// their fixed number of operands and do not look at n.
bool apply(ScriptExpr::Func f, const ScriptValue* args, std::size_t n, std::int64_t defaultSeed, ScriptValue& out,
           std::string& error)
{
    using E = ScriptExpr;
    // These must come before the null rule below, or "is null" would itself answer null. The tests
    // for true and false give false for a value that is not a boolean, not an error.
    if (f == E::IsNull || f == E::IsTrue || f == E::IsFalse) {
        const ScriptValue& a = args[0];
        bool r = f == E::IsNull ? a.kind == ScriptValue::Null
                                : a.kind == ScriptValue::Bool && a.b == (f == E::IsTrue);
        out = ScriptValue::ofBool(r);
        return true;
    }
    // Every other operator and function gives null for a null argument.
    for (std::size_t i = 0; i < n; ++i)
        if (args[i].kind == ScriptValue::Null) {
            out = ScriptValue::ofNull();
            return true;
        }
    // Comes after the null rule, so 17 arguments with a null among them give null and not this
    // error.
    if (n > kMaxCallArgs)
        return (error = "too many function arguments, maximum is 16", false);
    // Three integers are enough for permute, the longest user of this array; greatest and least
    // walk args themselves.
    std::int64_t iv[3] = {0, 0, 0};
    double dv[2] = {0, 0};
    switch (f) {
    case E::Add:
    case E::Sub:
    case E::Mul:
    case E::Div:
        // One double makes the whole operation double: 7 / 2 is 3, 7 / 2.0 is 3.5. Doubles are not
        // checked either, so 1.0 / 0 gives infinity where 1 / 0 is an error.
        if (args[0].kind == ScriptValue::Double || args[1].kind == ScriptValue::Double) {
            if (!doubles(args, 2, dv, error))
                return false;
            out = ScriptValue::ofDouble(f == E::Add   ? dv[0] + dv[1]
                                        : f == E::Sub ? dv[0] - dv[1]
                                        : f == E::Mul ? dv[0] * dv[1]
                                                      : dv[0] / dv[1]);
            return true;
        }
        return ints(args, 2, iv, error) && intArith(f, iv[0], iv[1], out, error);
    case E::Mod:
    // Doubles are rounded to integers first, so mod(7.6, 3) is 8 % 3 = 2.
    case E::ModFunc: return ints(args, 2, iv, error) && intArith(E::Mod, iv[0], iv[1], out, error);
    // Going through Sub brings its overflow check along: negating the smallest bigint is an error
    // here, unlike in Abs.
    case E::Neg: {
        // 0 - x, as pgbench reads a minus
        const ScriptValue operands[2] = {ScriptValue::ofInt(0), args[0]};
        return apply(E::Sub, operands, 2, defaultSeed, out, error);
    }
    case E::Eq:
    case E::Ne:
    case E::Lt:
    case E::Le:
    case E::Gt:
    case E::Ge: return compare(f, args[0], args[1], out, error);
    case E::BitAnd:
    case E::BitOr:
    case E::BitXor:
    case E::Lsh:
    case E::Rsh: {
        if (!ints(args, 2, iv, error))
            return false;
        const std::int64_t x = iv[0], y = iv[1];
        // Only the low six bits count, so a shift by 65 moves by 1 and a shift by -1 moves by 63.
        // Shifting by 64 or more, or by a negative count, would be undefined in C++.
        const int shift = static_cast<int>(y & 63); // as the machine shifts
        std::int64_t r = f == E::BitAnd   ? (x & y)
                         : f == E::BitOr  ? (x | y)
                         : f == E::BitXor ? (x ^ y)
                         : f == E::Lsh    ? static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << shift)
                                          : (x >> shift);
        out = ScriptValue::ofInt(r);
        return true;
    }
    case E::BitNot:
        if (!ints(args, 1, iv, error))
            return false;
        out = ScriptValue::ofInt(~iv[0]);
        return true;
    case E::Not: {
        bool b = false;
        // toBool and not truth, so "not 0" is an error.
        if (!toBool(args[0], b, error))
            return false;
        out = ScriptValue::ofBool(!b);
        return true;
    }
    case E::Abs:
        if (args[0].kind == ScriptValue::Int) {
            // The smallest bigint has no positive twin and stays itself, as in pgbench.
            const std::uint64_t u = static_cast<std::uint64_t>(args[0].i);
            out = ScriptValue::ofInt(static_cast<std::int64_t>(args[0].i < 0 ? 0 - u : u));
            return true;
        }
        if (!doubles(args, 1, dv, error))
            return false;
        out = ScriptValue::ofDouble(std::fabs(dv[0]));
        return true;
    case E::ToDouble:
        if (!doubles(args, 1, dv, error))
            return false;
        out = ScriptValue::ofDouble(dv[0]);
        return true;
    case E::ToInt:
        if (!ints(args, 1, iv, error))
            return false;
        out = ScriptValue::ofInt(iv[0]);
        return true;
    case E::Exp:
    case E::Ln:
    case E::Sqrt:
        if (!doubles(args, 1, dv, error))
            return false;
        // Arguments outside the domain raise no error: ln(0) gives minus infinity and sqrt(-1)
        // gives NaN.
        out = ScriptValue::ofDouble(f == E::Exp ? std::exp(dv[0]) : f == E::Ln ? std::log(dv[0]) : std::sqrt(dv[0]));
        return true;
    case E::Pi: out = ScriptValue::ofDouble(M_PI); return true;
    case E::Pow:
        if (!doubles(args, 2, dv, error))
            return false;
        out = ScriptValue::ofDouble(std::pow(dv[0], dv[1]));
        return true;
    case E::Greatest:
    case E::Least: return extreme(f == E::Least, args, n, out, error);
    case E::Hash:
    case E::HashMurmur2:
    case E::HashFnv1a:
        // The default goes in first and ints overwrites it only when a seed was passed: hash(5)
        // leaves {5, defaultSeed}, hash(5, 7) leaves {5, 7}.
        iv[1] = defaultSeed;
        if (!ints(args, n, iv, error))
            return false;
        out = ScriptValue::ofInt(f == E::HashFnv1a ? hashFnv1a(iv[0], iv[1]) : hashMurmur2(iv[0], iv[1]));
        return true;
    case E::Permute:
        // The same trick with the third place: permute(3, 10) uses the default seed, permute(3,
        // 10, 7) uses 7.
        iv[2] = defaultSeed;
        if (!ints(args, n, iv, error))
            return false;
        if (iv[1] <= 0)
            return (error = "permute size parameter must be greater than zero", false);
        out = ScriptValue::ofInt(permute(iv[0], iv[1], iv[2]));
        return true;
    // And, Or, Debug and the random draws end here; the caller has to deal with them before
    // calling apply.
    default: return (error = "not a pure function", false);
    }
}

// MurmurHash64A of the value's eight bytes.
std::int64_t hashMurmur2(std::int64_t v, std::int64_t seed)
{
    const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    // 8 * m mixes in the length, which is fixed at eight bytes. The arithmetic is unsigned because
    // the algorithm relies on wrapping.
    std::uint64_t h = static_cast<std::uint64_t>(seed) ^ (8 * m);
    std::uint64_t k = static_cast<std::uint64_t>(v);
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return static_cast<std::int64_t>(h);
}

// FNV-1a over the value's eight bytes, lowest first, from the basis xor the seed.
std::int64_t hashFnv1a(std::int64_t v, std::int64_t seed)
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(seed);
    const std::uint64_t u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        // Shifting picks the bytes by value, so the hash does not depend on the machine's byte
        // order.
        h ^= (u >> (8 * i)) & 0xff;
        h *= 0x100000001b3ULL;
    }
    return static_cast<std::int64_t>(h);
}

namespace {

// Moves state on by a constant and returns a scrambled copy, so successive calls on the same state
// give different keys.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

std::int64_t permute(std::int64_t i, std::int64_t size, std::int64_t seed)
{
    // Besides being the only possible answer for size 1, this keeps n - 1 above zero below, since
    // __builtin_clzll(0) is undefined.
    if (size <= 1)
        return 0;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    // C++ gives a remainder the sign of i, so negatives are moved up: with size 10, i = 13 gives 3
    // and i = -3 gives 7.
    std::int64_t r = i % size;
    std::uint64_t v = static_cast<std::uint64_t>(r < 0 ? r + size : r);
    // Rounds of bijections of 0 .. 2^bits-1 (multiply by an odd number, add,
    // xor-shift), walked again while the value lies past size: a bijection of
    // 0 .. size-1, as a block cipher on a small domain is made.
    const int bits = 64 - __builtin_clzll(n - 1);
    const std::uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
    // Adding 1 keeps the shift above zero; a shift by 0 would xor v with itself and turn every
    // value into 0.
    const int half = bits / 2 + 1;
    std::uint64_t state = static_cast<std::uint64_t>(seed);
    std::uint64_t keys[4][2];
    for (auto& k : keys) {
        // The multiplier has to be odd, since an even one would map different values to the same
        // result modulo 2^bits.
        k[0] = splitmix(state) | 1;
        k[1] = splitmix(state);
    }
    // With size 10, a result of 12 goes through the rounds again. This ends because the rounds
    // permute a finite domain: the walk started below n and at the latest comes back to its start.
    do {
        for (const auto& k : keys) {
            v = (v * k[0] + k[1]) & mask;
            v ^= v >> half;
        }
    } while (v >= n);
    return static_cast<std::int64_t>(v);
}

bool isRandom(ScriptExpr::Func f)
{
    return f == ScriptExpr::Random || f == ScriptExpr::RandomExponential || f == ScriptExpr::RandomGaussian ||
           f == ScriptExpr::RandomZipfian;
}

// Reads args[2] only for the draws that have a parameter; plain random reports 0 for it.
bool drawArgs(ScriptExpr::Func f, const ScriptValue* args, std::int64_t& lo, std::int64_t& hi, double& parameter,
              std::string& error)
{
    if (!toInt(args[0], lo, error) || !toInt(args[1], hi, error))
        return false;
    // Equal bounds are allowed and leave one possible value.
    if (lo > hi)
        return (error = "empty range given to random", false);
    std::int64_t span = 0;
    // The number of values, span + 1, must fit an int64 too: 1 to INT64_MAX passes, 0 to INT64_MAX
    // does not.
    if (__builtin_sub_overflow(hi, lo, &span) || span == INT64_MAX)
        return (error = "random range is too large", false);
    parameter = 0;
    if (f == ScriptExpr::Random)
        return true;
    if (!toDouble(args[2], parameter, error))
        return false;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well; the two checks below do the same.
    if (f == ScriptExpr::RandomExponential && !(parameter > 0))
        return (error = "exponential parameter must be greater than zero (not " + fixed(parameter) + ")", false);
    if (f == ScriptExpr::RandomGaussian && !(parameter >= 2.0))
        return (error = "gaussian parameter must be at least 2.000000 (not " + fixed(parameter) + ")", false);
    if (f == ScriptExpr::RandomZipfian && !(parameter >= 1.001 && parameter <= 1000))
        return (error = "zipfian parameter must be in range [1.001, 1000] (not " + fixed(parameter) + ")", false);
    return true;
}

} // namespace scriptarith
