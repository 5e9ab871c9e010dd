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

# One shared server for the tests that only read and write. The tests that stop,
# restart or fail over a server (outage, failover, read pools, pgbouncer) start
# private servers of their own through tests/support/PgCluster and stop them
# whatever happens. They run in every tree, since recovery paths are where races
# hide; each runs for a fixed wall-clock time (10 s or so), not a count, so a
# sanitizer's slowness costs transactions, not minutes.
envfile=$(mktemp)
trap 'bash tests/support/pg-server.sh stop "$envfile" || true; rm -f "$envfile"' EXIT
bash tests/support/pg-server.sh start "$envfile"
# shellcheck disable=SC1090
. "$envfile"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

status=0
failed=()
run_tree() { # dir title [ctest args]
  local dir=$1 title=$2; shift 2
  echo "== tests$title"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
    status=1
    failed+=("$dir")
  fi
}
run_tree build ""
# The sanitizer trees run the library's own tests; the script tests drive the
# plain build's programs and are not repeated there.
run_tree build-tsan " under ThreadSanitizer" -LE script
run_tree build-asan " under AddressSanitizer and UndefinedBehaviorSanitizer" -LE script

# A log is often read from its end only: say again, last, what failed and how.
for dir in "${failed[@]}"; do
  echo "== failed in $dir:"
  sed 's/^[0-9]*:/  /' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
  grep -h -E '^FAIL: |Failure$|^Expected|^  Actual|Which is|Value of|WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error|\*\*\*Timeout|\*\*\*Exception' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | cut -c1-400 | head -n 12 || true
done
exit $status
