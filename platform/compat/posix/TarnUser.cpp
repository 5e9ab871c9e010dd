/*
 * Looks the effective user id up in the password database.
 */
#include "TarnUser.h"

#include <pwd.h>
#include <unistd.h>

namespace TarnCompat {

std::string loginName()
{
    if (const struct passwd* pw = getpwuid(geteuid()))
        return pw->pw_name;
    return {};
}

} // namespace TarnCompat
