/*
 * Turns script text into a PgbenchScript: commands in order, a table of variable slots and a tree
 * for each \set expression. read() first enters the predefined variables and the defines, then
 * walks the text character by character, gathering a statement until a ';', a meta-command or the
 * end closes it, and handing lines that begin with a backslash to meta(). Each command is checked
 * against what the commands before it defined, and expressions are folded as they are read, so
 * that certain arithmetic errors show up before a run. The first problem ends the reading and
 * leaves its text in the caller's error string.
 */
#include "OneLine.h"
#include "PgbenchScript.h"
#include "ScriptArithmetic.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// In a statement a :NAME must begin with such a character, so the colon of an array slice like
// [1:2] stays plain text. The cast is needed because isalpha is undefined for a negative char.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Covers 0 and 0.0 alike, for the division check in fold(). A value of another kind counts as not
// zero.
bool isZero(const ScriptValue& v)
{
    return (v.kind == ScriptValue::Int && v.i == 0) || (v.kind == ScriptValue::Double && v.d == 0);
}

using namespace scriptarith;

// --- reading a script

class Reader {
public:
    // Keeps references to all four arguments, so they must outlive the reader. The per-slot state
    // starts empty and grows while reading, which makes one Reader good for one script.
    Reader(const std::string& path, const ScriptSettings& settings, PgbenchScript& s, std::string& error)
        : m_Path(path), m_Settings(settings), m_S(s), m_Error(error)
    {
    }

