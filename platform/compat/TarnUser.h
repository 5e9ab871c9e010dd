#ifndef TARNDBMGR_COMPAT_TARNUSER_H
#define TARNDBMGR_COMPAT_TARNUSER_H

#include <tarndbmgr/TarnExport.h>

#include <string>

namespace TarnCompat {

// The name of the user the process runs as (its effective user on POSIX), or
// empty when the system does not say.
TARN_PLATFORM_API std::string loginName();

} // namespace TarnCompat

#endif
