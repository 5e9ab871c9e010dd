#!/usr/bin/env bash
# Installs the plain build into a temporary prefix, runs the installed tool from
# there, and builds outside programs against it: through find_package(tarndbmgr)
# and through pkg-config. Nothing runs with LD_LIBRARY_PATH: the installed
# programs and libraries find each other by their run paths.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/tarndbmgr/tarndbmgr.h"
test -f "$work/prefix/include/tarndbmgr/SADataSource.h"
libdir=$(ls -d "$work"/prefix/lib*/ | head -n1)
libdir=${libdir%/}
unset LD_LIBRARY_PATH

echo "== installed tarndb-bench"
"$work/prefix/bin/tarndb-bench" --help >/dev/null
"$work/prefix/bin/tarndb-bench" --duration 1 --threads 2 --no-progress --database "$work/tool.db" >/dev/null

echo "== find_package(tarndbmgr)"
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" "$work/a.db"

echo "== pkg-config tarndbmgr"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The run path as the README gives it, from pkg-config itself.
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" "$src/tests/consumer/consumer.cpp" $(pkg-config --cflags --libs tarndbmgr) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tarndbmgr)"
"$work/pc-consumer" "$work/b.db"

echo "== pkg-config tarndbmgr, no platform call, --as-needed"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-no-platform" "$src/tests/consumer/no_platform.cpp" -Wl,--as-needed \
  -Wl,-rpath,"$libdir" $(pkg-config --cflags --libs tarndbmgr)
if readelf -d "$work/pc-no-platform" | grep -q 'libtarnplatform'; then
  echo "the linker kept libtarnplatform: this case proves nothing" >&2
  exit 1
fi
"$work/pc-no-platform"

# The metrics library, when the build has it: CMake component and pkg-config.
if [ -f "$libdir/pkgconfig/tarndbmgr-prometheus.pc" ]; then
  echo "== find_package(tarndbmgr COMPONENTS prometheus)"
  cmake -S "$src/tests/consumer-prometheus" -B "$work/metrics-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/metrics-build" >/dev/null
  "$work/metrics-build/metrics-consumer" "$work/c.db"
  echo "== pkg-config tarndbmgr-prometheus"
  # shellcheck disable=SC2046
  g++ -std=c++17 -o "$work/pc-metrics" "$src/tests/consumer-prometheus/metrics_consumer.cpp" \
    -Wl,-rpath,"$libdir" $(pkg-config --cflags --libs tarndbmgr-prometheus)
  "$work/pc-metrics" "$work/d.db"
elif [ "${CI:-}" = "true" ]; then
  echo "FAIL: no tarndbmgr-prometheus.pc installed under CI" >&2
  exit 1
fi
