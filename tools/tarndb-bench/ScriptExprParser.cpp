/*
 * Turns the text of one expression into a tree of ScriptExpr nodes by recursive descent. Each
 * precedence level reads its operands from the next tighter level and loops over its own
 * operators, so chains group to the left, and parentheses, CASE and function arguments start again
 * at the loosest level. All levels share one cursor that only moves forward. A null node means
 * failure: callers pass it straight up, and the first message recorded is the one kept. Variables
 * take slots in the script as they are met, even if the parse fails later.
 */
#include "ScriptExprParser.h"

#include "ScriptArithmetic.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

using Expr = std::unique_ptr<ScriptExpr>;
using E = ScriptExpr;

// Bytes with the high bit set count as letters, so UTF-8 names pass. The cast matters because
// isalpha is undefined for negative values.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// A null b means a one-argument call, so callers must check the right operand first: a failed one
// would otherwise silently make a binary operator unary.
Expr call(E::Func f, Expr a, Expr b = nullptr)
{
    auto e = std::make_unique<ScriptExpr>();
    e->op = E::Call;
    e->func = f;
    e->args.push_back(std::move(a));
    if (b)
        e->args.push_back(std::move(b));
    return e;
}

// Leaves op at its default, which has to be Const for evaluate to return the value.
Expr constant(ScriptValue v)
{
    auto e = std::make_unique<ScriptExpr>();
    e->value = std::move(v);
    return e;
}

// Precedence, lowest first, as pgbench's: OR; AND; NOT; IS and the comparisons
// (which do not chain); the bit operators and ~; + -; * / %; unary minus.
class Parser {
public:
    Parser(const std::string& t, PgbenchScript& s, std::string& error) : m_T(t), m_S(s), m_Error(error) {}

    Expr whole()
    {
        Expr e = orLevel();
        // Text left over after a complete expression is an error: "1 2" stops at the 2, and "(1))"
        // at the second closing parenthesis.
        if (e && !atEnd()) {
            skip();
            return fail(m_T[m_P] == ')' ? "unbalanced parentheses" : "unexpected '" + std::string(1, m_T[m_P]) + "'");
        }
        return e;
    }

private:
    Expr fail(const std::string& what)
    {
        // The first failure is nearest the cause, so later ones don't overwrite it. Returning null
        // lets callers write return fail(...).
        if (m_Error.empty())
            m_Error = what;
        return nullptr;
    }

    void skip()
    {
        while (m_P < m_T.size() && std::isspace(static_cast<unsigned char>(m_T[m_P])))
            ++m_P;
    }
    bool atEnd()
    {
        skip();
        return m_P >= m_T.size();
    }
    bool peek(const char* op)
    {
        skip();
        // Matches a plain prefix, so "<" also matches "<<" and "<=", and callers must try the
        // longer operators first. The cursor may stand at the end of the text but not past it,
        // where compare would throw.
        return m_T.compare(m_P, std::strlen(op), op) == 0;
    }
    bool take(const char* op)
    {
        if (!peek(op))
            return false;
        m_P += std::strlen(op);
        return true;
    }
    // A keyword, any case, not the start of a longer word.
    bool peekWord(const char* word)
    {
        skip();
        const std::size_t n = std::strlen(word);
        // The character after the word must not continue it, so "or" doesn't match the start of
        // "order".
        return m_T.size() - m_P >= n && strncasecmp(m_T.c_str() + m_P, word, n) == 0 &&
               (m_P + n == m_T.size() || !identChar(m_T[m_P + n]));
    }
    bool takeWord(const char* word)
    {
        if (!peekWord(word))
            return false;
        m_P += std::strlen(word);
        return true;
    }

    // left WORD right WORD right ..., left to right.
    template <class Next>
    Expr chain(const char* word, E::Func f, Next next)
    {
        // a OR b OR c becomes Or(Or(a, b), c). next is the member function for the tighter level.
        Expr left = (this->*next)();
        while (left && takeWord(word)) {
            Expr right = (this->*next)();
            if (!right)
                return nullptr;
            left = call(f, std::move(left), std::move(right));
        }
        return left;
    }
    Expr orLevel() { return chain("or", E::Or, &Parser::andLevel); }
    Expr andLevel() { return chain("and", E::And, &Parser::notLevel); }

