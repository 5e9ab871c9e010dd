#ifndef TARNDB_BENCH_SCRIPTEXPRPARSER_H
#define TARNDB_BENCH_SCRIPTEXPRPARSER_H

#include "PgbenchScript.h"

#include <memory>
#include <string>

// Parses one expression of pgbench's (the text of a \set, \if or \elif) into
// script's slots: a variable gets a slot when it is named, and is checked when
// the expression runs, as pgbench checks it. Null with what is wrong in error.
std::unique_ptr<ScriptExpr> parseScriptExpr(const std::string& text, PgbenchScript& script, std::string& error);

#endif
