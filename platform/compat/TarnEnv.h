#ifndef TARNDBMGR_COMPAT_TARNENV_H
#define TARNDBMGR_COMPAT_TARNENV_H

#include <tarndbmgr/TarnExport.h>

namespace TarnCompat {

// Sets an environment variable of the process, for the library's getenv to read
// (setenv; _putenv_s on Windows, where an empty value removes the variable).
TARN_PLATFORM_API bool setEnv(const char* name, const char* value);

} // namespace TarnCompat

#endif
