#include "PgbenchScript.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

ScriptValue ScriptValue::ofInt(std::int64_t v)
{
    ScriptValue s;
    s.kind = Int;
    s.i = v;
    return s;
}

ScriptValue ScriptValue::ofDouble(double v)
{
    ScriptValue s;
    s.kind = Double;
    s.d = v;
    return s;
}

ScriptValue ScriptValue::ofDefine(const std::string& v)
{
    ScriptValue s;
    s.text = v; // bound as given; the number is for expressions
    s.kind = Text;
    if (v.empty())
        return s;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') {
        s.kind = Int;
        s.i = n;
        return s;
    }
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    if (errno == 0 && *end == '\0' && v.find_first_of("0123456789") != std::string::npos &&
        v.find_first_of("xXnN") == std::string::npos) {
        s.kind = Double;
        s.d = d;
    }
    return s;
}

std::string ScriptValue::toString() const
{
    if (!text.empty() || kind == Text)
        return text;
    if (kind == Int)
        return std::to_string(i);
    char out[40];
    std::snprintf(out, sizeof out, "%.15g", d);
    return out;
}

int PgbenchScript::slotOf(const std::string& name) const
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}

namespace {

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string oneLine(const std::string& s)
{
    std::string out;
    bool space = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// --- arithmetic as pgbench does it: whole numbers unless a side has a fraction

bool toInt(const ScriptValue& v, std::int64_t& out, std::string& error)
{
    if (v.kind == ScriptValue::Int) {
        out = v.i;
        return true;
    }
    if (v.kind == ScriptValue::Double) {
        double r = std::rint(v.d);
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

bool isZero(const ScriptValue& v)
{
    return (v.kind == ScriptValue::Int && v.i == 0) || (v.kind == ScriptValue::Double && v.d == 0);
}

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
                r = op == ScriptExpr::Div ? (overflow ? 0 : -x) : 0;
            } else {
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
    toDouble(a, x, error);
    toDouble(b, y, error);
    double r = 0;
    switch (op) {
    case ScriptExpr::Add: r = x + y; break;
    case ScriptExpr::Sub: r = x - y; break;
    case ScriptExpr::Mul: r = x * y; break;
    case ScriptExpr::Div:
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

bool negate(const ScriptValue& a, ScriptValue& out, std::string& error)
{
    return arith(ScriptExpr::Sub, ScriptValue::ofInt(0), a, out, error);
}

// abs, least and greatest: the same whatever the client.
bool pureCall(ScriptExpr::Func f, const std::vector<ScriptValue>& args, ScriptValue& out, std::string& error)
{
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

struct FuncInfo {
    const char* name;
    ScriptExpr::Func func;
    int minArgs, maxArgs;
};

const FuncInfo kFuncs[] = {
    {"abs", ScriptExpr::Abs, 1, 1},
    {"least", ScriptExpr::Least, 1, 1000},
    {"greatest", ScriptExpr::Greatest, 1, 1000},
    {"random", ScriptExpr::Random, 2, 2},
    {"random_exponential", ScriptExpr::RandomExponential, 3, 3},
    {"random_gaussian", ScriptExpr::RandomGaussian, 3, 3},
};

const char* funcName(ScriptExpr::Func f)
{
    for (const FuncInfo& i : kFuncs)
        if (i.func == f)
            return i.name;
    return "?";
}

bool isRandom(ScriptExpr::Func f) { return f != ScriptExpr::Abs && f != ScriptExpr::Least && f != ScriptExpr::Greatest; }

// The bounds and parameter of a random draw, checked as pgbench checks them.
bool drawArgs(ScriptExpr::Func f, const std::vector<ScriptValue>& args, std::int64_t& lo, std::int64_t& hi,
              double& parameter, std::string& error)
{
    if (!toInt(args[0], lo, error) || !toInt(args[1], hi, error))
        return false;
    if (lo > hi) {
        error = std::string("empty range given to ") + funcName(f) + "()";
        return false;
    }
    std::int64_t span = 0;
    if (__builtin_sub_overflow(hi, lo, &span) || span == INT64_MAX) {
        error = std::string("range too large for ") + funcName(f) + "()";
        return false;
    }
    parameter = 0;
    if (f == ScriptExpr::Random)
        return true;
    if (!toDouble(args[2], parameter, error))
        return false;
    char text[96];
    if (f == ScriptExpr::RandomExponential && !(parameter > 0)) {
        std::snprintf(text, sizeof text, "exponential parameter must be greater than zero (not %g)", parameter);
        error = text;
        return false;
    }
    if (f == ScriptExpr::RandomGaussian && !(parameter >= 2.0)) {
        std::snprintf(text, sizeof text, "gaussian parameter must be at least 2.0 (not %g)", parameter);
        error = text;
        return false;
    }
    return true;
}

// --- reading a script

class Reader {
public:
    Reader(const std::string& path, const ScriptSettings& settings, PgbenchScript& s, std::string& error)
        : m_Path(path), m_Settings(settings), m_S(s), m_Error(error)
    {
    }

    bool read(const std::string& text);

private:
    bool fail(int line, const std::string& what)
    {
        m_Error = m_Path + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    int slotFor(const std::string& name)
    {
        int slot = m_S.slotOf(name);
        if (slot >= 0)
            return slot;
        m_S.names.push_back(name);
        m_S.initial.push_back(ScriptValue::ofInt(0));
        m_Defined.push_back(false);
        m_Known.emplace_back(false, ScriptValue());
        return static_cast<int>(m_S.names.size()) - 1;
    }

    bool meta(const std::string& text, int line);
    bool setCommand(const std::string& rest, int line);
    bool sleepCommand(const std::string& rest, int line);
    bool finishSql(const std::string& sql, const std::string& source, std::vector<int>& params, int line);

    // The expression parser, on one \set's text.
    std::unique_ptr<ScriptExpr> expr(const std::string& t, std::size_t& p, std::string& what);
    std::unique_ptr<ScriptExpr> term(const std::string& t, std::size_t& p, std::string& what);
    std::unique_ptr<ScriptExpr> unary(const std::string& t, std::size_t& p, std::string& what);
    std::unique_ptr<ScriptExpr> primary(const std::string& t, std::size_t& p, std::string& what);

    // What the expression is worth before the run: Unknown for a draw or a
    // variable that changes; an error for what can never work, such as a
    // division by a zero that is certain.
    enum class Fold { Value, Unknown, Error };
    Fold fold(const ScriptExpr& e, ScriptValue& out, std::string& what);

    const std::string& m_Path;
    const ScriptSettings& m_Settings;
    PgbenchScript& m_S;
    std::string& m_Error;
    std::vector<bool> m_Defined;                           // by slot: has a value at this point
    std::vector<std::pair<bool, ScriptValue>> m_Known;     // by slot: its value is certain
    std::set<std::string> m_SetSomewhere;                  // every \set's variable
    int m_OpenedAt = 0;                                    // the open BEGIN's line, 0 when none
};

void skipSpace(const std::string& t, std::size_t& p)
{
    while (p < t.size() && std::isspace(static_cast<unsigned char>(t[p])))
        ++p;
}

std::unique_ptr<ScriptExpr> binary(ScriptExpr::Op op, std::unique_ptr<ScriptExpr> a, std::unique_ptr<ScriptExpr> b)
{
    auto e = std::make_unique<ScriptExpr>();
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
}

std::unique_ptr<ScriptExpr> Reader::expr(const std::string& t, std::size_t& p, std::string& what)
{
    auto left = term(t, p, what);
    while (left) {
        skipSpace(t, p);
        if (p >= t.size() || (t[p] != '+' && t[p] != '-'))
            break;
        ScriptExpr::Op op = t[p++] == '+' ? ScriptExpr::Add : ScriptExpr::Sub;
        auto right = term(t, p, what);
        if (!right)
            return nullptr;
        left = binary(op, std::move(left), std::move(right));
    }
    return left;
}

std::unique_ptr<ScriptExpr> Reader::term(const std::string& t, std::size_t& p, std::string& what)
{
    auto left = unary(t, p, what);
    while (left) {
        skipSpace(t, p);
        if (p >= t.size() || (t[p] != '*' && t[p] != '/' && t[p] != '%'))
            break;
        char c = t[p++];
        ScriptExpr::Op op = c == '*' ? ScriptExpr::Mul : c == '/' ? ScriptExpr::Div : ScriptExpr::Mod;
        auto right = unary(t, p, what);
        if (!right)
            return nullptr;
        left = binary(op, std::move(left), std::move(right));
    }
    return left;
}

std::unique_ptr<ScriptExpr> Reader::unary(const std::string& t, std::size_t& p, std::string& what)
{
    skipSpace(t, p);
    if (p < t.size() && (t[p] == '-' || t[p] == '+')) {
        bool minus = t[p++] == '-';
        auto inner = unary(t, p, what);
        if (!inner || !minus)
            return inner;
        // A literal's minus belongs to the literal, so that the smallest bigint reads.
        if (inner->op == ScriptExpr::Const && inner->value.kind == ScriptValue::Double) {
            inner->value.d = -inner->value.d;
            return inner;
        }
        auto e = std::make_unique<ScriptExpr>();
        e->op = ScriptExpr::Neg;
        e->args.push_back(std::move(inner));
        return e;
    }
    return primary(t, p, what);
}

std::unique_ptr<ScriptExpr> Reader::primary(const std::string& t, std::size_t& p, std::string& what)
{
    skipSpace(t, p);
    if (p >= t.size()) {
        what = "the expression ends where a value is wanted";
        return nullptr;
    }
    char c = t[p];
    if (c == '(') {
        ++p;
        auto inner = expr(t, p, what);
        if (!inner)
            return nullptr;
        skipSpace(t, p);
        if (p >= t.size() || t[p] != ')') {
            what = "unbalanced parentheses";
            return nullptr;
        }
        ++p;
        return inner;
    }
    if (c == ':') {
        std::size_t b = ++p;
        while (p < t.size() && identChar(t[p]))
            ++p;
        std::string name = t.substr(b, p - b);
        if (name.empty()) {
            what = "':' without a variable name";
            return nullptr;
        }
        int slot = m_S.slotOf(name);
        if (slot < 0 || !m_Defined[static_cast<std::size_t>(slot)]) {
            what = "undefined variable \"" + name + "\"";
            return nullptr;
        }
        auto e = std::make_unique<ScriptExpr>();
        e->op = ScriptExpr::Var;
        e->var = slot;
        return e;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
        std::size_t b = p;
        bool fraction = false;
        while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p])))
            ++p;
        if (p < t.size() && t[p] == '.') {
            fraction = true;
            ++p;
            while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p])))
                ++p;
        }
        if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < t.size() && (t[q] == '+' || t[q] == '-'))
                ++q;
            if (q < t.size() && std::isdigit(static_cast<unsigned char>(t[q]))) {
                fraction = true;
                p = q;
                while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p])))
                    ++p;
            }
        }
        std::string number = t.substr(b, p - b);
        auto e = std::make_unique<ScriptExpr>();
        errno = 0;
        if (fraction) {
            if (number == ".") {
                what = "unexpected '.'";
                return nullptr;
            }
            e->value = ScriptValue::ofDouble(std::strtod(number.c_str(), nullptr));
        } else {
            long long v = std::strtoll(number.c_str(), nullptr, 10);
            if (errno == ERANGE) {
                what = "bigint out of range: " + number;
                return nullptr;
            }
            e->value = ScriptValue::ofInt(v);
        }
        if (p < t.size() && identChar(t[p])) {
            what = "unexpected '" + std::string(1, t[p]) + "' after " + number;
            return nullptr;
        }
        return e;
    }
    if (identStart(c)) {
        std::size_t b = p;
        while (p < t.size() && identChar(t[p]))
            ++p;
        std::string name = t.substr(b, p - b);
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        skipSpace(t, p);
        if (p >= t.size() || t[p] != '(') {
            what = "unexpected word '" + t.substr(b, p - b) + "' (a variable is written :" + t.substr(b, p - b) + ")";
            return nullptr;
        }
        const FuncInfo* info = nullptr;
        for (const FuncInfo& i : kFuncs)
            if (name == i.name)
                info = &i;
        if (info == nullptr) {
            what = "unknown function " + name + "()";
            return nullptr;
        }
        ++p;
        auto e = std::make_unique<ScriptExpr>();
        e->op = ScriptExpr::Call;
        e->func = info->func;
        skipSpace(t, p);
        if (p < t.size() && t[p] == ')') {
            ++p;
        } else {
            for (;;) {
                auto arg = expr(t, p, what);
                if (!arg)
                    return nullptr;
                e->args.push_back(std::move(arg));
                skipSpace(t, p);
                if (p < t.size() && t[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < t.size() && t[p] == ')') {
                    ++p;
                    break;
                }
                what = p >= t.size() ? "unbalanced parentheses" : "unexpected '" + std::string(1, t[p]) + "'";
                return nullptr;
            }
        }
        int n = static_cast<int>(e->args.size());
        if (n < info->minArgs || n > info->maxArgs) {
            what = name + "() wants " +
                   (info->minArgs == info->maxArgs ? std::to_string(info->minArgs)
                                                   : "at least " + std::to_string(info->minArgs)) +
                   (info->maxArgs == 1 ? " argument" : " arguments") + ", not " + std::to_string(n);
            return nullptr;
        }
        return e;
    }
    if (c == ')')
        what = "unbalanced parentheses";
    else
        what = "unexpected '" + std::string(1, c) + "'";
    return nullptr;
}

