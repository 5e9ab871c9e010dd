#!/usr/bin/env bash
# The Windows build, cross-compiled here with MinGW-w64: the toolchain and Wine
# (once), the dependencies from Debian's sources (once, cached in build-win/), then
# both architectures.
#
#   windows-build.sh           libtarnplatform.dll, libtarndbmgr.dll, tarndb-bench.exe
#                              in build-win/i686 and build-win/x86_64
#   windows-build.sh --tests   the test programs as well
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${JOBS:-5}
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON

bash tools/windows-deps.sh packages
for arch in ${TARN_WIN_ARCHS:-i686 x86_64}; do
  JOBS=$jobs bash tools/windows-deps.sh build build-win "$arch"
  start=$(date +%s)
  cmake -S . -B "build-win/$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_PROMETHEUS=OFF -DTARN_BUILD_BENCH=OFF \
        -DTARN_BUILD_TESTS=$tests >/dev/null
  cmake --build "build-win/$arch" -j "$jobs"
  echo "windows-build: $arch built in $(( $(date +%s) - start )) s"
done
