/*
 * Reads environment variables as strings; a null name and an unset variable both give an empty
 * string.
 */
#include "tarndbmgr/TarnCommonUtils.h"

#include <cstdlib>

namespace TarnCommonUtils {

std::string Tarngetenv(const char* name)
{
    if (name == nullptr)
        return std::string();
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace TarnCommonUtils
