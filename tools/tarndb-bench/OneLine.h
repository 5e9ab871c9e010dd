#ifndef TARNDB_BENCH_ONELINE_H
#define TARNDB_BENCH_ONELINE_H

#include <string>

// text with every run of white space (line feeds and tabs included) made one
// blank, and none at either end: a message or a statement as one line of output.
std::string oneLine(const std::string& text);

#endif