    bool read(const std::string& text);

private:
    // Returns false so that a caller can report and leave in one statement: return fail(...).
    bool fail(int line, const std::string& what)
    {
        m_Error = m_Path + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // Finds the name's slot or makes a new one. names, initial, m_Defined and m_Known are parallel
    // vectors indexed by slot and must grow together. A new slot is not yet defined: the caller
    // sets m_Defined once the variable really has a value.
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

// Puts the left operand in args[0] and the right one in args[1]; fold() relies on both being there
// for each two-sided operator.
std::unique_ptr<ScriptExpr> binary(ScriptExpr::Op op, std::unique_ptr<ScriptExpr> a, std::unique_ptr<ScriptExpr> b)
{
    auto e = std::make_unique<ScriptExpr>();
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
}

// Lowest precedence: terms joined by + and -. The tree built so far becomes the left operand of
// the next operator, so 10 - 3 - 2 reads as (10 - 3) - 2 = 5. It stops at the first character that
// is not its own and leaves p there, for the caller to judge: a ')' or ',' may be right inside a
// call and wrong at the top.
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

// Works like expr() one level tighter, for * / and %. Since its operands come from unary(), 2 * -3
// needs no parentheses, and 1 + 2 * 3 groups as 1 + (2 * 3).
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

// Signs bind tighter than any two-sided operator and may be repeated, as the function calls itself
// after each one. A plus leaves no node behind.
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

// Reads one parenthesised expression, variable, number or function call. On failure it returns
// null with what filled in, on success it leaves what alone; the levels above pass both on
// unchanged, and setCommand() depends on this pairing.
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
        // A slot alone is not enough: the variable must have a value at this point of the script,
        // from a define, a predefined name or an earlier \set.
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
            // Looks ahead with q and moves p only if a digit follows the e and its optional sign.
            // 1e5 is read whole as a double, while in 1e the number ends at 1 and the leftover
            // letter is refused below.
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
        // strtoll sets errno on a failure but does not clear it on success, so an ERANGE left by
        // an earlier call would otherwise refuse a good number.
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
        // Refuses text glued to a number, such as 12abc, here, where the message can still name
        // the number.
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
        // Function names are matched without regard to case, so RANDOM(1, 6) finds the same entry
        // as random(1, 6). Variable names, in contrast, are compared as written.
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
        // An empty argument list is taken here because expr() would report a missing value at the
        // ')'. Whether the function may go without arguments is decided by the count check below.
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

// Works out the tree bottom-up from the values certain at this point of the script. out is
// meaningful only with Fold::Value, and what is set with Fold::Error. The order of checks matters:
// an error in any operand outranks an unknown one, so a mistake is reported even beside a random
// draw.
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
        // Goes on past an unknown argument instead of returning at once, since a later one may
        // hold a certain error: least(:x, 1 / 0) fails even when :x is not known.
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            Fold f = fold(*e.args[i], args[i], what);
            if (f == Fold::Error)
                return f;
            unknown = unknown || f == Fold::Unknown;
        }
        if (unknown)
            return Fold::Unknown;
        // With all arguments known, drawArgs() is called just for its verdict on them, and lo, hi
        // and parameter are thrown away. The result stays Unknown because the value is drawn anew
        // in the run.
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
        // Needs only the right operand, so it stands before the test that both are known: :x / 0
        // is an error whatever :x holds, while 10 / :x with an unknown :x passes.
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

// Reads NAME EXPR, folds the expression and appends a Set command. Commands run in the order they
// are read, so what is learnt here about the variable holds for the commands that follow.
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
    // Covers both a failed parse and text left over after a complete expression. Once past it e is
    // not null, because a null result comes with a message.
    if (!what.empty())
        return fail(line, what);
    ScriptValue v;
    Fold f = fold(*e, v, what);
    if (f == Fold::Error)
        return fail(line, what);
    // The slot is made only after the expression has been read, so \set n :n + 1 is refused unless
    // n had a value before. The variable is certain from here on if the expression was: after \set
    // a 6 and \set b :a * 7, b is known to be 42, whereas a random draw makes an earlier certain
    // value uncertain again.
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

// Takes a length, an optional unit and nothing more. The words are split at white space, so the
// unit must stand apart: in \sleep 10ms the whole word 10ms is taken as the length and refused. A
// length given as a variable is stored by slot and its value is not checked here.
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
        // end must reach the end of the word, which rules out 5x and 1.5, and errno catches a
        // length beyond the range of long long.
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

// text is the whole command with its continuation lines already joined, beginning with the
// backslash. line is where the command began, so an error in a continued \set is reported at its
// first line.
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

// Splits at white space and nothing else, which is enough for finishSql(): comments have been
// taken out of the statement by then, and the ';' is not part of it.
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

// Decides whether a gathered statement is transaction control or plain SQL and appends the
// command. sql is the text to run, with its ? marks and without comments; source is the same
// stretch as written, kept for reports. params is emptied on success, ready for the next
// statement.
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
    // True if the statement is the first word alone or that word with exactly one of the listed
    // seconds: BEGIN and BEGIN WORK match, BEGIN ISOLATION LEVEL SERIALIZABLE does not and falls
    // to the branch that refuses options. w[0] exists because text is not empty here.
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
        // ROLLBACK is left out of this condition, so ROLLBACK TO a_savepoint goes on as an
        // ordinary SQL statement and does not close the open transaction.
        return fail(line, w[0] + " with options is not supported: the handle ends the transaction");
    }
    if (c.kind == ScriptCommand::Begin) {
        // The line number doubles as the flag for an open transaction, which works because lines
        // count from 1. It also lets this message and the one at the end of read() point to the
        // BEGIN.
        if (m_OpenedAt > 0)
            return fail(line, "BEGIN inside the transaction begun on line " + std::to_string(m_OpenedAt));
        m_OpenedAt = line;
        m_S.transactionControl = true;
    } else if (c.kind == ScriptCommand::Commit || c.kind == ScriptCommand::Rollback) {
        if (m_OpenedAt == 0)
            return fail(line, w[0] + " without BEGIN");
        m_OpenedAt = 0;
    } else {
        // Only real statements carry text and parameters and are counted in sqlCount; for BEGIN,
        // END and ROLLBACK the kind says it all.
        c.sql = text;
        c.params = params;
        ++m_S.sqlCount;
    }
    params.clear();
    m_S.commands.push_back(std::move(c));
    return true;
}

