#ifndef TARNDB_BENCH_FAILURECAPTURE_H
#define TARNDB_BENCH_FAILURECAPTURE_H

#include <string>

// The library reports some failures only as trace lines (a begin or commit that
// returns false; why a pool or a borrow came back null is lastError()'s). This
// keeps the last failure line of each
// thread so the tool can tell the user the server's message, and writes lines
// of minLevel and above to standard error.
namespace FailureCapture {

void install(int minLevel);
void uninstall();

// The server's message from the last failure line written on this thread since
// the last take() (the last one that carries an exception's text, if any), or
// empty; clears it.
std::string take();

// The message part of a DBExeptionToStr text, on one line.
std::string messageOf(const std::string& exceptionText);

} // namespace FailureCapture

#endif
