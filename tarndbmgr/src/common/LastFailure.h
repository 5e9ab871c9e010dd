#ifndef TARNDBMGR_COMMON_LASTFAILURE_H
#define TARNDBMGR_COMMON_LASTFAILURE_H

// This thread's reason for the last null that the manager or a pool gave it.
//
// A borrow that succeeds pays one read of a thread-local int (in the initial TLS
// block: no call, no guard) and writes only when a reason is set. The text is
// built on the failure path alone.

#include <tarndbmgr/TarnPoolError.h>

#include <string>

namespace LastFailure {

// The code of the reason held, as an int; 0 when none. Written by its thread only.
extern __thread int t_Code __attribute__((tls_model("initial-exec")));

// After a success: the reason goes. The text stays behind unseen until the next note.
inline void clear()
{
    if (t_Code != 0)
        t_Code = 0;
}

inline bool isSet() { return t_Code != 0; }

void note(TarnPoolErrorCode code, const std::string& text);
// printf-style; the text is cut at 1 kB.
void notef(TarnPoolErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

TarnPoolFailure current();

} // namespace LastFailure

#endif
