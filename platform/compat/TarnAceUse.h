#ifndef TARNDBMGR_COMPAT_TARNACEUSE_H
#define TARNDBMGR_COMPAT_TARNACEUSE_H

#include <tarndbmgr/TarnExport.h>

namespace TarnCompat {

// Takes ACE up for the library, once, before its first ACE thread. On Windows ACE
// keeps its object manager on main's stack unless ACE::init() made one, so a host
// that does not start through ACE_TMAIN would crash in the library's first ACE
// thread. ACE counts its initialisations: the library's one is given back as the
// library unloads, and a host's own ACE::init() and ACE::fini() keep theirs.
TARN_PLATFORM_API void useAce();

} // namespace TarnCompat

#endif