    Expr notLevel()
    {
        // Calls itself so that NOT NOT x works. Since the operand goes down to isLevel, NOT a = b
        // means NOT (a = b).
        if (takeWord("not")) {
            Expr inner = notLevel();
            return inner ? call(E::Not, std::move(inner)) : nullptr;
        }
        return isLevel();
    }

    // Writes f and moves past the operator only on a match.
    bool comparison(E::Func& f)
    {
        // < and > alone are left out, because as prefixes they would also take the first half of a
        // shift.
        static const struct {
            const char* text;
            E::Func func;
        } ops[] = {{"<>", E::Ne}, {"!=", E::Ne}, {"<=", E::Le}, {">=", E::Ge}, {"=", E::Eq}};
        skip();
        for (const auto& o : ops)
            if (take(o.text)) {
                f = o.func;
                return true;
            }
        // < and > but not the shifts
        if ((peek("<") && !peek("<<")) || (peek(">") && !peek(">>"))) {
            // <= and >= were taken by the table above, so one character is the whole operator
            // here.
            f = m_T[m_P] == '<' ? E::Lt : E::Gt;
            ++m_P;
            return true;
        }
        return false;
    }

    Expr isLevel()
    {
        Expr left = bitLevel();
        // True while left is a bare comparison. a < b < c is refused, but an IS test clears the
        // flag, so a < b IS TRUE = c is accepted.
        bool compared = false;
        while (left) {
            E::Func f;
            // Words match only as a whole, so "is" further down can't take the start of "isnull".
            const bool isNull = takeWord("isnull");
            const bool notNull = !isNull && takeWord("notnull");
            if (isNull || notNull) {
                left = call(E::IsNull, std::move(left));
                left->negated = notNull;
                compared = false;
            } else if (takeWord("is")) {
                const bool negated = takeWord("not");
                // Abs only marks that no known word followed, as none of the IS tests uses it.
                E::Func test = takeWord("null") ? E::IsNull : takeWord("true") ? E::IsTrue
                               : takeWord("false")                              ? E::IsFalse
                                                                                : E::Abs;
                if (test == E::Abs)
                    return fail("IS wants NULL, TRUE or FALSE after it");
                left = call(test, std::move(left));
                left->negated = negated;
                compared = false;
            } else if (comparison(f)) {
                if (compared)
                    return fail("comparisons do not chain: write (a < b) AND (b < c)");
                // The right side stops before IS, so a = b IS NULL tests the result of the
                // comparison.
                Expr right = bitLevel();
                if (!right)
                    return nullptr;
                left = call(f, std::move(left), std::move(right));
                compared = true;
            } else {
                break;
            }
        }
        return left;
    }

    Expr bitOperand() { return addLevel(); }

    // The bit operators share one level, unlike in C: 1 | 2 & 4 is (1 | 2) & 4, which is 0.
    // Addition binds tighter, so 1 << 2 + 1 is 1 << 3.
    Expr bitLevel()
    {
        Expr left = bitOperand();
        while (left) {
            E::Func f;
            if (take("<<"))
                f = E::Lsh;
            else if (take(">>"))
                f = E::Rsh;
            else if (take("&"))
                f = E::BitAnd;
            else if (take("|"))
                f = E::BitOr;
            else if (take("#"))
                f = E::BitXor;
            else
                break;
            Expr right = bitOperand();
            if (!right)
                return nullptr;
            left = call(f, std::move(left), std::move(right));
        }
        return left;
    }

    Expr addLevel()
    {
        // Grouping to the left matters for minus: 10 - 4 - 3 is (10 - 4) - 3, or 3.
        Expr left = mulLevel();
        while (left) {
            skip();
            if (m_P >= m_T.size() || (m_T[m_P] != '+' && m_T[m_P] != '-'))
                break;
            E::Func f = m_T[m_P++] == '+' ? E::Add : E::Sub;
            Expr right = mulLevel();
            if (!right)
                return nullptr;
            left = call(f, std::move(left), std::move(right));
        }
        return left;
    }

    Expr mulLevel()
    {
        // Operands come from unary, so a sign is allowed after an operator, as in 2 * -3.
        Expr left = unary();
        while (left) {
            skip();
            if (m_P >= m_T.size() || (m_T[m_P] != '*' && m_T[m_P] != '/' && m_T[m_P] != '%'))
                break;
            const char c = m_T[m_P++];
            Expr right = unary();
            if (!right)
                return nullptr;
            left = call(c == '*' ? E::Mul : c == '/' ? E::Div : E::Mod, std::move(left), std::move(right));
        }
        return left;
    }

