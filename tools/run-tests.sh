#!/usr/bin/env bash
# Builds three trees (plain, ThreadSanitizer, AddressSanitizer with UBSan), starts a
# throwaway PostgreSQL on loopback, runs every test in each tree, and stops the
# server whatever happens. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${JOBS:-$(nproc)}

configure_and_build() { # dir sanitizer
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_SANITIZE="$2" -DTARN_PROMETHEUS=ON \
        -DTARN_BUILD_BENCH=$([ -z "$2" ] && echo ON || echo OFF) >/dev/null
  cmake --build "$1" -j "$jobs"
}

configure_and_build build ""
configure_and_build build-tsan thread
configure_and_build build-asan address

envfile=$(mktemp)
trap 'bash tests/support/pg-server.sh stop "$envfile" || true; rm -f "$envfile"' EXIT
bash tests/support/pg-server.sh start "$envfile"
# shellcheck disable=SC1090
. "$envfile"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

status=0
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# The sanitizer trees run the library's own tests; the script tests drive the
# plain build's programs and are not repeated there.
echo "== tests under ThreadSanitizer"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE script || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE script || status=1
exit $status
