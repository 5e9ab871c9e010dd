/*
 * Makes script values and prints them. A value from --define keeps its text beside the number, and
 * toString prefers that text.
 */
#include "ScriptValue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
    // errno catches a whole number too large for 64 bits, which then goes on to be read as a
    // double.
    if (errno == 0 && *end == '\0') {
        s.kind = Int;
        s.i = n;
        return s;
    }
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // strtod also accepts hexadecimal, inf and nan; these tests leave them as text.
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