    Expr unary()
    {
        skip();
        // A leading plus leaves no node behind, so it doesn't check that its operand is a number.
        if (take("+"))
            return unary();
        // ~ binds less than + and *, wherever it stands: ~ 1 + 1 is ~(1 + 1).
        if (take("~")) {
            // Reached from mulLevel too, so 2 * ~ 1 + 1 is 2 * ~(1 + 1), or -6.
            Expr inner = addLevel();
            return inner ? call(E::BitNot, std::move(inner)) : nullptr;
        }
        if (peek("-")) {
            ++m_P;
            skip();
            // The smallest bigint is written as a minus and a literal one past the largest.
            if (m_T.compare(m_P, 19, "9223372036854775808") == 0 &&
                (m_P + 19 == m_T.size() || (!identChar(m_T[m_P + 19]) && m_T[m_P + 19] != '.'))) {
                // number() would refuse this literal as out of range, so minus and digits are
                // taken together. It works only for a unary minus: in 0 - 9223372036854775808
                // addLevel has already used the sign, and the literal fails.
                m_P += 19;
                return constant(ScriptValue::ofInt(INT64_MIN));
            }
            Expr inner = unary();
            return inner ? call(E::Neg, std::move(inner)) : nullptr;
        }
        return primary();
    }

    // Starts on a digit or a dot. A dot or an exponent makes the constant a double, so 1., .5 and
    // 2e3 are doubles and 2000 is a bigint.
    Expr number()
    {
        const std::size_t b = m_P;
        bool fraction = false;
        auto digits = [&] {
            while (m_P < m_T.size() && std::isdigit(static_cast<unsigned char>(m_T[m_P])))
                ++m_P;
        };
        digits();
        if (m_P < m_T.size() && m_T[m_P] == '.') {
            fraction = true;
            ++m_P;
            digits();
        }
        if (m_P < m_T.size() && (m_T[m_P] == 'e' || m_T[m_P] == 'E')) {
            std::size_t q = m_P + 1;
            if (q < m_T.size() && (m_T[q] == '+' || m_T[q] == '-'))
                ++q;
            // The exponent is taken only if a digit follows. Otherwise the cursor stays on the e,
            // and the check below reports it: 1e fails with "unexpected 'e' after 1".
            if (q < m_T.size() && std::isdigit(static_cast<unsigned char>(m_T[q]))) {
                fraction = true;
                m_P = q;
                digits();
            }
        }
        const std::string text = m_T.substr(b, m_P - b);
        if (text == ".")
            return fail("unexpected '.'");
        if (m_P < m_T.size() && identChar(m_T[m_P]))
            return fail("unexpected '" + std::string(1, m_T[m_P]) + "' after " + text);
        // The conversions set errno on a range error but don't clear it on success, so an old
        // ERANGE would reject a good number.
        errno = 0;
        if (fraction) {
            double d = std::strtod(text.c_str(), nullptr);
            if (errno == ERANGE)
                return fail("double constant overflow (" + text + ")");
            return constant(ScriptValue::ofDouble(d));
        }
        // Base 10 is given outright, so 010 is ten and not octal.
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE)
            return fail("bigint constant out of range: " + text);
        return constant(ScriptValue::ofInt(v));
    }

    // The word CASE is already consumed. WHEN, THEN and ELSE parts go into one flat list, the
    // layout evaluate expects: CASE WHEN a THEN 1 ELSE 2 END gives a, 1, 2 with hasElse set.
    Expr caseExpr()
    {
        auto e = std::make_unique<ScriptExpr>();
        e->op = E::Case;
        while (takeWord("when")) {
            // Stops before THEN by itself, as no level knows that word as an operator.
            Expr when = orLevel();
            if (!when)
                return nullptr;
            if (!takeWord("then"))
                return fail("CASE: THEN expected after WHEN's condition");
            Expr then = orLevel();
            if (!then)
                return nullptr;
            e->args.push_back(std::move(when));
            e->args.push_back(std::move(then));
        }
        // The form with an operand, CASE :x WHEN 1 ..., also ends here, because WHEN has to follow
        // CASE directly.
        if (e->args.empty())
            return fail("CASE wants at least one WHEN ... THEN ...");
        if (takeWord("else")) {
            Expr otherwise = orLevel();
            if (!otherwise)
                return nullptr;
            e->args.push_back(std::move(otherwise));
            e->hasElse = true;
        }
        if (!takeWord("end"))
            return fail("CASE without END");
        return e;
    }

    // The cursor must be on the opening parenthesis, which primary has just peeked at; spaces
    // between name and parenthesis are allowed.
    Expr function(const std::string& name)
    {
        const scriptarith::FuncInfo* info = nullptr;
        for (const auto& i : scriptarith::kFuncs)
            if (strcasecmp(name.c_str(), i.name) == 0)
                info = &i;
        if (info == nullptr)
            return fail("unknown function " + name + "()");
        ++m_P; // (
        auto e = std::make_unique<ScriptExpr>();
        e->op = E::Call;
        e->func = info->func;
        // An empty list is read here and left to the count check below, so a function that needs
        // arguments gets the message about their number.
        if (!take(")")) {
            for (;;) {
                Expr arg = orLevel();
                if (!arg)
                    return nullptr;
                e->args.push_back(std::move(arg));
                if (take(","))
                    continue;
                if (take(")"))
                    break;
                // atEnd is asked first because there is no character to quote at the end of the
                // text.
                return fail(atEnd() ? "unbalanced parentheses" : "unexpected '" + std::string(1, m_T[m_P]) + "'");
            }
        }
        const int n = static_cast<int>(e->args.size());
        // A negative maxArgs means no upper limit.
        if (n < info->minArgs || (info->maxArgs >= 0 && n > info->maxArgs)) {
            std::string wants = info->maxArgs < 0                ? "at least " + std::to_string(info->minArgs)
                                : info->minArgs == info->maxArgs ? std::to_string(info->minArgs)
                                                                 : std::to_string(info->minArgs) + " or " +
                                                                       std::to_string(info->maxArgs);
            return fail(std::string(info->name) + "() wants " + wants +
                        (wants == "1" || wants == "at least 1" ? " argument" : " arguments") + ", not " +
                        std::to_string(n));
        }
        return e;
    }

    // Chooses by the first character. Null, true, false and case are recognised before function
    // names.
    Expr primary()
    {
        skip();
        if (m_P >= m_T.size())
            return fail("the expression ends where a value is wanted");
        const char c = m_T[m_P];
        if (c == '(') {
            ++m_P;
            Expr inner = orLevel();
            if (!inner)
                return nullptr;
            if (!take(")"))
                return fail("unbalanced parentheses");
            return inner;
        }
        if (c == ':') {
            // No spaces are skipped after the colon. The name may start with a digit, since
            // identChar is the only test.
            const std::size_t b = ++m_P;
            while (m_P < m_T.size() && identChar(m_T[m_P]))
                ++m_P;
            if (m_P == b)
                return fail("':' without a variable name");
            auto e = std::make_unique<ScriptExpr>();
            e->op = E::Var;
            e->var = m_S.slotFor(m_T.substr(b, m_P - b));
            return e;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
            return number();
        if (identStart(c)) {
            const std::size_t b = m_P;
            while (m_P < m_T.size() && identChar(m_T[m_P]))
                ++m_P;
            const std::string word = m_T.substr(b, m_P - b);
            if (strcasecmp(word.c_str(), "null") == 0)
                return constant(ScriptValue::ofNull());
            // Only two words get here, and "true" is the one with four letters.
            if (strcasecmp(word.c_str(), "true") == 0 || strcasecmp(word.c_str(), "false") == 0)
                return constant(ScriptValue::ofBool(word.size() == 4));
            if (strcasecmp(word.c_str(), "case") == 0)
                return caseExpr();
            if (peek("("))
                return function(word);
            return fail("unexpected word '" + word + "' (a variable is written :" + word + ")");
        }
        if (c == ')')
            return fail("unbalanced parentheses");
        return fail("unexpected '" + std::string(1, c) + "'");
    }

    const std::string& m_T;
    PgbenchScript& m_S;
    std::string& m_Error;
    // Byte offset of the next unread character, at most the length of the text; peek and peekWord
    // rely on that bound.
    std::size_t m_P = 0;
};

} // namespace

std::unique_ptr<ScriptExpr> parseScriptExpr(const std::string& text, PgbenchScript& script, std::string& error)
{
    // Needed because fail keeps a message that is already there, so an old one would hide the new.
    error.clear();
    Parser p(text, script, error);
    Expr e = p.whole();
    if (!e && error.empty())
        error = "syntax error";
    return e;
}
