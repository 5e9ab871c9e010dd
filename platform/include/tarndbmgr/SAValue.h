#ifndef TARNDBMGR_SAVALUE_H
#define TARNDBMGR_SAVALUE_H

#include <string>

// A parameter value as it travels to a backend: its kind, and its text.
struct SAValue {
    enum Kind { Null, Text, Long, Double };
    Kind kind = Null;
    std::string text;
};

#endif
