/*
 * Builds script values, reads them from text and prints them. A value carries its kind and one
 * field that goes with it, so readers switch on kind before touching a field. Parsing tries null,
 * then the boolean spellings, then a whole number, then a double, and assigns the result only when
 * one of them fits.
 */
#include "ScriptValue.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The factories start from an unset value and fill in just the field of their kind; the others
// keep their defaults.
ScriptValue ScriptValue::ofNull()
{
    ScriptValue s;
    s.kind = Null;
    return s;
}

ScriptValue ScriptValue::ofBool(bool v)
{
    ScriptValue s;
    s.kind = Bool;
    s.b = v;
    return s;
}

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

ScriptValue ScriptValue::ofText(std::string v)
{
    ScriptValue s;
    s.kind = Text;
    s.text = std::move(v);
    return s;
}

namespace {

// PostgreSQL's spellings of a boolean, any unique prefix of them.
bool boolText(const std::string& t, bool& out)
{
    const std::size_t n = t.size();
    if (n == 0)
        return false;
    // The least length keeps prefixes unambiguous: "o" could be on or off, so both need two
    // letters, while "t" is enough for true. A text longer than the word never matches.
    auto prefixOf = [&](const char* word, std::size_t least) {
        return n >= least && n <= std::strlen(word) && strncasecmp(t.c_str(), word, n) == 0;
    };
    if (prefixOf("true", 1) || prefixOf("yes", 1) || prefixOf("on", 2)) {
        out = true;
        return true;
    }
    if (prefixOf("false", 1) || prefixOf("no", 1) || prefixOf("off", 2)) {
        out = false;
        return true;
    }
    return false;
}

} // namespace

bool ScriptValue::parseText(const std::string& name, const std::string& text, ScriptValue& out, std::string& error)
{
    const char* s = text.c_str();
    if (strcasecmp(s, "null") == 0) {
        out = ofNull();
        return true;
    }
    bool b = false;
    if (boolText(text, b)) {
        out = ofBool(b);
        return true;
    }
    // A whole number: blanks before it, a sign, digits, nothing after.
    const char* p = s;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // Steps over one sign at most, as the comparison adds 0 or 1.
    const char* digits = p + (*p == '+' || *p == '-');
    if (std::isdigit(static_cast<unsigned char>(*digits))) {
        const char* q = digits;
        while (std::isdigit(static_cast<unsigned char>(*q)))
            ++q;
        // Digits followed by anything else fall through to strtod: "12.5" stops at the point here
        // and becomes a double, while "7 " fails there too because of the blank after it.
        if (*q == '\0') {
            errno = 0;
            long long v = std::strtoll(p, nullptr, 10);
            // Too many digits is an error and not a double: 9223372036854775808 is refused.
            if (errno == ERANGE) {
                error = "value \"" + text + "\" is out of range for type bigint";
                return false;
            }
            out = ofInt(v);
            return true;
        }
    }
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s, &end);
    // The whole text must be used up, and something must have been read; a magnitude strtod cannot
    // hold, such as 1e999, is malformed.
    if (end != s && *end == '\0' && errno != ERANGE) {
        out = ofDouble(d);
        return true;
    }
    error = "malformed variable \"" + name + "\" value: \"" + text + "\"";
    return false;
}

std::string doubleText(double v)
{
    // Handled before snprintf, whose own spellings would be nan and inf.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "Infinity" : "-Infinity";
    char out[40];
    std::snprintf(out, sizeof out, "%.15g", v);
    return out;
}

std::string ScriptValue::toString() const
{
    switch (kind) {
    case Bool: return b ? "true" : "false";
    case Int: return std::to_string(i);
    case Double: return doubleText(d);
    case Text: return text;
    // Null and unset both come out as an empty string, so a caller that must tell them apart has
    // to look at kind.
    default: return std::string();
    }
}

std::string ScriptValue::describe() const
{
    switch (kind) {
    case Null: return "null";
    case Bool: return b ? "boolean true" : "boolean false";
    case Int: return "int " + std::to_string(i);
    case Double: return "double " + doubleText(d);
    case Text: return "string " + text;
    default: return "unset";
    }
}
