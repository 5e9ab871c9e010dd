/*
 * Holds each blank back until another non-space character follows, so white space at the end of
 * text is dropped.
 */
#include "OneLine.h"

#include <cctype>

std::string oneLine(const std::string& text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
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
