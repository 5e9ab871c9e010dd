#ifndef TARNDBMGR_COMPAT_TARNNOCASE_H
#define TARNDBMGR_COMPAT_TARNNOCASE_H

#include <tarndbmgr/TarnExport.h>

#include <cstddef>

namespace TarnCompat {

// ASCII case-insensitive comparison of two texts, like _stricmp, on every platform
// the same: a null pointer compares as the empty text. The Windows run-time's
// _stricmp does not accept null (it may end the process), and callers pass
// caller text straight in. Bytes beyond ASCII compare as they are.
TARN_PLATFORM_API int compareNoCase(const char* a, const char* b);

// The same over at most n bytes, like strncasecmp.
TARN_PLATFORM_API int compareNoCaseN(const char* a, const char* b, std::size_t n);

inline bool equalNoCase(const char* a, const char* b) { return compareNoCase(a, b) == 0; }

} // namespace TarnCompat

#endif
