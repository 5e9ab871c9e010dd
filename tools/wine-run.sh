#!/usr/bin/env bash
# The emulator of the Windows build's programs (ctest and gtest_discover_tests run
# them through it): wine, and once more when Wine did not start the program at all
# ("ShellExecuteEx failed", now and then on a busy machine; a test listing that
# failed so stopped a whole ctest run), up to three tries. A program that ran is
# not run again.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2 3; do
  rc=0
  wine "$@" >"$out" 2>"$err" || rc=$?
  if [ $rc -eq 0 ] || [ $try -eq 3 ] || ! grep -qs "ShellExecuteEx failed" "$out" "$err"; then
    cat "$out"
    cat "$err" >&2
    exit $rc
  fi
  sleep 1
done