Reader::Fold Reader::fold(const ScriptExpr& e, ScriptValue& out, std::string& what)
{
    switch (e.op) {
    case ScriptExpr::Const:
        out = e.value;
        return Fold::Value;
    case ScriptExpr::Var: {
        const auto& k = m_Known[static_cast<std::size_t>(e.var)];
        if (!k.first)
            return Fold::Unknown;
        out = k.second;
        return Fold::Value;
    }
    case ScriptExpr::Neg: {
        ScriptValue a;
        Fold f = fold(*e.args[0], a, what);
        if (f != Fold::Value)
            return f;
        return negate(a, out, what) ? Fold::Value : Fold::Error;
    }
    case ScriptExpr::Call: {
        std::vector<ScriptValue> args(e.args.size());
        bool unknown = false;
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            Fold f = fold(*e.args[i], args[i], what);
            if (f == Fold::Error)
                return f;
            unknown = unknown || f == Fold::Unknown;
        }
        if (unknown)
            return Fold::Unknown;
        if (isRandom(e.func)) {
            std::int64_t lo = 0, hi = 0;
            double parameter = 0;
            return drawArgs(e.func, args, lo, hi, parameter, what) ? Fold::Unknown : Fold::Error;
        }
        return pureCall(e.func, args, out, what) ? Fold::Value : Fold::Error;
    }
    default: {
        ScriptValue a, b;
        Fold fa = fold(*e.args[0], a, what);
        if (fa == Fold::Error)
            return fa;
        Fold fb = fold(*e.args[1], b, what);
        if (fb == Fold::Error)
            return fb;
        if (fb == Fold::Value && (e.op == ScriptExpr::Div || e.op == ScriptExpr::Mod) && isZero(b)) {
            what = "division by zero";
            return Fold::Error;
        }
        if (fa != Fold::Value || fb != Fold::Value)
            return Fold::Unknown;
        return arith(e.op, a, b, out, what) ? Fold::Value : Fold::Error;
    }
    }
}

