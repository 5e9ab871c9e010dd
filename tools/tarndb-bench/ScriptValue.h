#ifndef TARNDB_BENCH_SCRIPTVALUE_H
#define TARNDB_BENCH_SCRIPTVALUE_H

#include <cstdint>
#include <string>

// A variable's value as pgbench keeps it: null, a boolean, a whole number, a
// double, or a text (from --define, \gset, \aset) that an expression reads as
// one of those when it uses it. Unset is a variable that nothing has set yet.
struct ScriptValue {
    enum Kind { Unset, Null, Bool, Int, Double, Text };
    Kind kind = Unset;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string text;

    static ScriptValue ofNull();
    static ScriptValue ofBool(bool v);
    static ScriptValue ofInt(std::int64_t v);
    static ScriptValue ofDouble(double v);
    static ScriptValue ofText(std::string v);

    // A text as an expression reads it: a whole number (blanks before it and a
    // sign allowed), a double (strtod's forms: 1e3, .5, inf, nan, 0x10), a
    // boolean (true, false, yes, no, on, off and their unique prefixes, any
    // case), or null; false with pgbench's message for anything else.
    static bool parseText(const std::string& name, const std::string& text, ScriptValue& out, std::string& error);

    // As a statement's parameter or a shell argument receives it.
    std::string toString() const;
    // As debug() prints it: "int 7", "double 0.5", "boolean true", "null".
    std::string describe() const;
};

// A double as pgbench prints one: 15 significant digits, Infinity, NaN.
std::string doubleText(double v);

#endif
