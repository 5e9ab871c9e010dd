#ifndef TARNDB_BENCH_SQLSCRIPT_H
#define TARNDB_BENCH_SQLSCRIPT_H

#include <string>
#include <vector>

// The statements of an SQL text, split at the ';' that end them. A ';' inside a
// quoted string or identifier, or inside a -- or /* */ comment, does not split;
// comments and blank statements are dropped. Dollar-quoted bodies are not
// understood: put such a statement in a file of its own without a ';' inside.
std::vector<std::string> splitSqlStatements(const std::string& text);

// The statements of the file at path; false with the reason in error when it
// cannot be read or holds no statement.
bool readSqlFile(const std::string& path, std::vector<std::string>& statements, std::string& error);

#endif
