#!/usr/bin/env bash
# Runs every benchmark program; the PostgreSQL cases use a throwaway server, whose
# commits are not flushed (fsync and synchronous_commit off), so that its work is
# CPU-bound, as a benchmark's server is set. Then tarndb-bench beside pgbench on
# that server, 16 clients on 16 connections, with thread affinity off and on:
# pgbench's built-in workloads (against pgbench -M prepared) and
# BEGIN; SELECT 1; COMMIT (against pgbench -M simple).
#   TARN_BENCH_SECONDS  seconds per cell of that table (default 3)
#   TARN_BENCH_SCALE    pgbench -i's scale (default 10)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
envfile=$(mktemp)
work=$(mktemp -d)
trap 'bash "$here/tests/support/pg-server.sh" stop "$envfile" || true; rm -rf "$envfile" "$work"' EXIT
pg=0
if bash "$here/tests/support/pg-server.sh" start "$envfile"; then
  # shellcheck disable=SC1090
  . "$envfile"
  pg=1
fi
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done

tool="$build/tools/tarndb-bench/tarndb-bench"
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
pgbench=$PG_BIN/pgbench
[ -x "$pgbench" ] || pgbench=$(command -v pgbench || true)
if [ "$pg" != 1 ] || [ -z "$pgbench" ] || [ ! -x "$tool" ]; then
  echo "== tarndb-bench beside pgbench: skipped (needs the test server, pgbench and $tool)"
  exit 0
fi

# shellcheck source=../tests/support/server-common.sh
. "$here/tests/support/server-common.sh"
secs=${TARN_BENCH_SECONDS:-3}
scale=${TARN_BENCH_SCALE:-10}
port=$TARN_TEST_PG_PORT
db=tarn_bench_pgb
as_pg "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "CREATE DATABASE $db" >/dev/null
as_pg "$pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -q -s "$scale" "$db" >"$work/init.out" 2>&1 \
  || { echo "pgbench -i failed: $(cat "$work/init.out")" >&2; exit 1; }
chmod 755 "$work"
printf 'BEGIN;\nSELECT 1;\nCOMMIT;\n' >"$work/txn.sql"
chmod 644 "$work/txn.sql"

pgbench_tps() { # mode args...: pgbench's tps, without its connection time
  local mode=$1
  shift
  as_pg "$pgbench" -n -h 127.0.0.1 -p "$port" -U postgres -M "$mode" -c 16 -j 16 -T "$secs" "$@" "$db" 2>&1 \
    | awk '$1 == "tps" { print $3; exit }'
}
tool_tps() { # affinity workload: tarndb-bench's throughput, 16 threads on 16 connections
  DBPOOL_THREAD_AFFINITY=$1 "$tool" --type postgres --server "127.0.0.1:$port" --user postgres --database "$db" \
    --no-progress --threads 16 --max 16 --init 16 --duration "$secs" --workload "$2" 2>&1 \
    | awk '$1 == "throughput" { print $2; exit }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== tarndb-bench beside pgbench: 16 clients on 16 connections, $secs s a cell, scale $scale"
printf '%-16s %-24s %12s %12s %12s %9s %9s\n' workload against "pgbench" "affinity off" "affinity on" "off/pgb" "on/pgb"
row() { # workload label mode pgbench-args...
  local w=$1 label=$2 mode=$3
  shift 3
  local p off on
  p=$(pgbench_tps "$mode" "$@")
  off=$(tool_tps 0 "$w")
  on=$(tool_tps 1 "$w")
  printf '%-16s %-24s %12.0f %12.0f %12.0f %9s %9s\n' "$w" "$label" "${p:-0}" "${off:-0}" "${on:-0}" \
    "$(ratio "${off:-0}" "${p:-0}")" "$(ratio "${on:-0}" "${p:-0}")"
}
for w in tpcb-like simple-update select-only; do
  row "$w" "pgbench -M prepared" prepared -b "$w"
done
row txn-select1 "pgbench -M simple" simple -f "$work/txn.sql"