// Sets up the variables, then scans the text. The variables must come first, because a :NAME is
// resolved to its slot the moment it is met.
bool Reader::read(const std::string& t)
{
    // Predefined as pgbench defines them; --define may give scale another value.
    m_S.scaleSlot = slotFor("scale");
    m_S.initial[static_cast<std::size_t>(m_S.scaleSlot)] = ScriptValue::ofInt(m_Settings.scale);
    m_S.clientIdSlot = slotFor("client_id");
    m_S.seedSlot = slotFor("random_seed");
    // Clears the top bit so that the unsigned seed fits a signed bigint without turning negative:
    // a seed of 2^63 + 5 is seen by the script as 5.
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
        // A first pass over the lines, only to collect the names that \set gives. It has to come
        // before the real reading, since a \set further down already makes a define's value
        // uncertain for the commands above it.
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
        // The slot is sure to exist, as the loop above made one for each define. A define that is
        // never set again can take part in folding, so dividing by one that is zero fails at
        // reading.
        int slot = m_S.slotOf(d.first);
        if (!m_SetSomewhere.count(d.first))
            m_Known[static_cast<std::size_t>(slot)] = {true, m_S.initial[static_cast<std::size_t>(slot)]};
    }

    std::string sql;
    std::vector<int> params;
    std::size_t sqlStart = 0;
    // 0 means that no statement is open; otherwise it is the line where the open one began. White
    // space and comments between statements therefore add nothing to sql.
    int sqlLine = 0;
    int line = 1;
    bool lineBlank = true;
    const std::size_t n = t.size();
    // Called for each piece of a statement, but only the first call after endSql() has an effect.
    auto startSql = [&](std::size_t at) {
        if (sqlLine == 0) {
            sqlLine = line;
            sqlStart = at;
        }
    };
    // Closes the open statement, if there is one; a stray ';' is simply passed over. at is the
    // first position no longer part of the statement, so the source keeps its comments but not the
    // ';'.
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
        // Does not touch lineBlank, so an indented backslash still begins a meta-command. The
        // carriage return of a CR LF line end passes through here too.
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
            // Remembered now, because line moves on with each continuation joined below.
            int metaLine = line;
            std::string text;
            std::size_t j = i;
            while (j < n && t[j] != '\n') {
                // The backslash and the line end become one blank, so the words on both sides stay
                // apart. j > i keeps the command's own leading backslash from being taken for a
                // continuation. The loop stops at the final line feed without consuming it, and
                // the main loop counts it.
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
        // From here to the end of the line a backslash is ordinary statement text.
        lineBlank = false;
        if (c == '-' && next == '-') {
            // Leaves the line feed for the main loop, which counts it and adds it to an open
            // statement. Words on either side of the comment thus stay apart.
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
        // Quoted text is copied whole, so a ';', a comment sign or a :NAME inside it has no
        // effect. For the escape test the E must stand alone: in E'it\'s' the quote after the
        // backslash does not end the string, but in LIKE'a\' the E follows a K and the backslash
        // is an ordinary character.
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
                // A doubled quote stands for one quote inside the text, so both are stepped over
                // and the search goes on.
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
        // Must be tested before :NAME. In :aid::int the second colon of the cast would otherwise
        // make int look like a variable.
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
            // An undefined name is reported at the line where it stands, not where its statement
            // began.
            int slot = m_S.slotOf(name);
            if (slot < 0 || !m_Defined[static_cast<std::size_t>(slot)])
                return fail(line, "undefined variable \"" + name + "\"");
            // Adds one entry for each mark, even for a repeated name, because marks are bound by
            // position. With no defines, the built-in tpcb-like script has delta in slot 6 and aid
            // in slot 3, so "abalance + :delta WHERE aid = :aid" becomes "abalance + ? WHERE aid =
            // ?" with params 6, 3.
            sql += '?';
            params.push_back(slot);
            i = j;
            continue;
        }
        sql += c;
        ++i;
    }
    // The last statement needs no ';'. It has to be closed before the check for an open BEGIN, as
    // it may be the END.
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

// Empties out first, so nothing of an earlier script remains; path must therefore not refer to
// out.path. After a failure out holds what was read up to that point and should not be run.
bool parsePgbenchScript(const std::string& text, const std::string& path, const ScriptSettings& settings,
                        PgbenchScript& out, std::string& error)
{
    out = PgbenchScript();
    out.path = path;
    Reader reader(path, settings, out, error);
    return reader.read(text);
}

// Opens the file in binary mode, so line ends reach the reader as they are in the file. If it
// cannot be opened, out is left untouched.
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

// Returns plain script text for parsePgbenchScript(). The draws grow with :scale: at scale 10, aid
// is drawn from 1 to 1000000, tid from 1 to 100 and bid from 1 to 10. Once read, tpcb-like gives
// eleven commands: four \set, BEGIN, five SQL statements and END. select-only has no BEGIN, so its
// transactionControl stays false.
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