bool Reader::setCommand(const std::string& rest, int line)
{
    std::size_t p = 0;
    skipSpace(rest, p);
    std::size_t b = p;
    while (p < rest.size() && identChar(rest[p]))
        ++p;
    std::string name = rest.substr(b, p - b);
    std::size_t q = p;
    skipSpace(rest, q);
    if (name.empty() || q >= rest.size() || (p < rest.size() && !std::isspace(static_cast<unsigned char>(rest[p]))))
        return fail(line, "\\set wants a variable name and an expression");
    std::string what;
    auto e = expr(rest, q, what);
    if (e) {
        skipSpace(rest, q);
        if (q < rest.size())
            what = rest[q] == ')' ? "unbalanced parentheses" : "unexpected '" + std::string(1, rest[q]) + "'";
    }
    if (!what.empty())
        return fail(line, what);
    ScriptValue v;
    Fold f = fold(*e, v, what);
    if (f == Fold::Error)
        return fail(line, what);
    int slot = slotFor(name);
    m_Defined[static_cast<std::size_t>(slot)] = true;
    m_Known[static_cast<std::size_t>(slot)] = {f == Fold::Value, v};
    ScriptCommand c;
    c.kind = ScriptCommand::Set;
    c.line = line;
    c.source = oneLine("\\set " + rest);
    c.var = slot;
    c.expr = std::move(e);
    m_S.commands.push_back(std::move(c));
    return true;
}

