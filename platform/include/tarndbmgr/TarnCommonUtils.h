#ifndef TARNDBMGR_TARNCOMMONUTILS_H
#define TARNDBMGR_TARNCOMMONUTILS_H

#include "TarnExport.h"

#include <string>

namespace TarnCommonUtils {

// The value of an environment variable; empty when it is not set.
TARN_PLATFORM_API std::string Tarngetenv(const char* name);

} // namespace TarnCommonUtils

#endif
