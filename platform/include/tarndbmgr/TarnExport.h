#ifndef TARNDBMGR_TARNEXPORT_H
#define TARNDBMGR_TARNEXPORT_H

// Symbol visibility for the two shared libraries. Linux builds hide everything
// that is not marked; a Windows build turns the same marks into dllexport/dllimport.
#if defined(_WIN32)
#  define TARN_DECL_EXPORT __declspec(dllexport)
#  define TARN_DECL_IMPORT __declspec(dllimport)
#else
#  define TARN_DECL_EXPORT __attribute__((visibility("default")))
#  define TARN_DECL_IMPORT __attribute__((visibility("default")))
#endif

#if defined(TARN_PLATFORM_BUILD)
#  define TARN_PLATFORM_API TARN_DECL_EXPORT
#else
#  define TARN_PLATFORM_API TARN_DECL_IMPORT
#endif

#if defined(TARNDBMGR_BUILD)
#  define TARNDBMGR_API TARN_DECL_EXPORT
#else
#  define TARNDBMGR_API TARN_DECL_IMPORT
#endif

#endif
