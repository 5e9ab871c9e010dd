#!/usr/bin/env bash
# Runs every benchmark program; the PostgreSQL cases use a throwaway server.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
envfile=$(mktemp)
trap 'bash "$here/tests/support/pg-server.sh" stop "$envfile" || true; rm -f "$envfile"' EXIT
if bash "$here/tests/support/pg-server.sh" start "$envfile"; then
  # shellcheck disable=SC1090
  . "$envfile"
fi
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
