#ifndef TARNDBMGR_PLATFORM_PGPARAMMARKS_H
#define TARNDBMGR_PLATFORM_PGPARAMMARKS_H

#include <string>

namespace pgbackend {

// The text with every `?` parameter mark turned into $1, $2, ... in order. Marks
// inside string constants ('...', E'...'), quoted identifiers, comments and
// dollar-quoted strings are text, not marks, and stay as they are. count receives
// the number of marks.
std::string numberParamMarks(const std::string& sql, int& count);

} // namespace pgbackend

#endif
