/*
 * Draws names with a small generator until CreateDirectoryA accepts one, giving up after 100
 * clashes or on another error.
 */
#include "TarnTempFolder.h"

#include <windows.h>

#include <cstdio>

namespace TarnCompat {

std::string makeTempFolder(const std::string& prefix)
{
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    // Zero is a failure; a larger count is the size needed, with the path not written.
    if (n == 0 || n > MAX_PATH)
        return std::string();
    // CreateDirectory fails on a name that exists: a clash draws again.
    LARGE_INTEGER seed;
    QueryPerformanceCounter(&seed);
    unsigned long long draw = static_cast<unsigned long long>(seed.QuadPart) ^ (GetCurrentProcessId() * 2654435761ULL);
    for (int attempt = 0; attempt < 100; ++attempt) {
        draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
        char name[64];
        // The top 24 bits make six hex digits; the low bits of such a generator repeat soon.
        std::snprintf(name, sizeof name, ".%06llx", (draw >> 40) & 0xffffffULL);
        const std::string path = std::string(base) + prefix + name;
        if (CreateDirectoryA(path.c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
    return std::string();
}

} // namespace TarnCompat
