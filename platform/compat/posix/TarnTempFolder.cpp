/*
 * Lets mkdtemp create the folder, under /tmp when TMPDIR is unset or empty.
 */
#include "TarnTempFolder.h"

#include <cstdlib>
#include <vector>

namespace TarnCompat {

std::string makeTempFolder(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the unique tail into its argument, which must be writable.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

} // namespace TarnCompat
