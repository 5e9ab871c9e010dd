#ifndef TARNDB_BENCH_SCRIPTSHELL_H
#define TARNDB_BENCH_SCRIPTSHELL_H

#include <string>
#include <vector>

// \shell and \setshell: the words run as a program and its arguments, found on
// PATH, with no shell between (a variable's value stays one argument, whatever
// it holds). output, when not null, gets what the program wrote to its standard
// output. False with the reason in error when it could not start, or (without
// output) when it exited with a status other than 0.
bool runScriptShell(const std::vector<std::string>& words, std::string* output, std::string& error);

#endif