bool Reader::sleepCommand(const std::string& rest, int line)
{
    std::istringstream words(rest);
    std::string amount, unit, extra;
    words >> amount >> unit >> extra;
    if (amount.empty())
        return fail(line, "\\sleep wants a length");
    if (!extra.empty())
        return fail(line, "\\sleep takes a length and a unit, not '" + extra + "'");
    ScriptCommand c;
    c.kind = ScriptCommand::Sleep;
    c.line = line;
    c.source = oneLine("\\sleep " + rest);
    if (amount[0] == ':') {
        std::string name = amount.substr(1);
        int slot = m_S.slotOf(name);
        if (slot < 0 || !m_Defined[static_cast<std::size_t>(slot)])
            return fail(line, "undefined variable \"" + name + "\"");
        c.var = slot;
    } else {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(amount.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < 0)
            return fail(line, "\\sleep wants a whole number or a :variable, not '" + amount + "'");
        c.sleepAmount = v;
    }
    if (unit.empty() || unit == "s")
        c.sleepUnitMicros = 1000000;
    else if (unit == "ms")
        c.sleepUnitMicros = 1000;
    else if (unit == "us")
        c.sleepUnitMicros = 1;
    else
        return fail(line, "unknown time unit '" + unit + "' (us, ms or s)");
    m_S.commands.push_back(std::move(c));
    return true;
}

