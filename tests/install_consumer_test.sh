#!/usr/bin/env bash
# Installs the plain build into a temporary prefix and builds an outside program
# against it twice: through find_package(tarndbmgr) and through pkg-config.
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
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "== find_package(tarndbmgr)"
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" "$work/a.db"

echo "== pkg-config tarndbmgr"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc-consumer" "$src/tests/consumer/consumer.cpp" $(pkg-config --cflags --libs tarndbmgr)
"$work/pc-consumer" "$work/b.db"

# The metrics library, when the build has it: CMake component and pkg-config.
if [ -f "$libdir/pkgconfig/tarndbmgr-prometheus.pc" ]; then
  echo "== find_package(tarndbmgr COMPONENTS prometheus)"
  cmake -S "$src/tests/consumer-prometheus" -B "$work/metrics-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/metrics-build" >/dev/null
  "$work/metrics-build/metrics-consumer" "$work/c.db"
  echo "== pkg-config tarndbmgr-prometheus"
  # shellcheck disable=SC2046
  g++ -std=c++17 -o "$work/pc-metrics" "$src/tests/consumer-prometheus/metrics_consumer.cpp" \
    $(pkg-config --cflags --libs tarndbmgr-prometheus)
  "$work/pc-metrics" "$work/d.db"
elif [ "${CI:-}" = "true" ]; then
  echo "FAIL: no tarndbmgr-prometheus.pc installed under CI" >&2
  exit 1
fi
