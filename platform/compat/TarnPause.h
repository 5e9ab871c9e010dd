#ifndef TARNDBMGR_COMPAT_TARNPAUSE_H
#define TARNDBMGR_COMPAT_TARNPAUSE_H

#include <tarndbmgr/TarnExport.h>

#include <chrono>

namespace TarnCompat {

// Pauses the calling thread for at least the given time, below a millisecond too,
// for back-offs. Windows' Sleep and the run-time's sleep_for wait whole
// milliseconds of the system tick and return at once for less, which turns a short
// back-off into a spin.
TARN_PLATFORM_API void pauseFor(std::chrono::nanoseconds time);

} // namespace TarnCompat

#endif
