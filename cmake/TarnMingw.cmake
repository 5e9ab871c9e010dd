# Cross-building for Windows with MinGW-w64 from Debian (the -posix compilers, for
# std::thread). Included by toolchain-mingw-<arch>.cmake, which sets TARN_WIN_ARCH.
# The dependencies come from tools/windows-deps.sh, in build-win/deps-<arch>
# unless TARN_WIN_DEPS names another folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TARN_WIN_ARCH})
set(TARN_WIN_TRIPLE ${TARN_WIN_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${TARN_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_WIN_TRIPLE}-windres)

if(DEFINED ENV{TARN_WIN_DEPS})
  set(TARN_WIN_DEPS $ENV{TARN_WIN_DEPS})
else()
  get_filename_component(TARN_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps-${TARN_WIN_ARCH}" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_WIN_TRIPLE} ${TARN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the dependencies' .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${TARN_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs run under Wine, tried again when Wine did not start one: ctest and
# gtest_discover_tests go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh)

# The MinGW run-time goes with the DLLs, not into them: a host shares it.
set(CMAKE_SHARED_LIBRARY_PREFIX_CXX lib)
