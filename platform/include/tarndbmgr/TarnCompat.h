#ifndef TARNDBMGR_TARNCOMPAT_H
#define TARNDBMGR_TARNCOMPAT_H

// The few Windows run-time calls the library was written against, on any platform.
// On Windows the native ones are used; elsewhere these stand in with the same meaning.

#include "TarnExport.h"

#include <cstdint>
#include <cstddef>

#if defined(_WIN32)
// The run-time's own declarations; not <windows.h>, which would bring its macros
// to every consumer and come before the winsock2.h that ACE includes.
#  include <stdlib.h>
#  include <string.h>
#  include <time.h>
#else
typedef long long __int64;

// Calendar time in whole seconds since 1970, moved by the test clock offset below.
TARN_PLATFORM_API __int64 _time64(__int64* out);

// Decimal (or other radix 2..36) text of value into buf; returns buf.
TARN_PLATFORM_API char* _itoa(int value, char* buf, int radix);

// ASCII case-insensitive comparison, like strcasecmp. A null pointer compares
// as the empty text: _stricmp(nullptr, "") is 0 and _stricmp(nullptr, "a") < 0.
// Windows' own does not accept null: the library calls TarnCompat::compareNoCase.
TARN_PLATFORM_API int _stricmp(const char* a, const char* b);

// Sleeps the calling thread for the given milliseconds (at least a tick on
// Windows; TarnCompat::pauseFor waits below a millisecond).
TARN_PLATFORM_API void Sleep(unsigned long milliseconds);
#endif

namespace TarnCompat {

// Seconds added to every _time64 reading. Release stamps and idle times are taken
// on this clock, so tests move it instead of sleeping for minutes. Borrowers'
// time limits wait on the condition's own clock and are not affected.
TARN_PLATFORM_API void setCalendarOffset(__int64 seconds);
TARN_PLATFORM_API __int64 calendarOffset();

// The library's calendar clock: _time64 with the offset above, on every platform
// (Windows' own _time64 knows no offset).
TARN_PLATFORM_API __int64 calendarSeconds();

// Overwrites n bytes at p with value in a way the optimiser may not drop.
TARN_PLATFORM_API void secureFill(void* p, std::size_t n, unsigned char value = 0);

} // namespace TarnCompat

#endif
