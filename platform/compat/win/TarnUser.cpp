/*
 * Asks Windows for the user name of the calling thread.
 */
#include "TarnUser.h"

#include <windows.h>

namespace TarnCompat {

std::string loginName()
{
    char name[257];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

} // namespace TarnCompat
