#ifndef TARNDB_BENCH_SCRIPTVALUE_H
#define TARNDB_BENCH_SCRIPTVALUE_H

#include <cstdint>
#include <string>

// A variable's value: a whole number, a number with a fraction (from a literal
// such as 2.5), or a text from --define that does not read as a number.
struct ScriptValue {
    enum Kind { Int, Double, Text };
    Kind kind = Int;
    std::int64_t i = 0;
    double d = 0;
    std::string text;

    static ScriptValue ofInt(std::int64_t v);
    static ScriptValue ofDouble(double v);
    // A text as --define gives it: a whole number or a number if it reads as one.
    static ScriptValue ofDefine(const std::string& v);
    std::string toString() const;
};

#endif
