/*
 * Sets the variable through setenv, replacing a value already there.
 */
#include "TarnEnv.h"

#include <cstdlib>

namespace TarnCompat {

bool setEnv(const char* name, const char* value) { return ::setenv(name, value, 1) == 0; }

} // namespace TarnCompat
