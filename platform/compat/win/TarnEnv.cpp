/*
 * Sets the variable through _putenv_s, whose zero result means success.
 */
#include "TarnEnv.h"

#include <stdlib.h>

namespace TarnCompat {

bool setEnv(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

} // namespace TarnCompat