bool Reader::meta(const std::string& text, int line)
{
    std::size_t p = 1; // past the backslash
    while (p < text.size() && identChar(text[p]))
        ++p;
    std::string name = text.substr(1, p - 1);
    std::string rest = text.substr(p);
    if (name == "set")
        return setCommand(rest, line);
    if (name == "sleep")
        return sleepCommand(rest, line);
    return fail(line, "unknown command \\" + name + " (tarndb-bench reads \\set and \\sleep)");
}

std::vector<std::string> upperWords(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        for (char& c : w)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(w);
    }
    return out;
}

bool Reader::finishSql(const std::string& sql, const std::string& source, std::vector<int>& params, int line)
{
    std::string text = sql;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t b = 0;
    while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    text = text.substr(b);
    if (text.empty()) {
        params.clear();
        return true;
    }
    ScriptCommand c;
    c.kind = ScriptCommand::Sql;
    c.line = line;
    c.source = oneLine(source);
    std::vector<std::string> w = upperWords(text);
    auto only = [&](const char* first, std::initializer_list<const char*> seconds) {
        if (w[0] != first)
            return false;
        if (w.size() == 1)
            return true;
        for (const char* s : seconds)
            if (w.size() == 2 && w[1] == s)
                return true;
        return false;
    };
    if (only("BEGIN", {"TRANSACTION", "WORK"}) || (w.size() == 2 && w[0] == "START" && w[1] == "TRANSACTION")) {
        c.kind = ScriptCommand::Begin;
    } else if (w[0] == "BEGIN" || (w.size() > 1 && w[0] == "START" && w[1] == "TRANSACTION")) {
        return fail(line, "BEGIN with options is not supported: the handle begins the transaction (write BEGIN alone)");
    } else if (only("END", {"TRANSACTION", "WORK"}) || only("COMMIT", {"TRANSACTION", "WORK"})) {
        c.kind = ScriptCommand::Commit;
    } else if (only("ROLLBACK", {"TRANSACTION", "WORK"}) || only("ABORT", {"TRANSACTION", "WORK"})) {
        c.kind = ScriptCommand::Rollback;
    } else if (w[0] == "COMMIT" || w[0] == "END" || w[0] == "ABORT") {
        return fail(line, w[0] + " with options is not supported: the handle ends the transaction");
    }
    if (c.kind == ScriptCommand::Begin) {
        if (m_OpenedAt > 0)
            return fail(line, "BEGIN inside the transaction begun on line " + std::to_string(m_OpenedAt));
        m_OpenedAt = line;
        m_S.transactionControl = true;
    } else if (c.kind == ScriptCommand::Commit || c.kind == ScriptCommand::Rollback) {
        if (m_OpenedAt == 0)
            return fail(line, w[0] + " without BEGIN");
        m_OpenedAt = 0;
    } else {
        c.sql = text;
        c.params = params;
        ++m_S.sqlCount;
    }
    params.clear();
    m_S.commands.push_back(std::move(c));
    return true;
}

bool Reader::read(const std::string& t)
{
    // Predefined as pgbench defines them; --define may give scale another value.
    m_S.scaleSlot = slotFor("scale");
    m_S.initial[static_cast<std::size_t>(m_S.scaleSlot)] = ScriptValue::ofInt(m_Settings.scale);
    m_S.clientIdSlot = slotFor("client_id");
    m_S.seedSlot = slotFor("random_seed");
    m_S.initial[static_cast<std::size_t>(m_S.seedSlot)] =
        ScriptValue::ofInt(static_cast<std::int64_t>(m_Settings.seed & 0x7fffffffffffffffULL));
    for (int s : {m_S.scaleSlot, m_S.clientIdSlot, m_S.seedSlot})
        m_Defined[static_cast<std::size_t>(s)] = true;
    for (const auto& d : m_Settings.defines) {
        int slot = slotFor(d.first);
        m_S.initial[static_cast<std::size_t>(slot)] = ScriptValue::ofDefine(d.second);
        m_Defined[static_cast<std::size_t>(slot)] = true;
    }
    // A value is certain before the run only if no \set changes it.
    {
        std::istringstream lines(t);
        std::string l;
        while (std::getline(lines, l)) {
            std::size_t p = 0;
            skipSpace(l, p);
            if (l.compare(p, 4, "\\set") == 0) {
                std::istringstream w(l.substr(p + 4));
                std::string name;
                w >> name;
                m_SetSomewhere.insert(name);
            }
        }
    }
    for (const auto& d : m_Settings.defines) {
        int slot = m_S.slotOf(d.first);
        if (!m_SetSomewhere.count(d.first))
            m_Known[static_cast<std::size_t>(slot)] = {true, m_S.initial[static_cast<std::size_t>(slot)]};
    }

    std::string sql;
    std::vector<int> params;
    std::size_t sqlStart = 0;
    int sqlLine = 0;
    int line = 1;
    bool lineBlank = true;
    const std::size_t n = t.size();
    auto startSql = [&](std::size_t at) {
        if (sqlLine == 0) {
            sqlLine = line;
            sqlStart = at;
        }
    };
    auto endSql = [&](std::size_t at) {
        bool ok = sqlLine == 0 || finishSql(sql, t.substr(sqlStart, at - sqlStart), params, sqlLine);
        sql.clear();
        sqlLine = 0;
        return ok;
    };
    for (std::size_t i = 0; i < n;) {
        char c = t[i];
        char next = i + 1 < n ? t[i + 1] : '\0';
        if (c == '\n') {
            ++line;
            lineBlank = true;
            if (sqlLine)
                sql += '\n';
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (sqlLine)
                sql += c;
            ++i;
            continue;
        }
        if (c == '\\' && lineBlank) {
            // A meta-command ends the statement before it, and its own line; a
            // backslash at the end of the line continues it.
            if (!endSql(i))
                return false;
            int metaLine = line;
            std::string text;
            std::size_t j = i;
            while (j < n && t[j] != '\n') {
                if (t[j] == '\\' && j + 1 < n && t[j + 1] == '\n' && j > i) {
                    text += ' ';
                    j += 2;
                    ++line;
                    continue;
                }
                if (t[j] == '\\' && j + 2 < n && t[j + 1] == '\r' && t[j + 2] == '\n' && j > i) {
                    text += ' ';
                    j += 3;
                    ++line;
                    continue;
                }
                text += t[j++];
            }
            if (!meta(text, metaLine))
                return false;
            i = j;
            continue;
        }
        lineBlank = false;
        if (c == '-' && next == '-') {
            while (i < n && t[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && next == '*') {
            std::size_t end = t.find("*/", i + 2);
            std::size_t stop = end == std::string::npos ? n : end + 2;
            for (std::size_t k = i; k < stop; ++k)
                line += t[k] == '\n';
            if (sqlLine)
                sql += ' ';
            i = stop;
            continue;
        }
        if (c == '\'' || c == '"') {
            startSql(i);
            // E'...' strings take backslash escapes.
            bool escapes = c == '\'' && !sql.empty() && (sql.back() == 'E' || sql.back() == 'e') &&
                           (sql.size() == 1 || !identChar(sql[sql.size() - 2]));
            std::size_t j = i + 1;
            for (; j < n; ++j) {
                if (escapes && t[j] == '\\') {
                    ++j;
                    continue;
                }
                if (t[j] == c) {
                    if (j + 1 < n && t[j + 1] == c)
                        ++j;
                    else
                        break;
                }
            }
            std::size_t stop = j < n ? j + 1 : n;
            for (std::size_t k = i; k < stop; ++k)
                line += t[k] == '\n';
            sql.append(t, i, stop - i);
            i = stop;
            continue;
        }
        if (c == ';') {
            if (!endSql(i))
                return false;
            ++i;
            continue;
        }
        startSql(i);
        if (c == ':' && next == ':') {
            sql += "::";
            i += 2;
            continue;
        }
        if (c == ':' && identStart(next)) {
            std::size_t b = i + 1, j = i + 1;
            while (j < n && identChar(t[j]))
                ++j;
            std::string name = t.substr(b, j - b);
            int slot = m_S.slotOf(name);
            if (slot < 0 || !m_Defined[static_cast<std::size_t>(slot)])
                return fail(line, "undefined variable \"" + name + "\"");
            sql += '?';
            params.push_back(slot);
            i = j;
            continue;
        }
        sql += c;
        ++i;
    }
    if (!endSql(n))
        return false;
    if (m_OpenedAt > 0)
        return fail(m_OpenedAt, "BEGIN without END");
    if (m_S.commands.empty()) {
        m_Error = "the workload file " + m_Path + " holds no SQL statement";
        return false;
    }
    return true;
}

} // namespace

bool parsePgbenchScript(const std::string& text, const std::string& path, const ScriptSettings& settings,
                        PgbenchScript& out, std::string& error)
{
    out = PgbenchScript();
    out.path = path;
    Reader reader(path, settings, out, error);
    return reader.read(text);
}

bool readPgbenchScript(const std::string& path, const ScriptSettings& settings, PgbenchScript& out,
                       std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the workload file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parsePgbenchScript(text.str(), path, settings, out, error);
}

std::string builtinPgbenchScript(const std::string& name)
{
    // As pgbench 15 has them (pgbench --show-script).
    static const char kDraws[] = "\\set aid random(1, 100000 * :scale)\n"
                                 "\\set bid random(1, 1 * :scale)\n"
                                 "\\set tid random(1, 10 * :scale)\n"
                                 "\\set delta random(-5000, 5000)\n";
    if (name == "tpcb-like")
        return std::string(kDraws) +
               "BEGIN;\n"
               "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n"
               "UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE tid = :tid;\n"
               "UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;\n"
               "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, "
               "CURRENT_TIMESTAMP);\n"
               "END;\n";
    if (name == "simple-update")
        return std::string(kDraws) +
               "BEGIN;\n"
               "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n"
               "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, "
               "CURRENT_TIMESTAMP);\n"
               "END;\n";
    if (name == "select-only")
        return "\\set aid random(1, 100000 * :scale)\n"
               "SELECT abalance FROM pgbench_accounts WHERE aid = :aid;\n";
    return std::string();
}

// --- running

ScriptClient::ScriptClient(const PgbenchScript& script, int clientId, std::uint64_t seed)
    : m_Script(script), m_Vars(script.initial), m_Random(seed ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(clientId + 1)))
{
    if (script.clientIdSlot >= 0)
        m_Vars[static_cast<std::size_t>(script.clientIdSlot)] = ScriptValue::ofInt(clientId);
}

double ScriptClient::unit() { return static_cast<double>(m_Random() >> 11) * 0x1.0p-53; }

std::int64_t ScriptClient::uniform(std::int64_t lo, std::int64_t hi)
{
    std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span == 0)
        return lo;
    // Draws under the smallest mask that covers the span, without the bias of %.
    std::uint64_t mask = ~0ULL >> __builtin_clzll(span);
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
            double cut = std::exp(-parameter);
            double u = 1.0 - unit(); // (0, 1]
            r = -std::log(cut + (1.0 - cut) * u) / parameter;
        } else {
            double stdev;
            do {
                double r1 = 1.0 - unit(), r2 = 1.0 - unit();
                stdev = std::sqrt(-2.0 * std::log(r1)) * std::sin(2.0 * M_PI * r2);
            } while (stdev < -parameter || stdev >= parameter);
            r = (stdev + parameter) / (parameter * 2.0);
        }
        std::int64_t v = lo + static_cast<std::int64_t>(width * r);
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
