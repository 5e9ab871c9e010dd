#!/usr/bin/env bash
# Runs every benchmark program; the PostgreSQL cases use a throwaway server, whose
# commits are not flushed (fsync and synchronous_commit off), so that its work is
# CPU-bound, as a benchmark's server is set. Then tarndb-bench beside pgbench on
# that server, 16 clients on 16 connections, with thread affinity off and on:
# pgbench's built-in workloads (against pgbench -M prepared) and
# BEGIN; SELECT 1; COMMIT (against pgbench -M simple). Last, the goals of thread
# affinity beside what this run measured.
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
  "$b" --benchmark_min_time=0.2 | tee "$work/$(basename "$b").out"
done

# items_per_second of one benchmark line, in M/s ("-" when the line is missing).
rate() { # program-output benchmark-name-prefix
  awk -v name="$2" 'index($1, name) == 1 {
      for (i = 2; i <= NF; i++) if ($i ~ /^items_per_second=/) {
        v = substr($i, 18); u = substr(v, length(v) - 2); v = v + 0
        if (u == "k/s") v /= 1000; else if (u == "G/s") v *= 1000; else if (u != "M/s") v /= 1000000
        printf "%.2f", v; found = 1; exit
      } }
    END { if (!found) print "-" }' "$1" 2>/dev/null || echo -
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }
goal() { # label measured goal-text met(0/1/-)
  local verdict=below
  case "$4" in 1) verdict=met ;; -) verdict=- ;; esac
  printf '%-68s %9s %10s %6s\n' "$1" "$2" "$3" "$verdict"
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || a == "") print "-"; else print (a + 0 >= b + 0) ? 1 : 0 }'; }
mgr="$work/manager_borrow_bench.out"
soci="$work/soci_pool_bench.out"
lender_goals() {
  local m4 m16 m64 s16 s64
  m4=$(rate "$mgr" "BM_ManagerBorrowReturn/affinity:1/iterations:1/real_time/threads:4")
  m16=$(rate "$mgr" "BM_ManagerBorrowReturn/affinity:1/iterations:1/real_time/threads:16")
  m64=$(rate "$mgr" "BM_ManagerBorrowReturn/affinity:1/iterations:1/real_time/threads:64")
  s16=$(rate "$soci" "BM_SociLeaseGiveBack/iterations:1/real_time/threads:16")
  s64=$(rate "$soci" "BM_SociLeaseGiveBack/iterations:1/real_time/threads:64")
  goal "borrow + return, 4 over 8, manager, affinity on (M/s)" "$m4" ">= 25" "$(at_least "$m4" 25)"
  goal "16 over 8, affinity on, against SOCI's pool (x)" "$(ratio "$m16" "$s16")" ">= 1.5" "$(at_least "$(ratio "$m16" "$s16")" 1.5)"
  goal "64 over 8, affinity on, against SOCI's pool (x)" "$(ratio "$m64" "$s64")" ">= 1.5" "$(at_least "$(ratio "$m64" "$s64")" 1.5)"
}

tool="$build/tools/tarndb-bench/tarndb-bench"
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
pgbench=$PG_BIN/pgbench
[ -x "$pgbench" ] || pgbench=$(command -v pgbench || true)
if [ "$pg" != 1 ] || [ -z "$pgbench" ] || [ ! -x "$tool" ]; then
  echo "== tarndb-bench beside pgbench: skipped (needs the test server, pgbench and $tool)"
  echo "== thread affinity's goals"
  lender_goals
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
# The tool in pgbench's own form: 16 clients, each a thread that makes its own
# connection before the clock starts, as pgbench's clients do.
tool_pgbench_tps() { # affinity mode args...
  local affinity=$1 mode=$2
  shift 2
  "$tool" --affinity "$affinity" -n -h 127.0.0.1 -p "$port" -U postgres -M "$mode" -c 16 -j 16 -T "$secs" \
    "$@" "$db" 2>&1 | awk '$1 == "throughput" { print $2; exit }'
}
# BEGIN; SELECT 1; COMMIT through the handle's begin and commit: no script.
tool_handle_tps() { # affinity
  "$tool" --type postgres --server "127.0.0.1:$port" --user postgres --database "$db" --affinity "$1" \
    --no-progress --threads 16 --max 16 --init 1 --duration "$secs" --workload txn-select1 2>&1 \
    | awk '$1 == "throughput" { print $2; exit }'
}

echo "== tarndb-bench beside pgbench: 16 clients on 16 connections, $secs s a cell, scale $scale"
printf '%-16s %-24s %12s %12s %12s %9s %9s\n' workload against "pgbench" "affinity off" "affinity on" "off/pgb" "on/pgb"
declare -A on_ratio off_ratio
show_row() { # workload label pgbench off on
  printf '%-16s %-24s %12.0f %12.0f %12.0f %9s %9s\n' "$1" "$2" "${3:-0}" "${4:-0}" "${5:-0}" \
    "$(ratio "${4:--}" "${3:--}")" "$(ratio "${5:--}" "${3:--}")"
  off_ratio[$1]=$(ratio "${4:--}" "${3:--}")
  on_ratio[$1]=$(ratio "${5:--}" "${3:--}")
}
for w in tpcb-like simple-update select-only; do
  p=$(pgbench_tps prepared -b "$w")
  off=$(tool_pgbench_tps off prepared -b "$w")
  on=$(tool_pgbench_tps on prepared -b "$w")
  show_row "$w" "pgbench -M prepared" "$p" "$off" "$on"
done
p=$(pgbench_tps simple -f "$work/txn.sql")
show_row txn-select1 "pgbench -M simple" "$p" "$(tool_handle_tps off)" "$(tool_handle_tps on)"

echo "== thread affinity's goals (the affinity-off column is judged against a run of the code before it, in the same sitting)"
printf '%-68s %9s %10s %6s\n' case measured goal ""
for w in tpcb-like simple-update select-only; do
  goal "$w, 16 on 16, affinity on, against pgbench -M prepared (x)" "${on_ratio[$w]}" ">= 1.0" "$(at_least "${on_ratio[$w]}" 1.0)"
done
for w in tpcb-like simple-update select-only; do
  goal "$w, 16 on 16, affinity off, against pgbench -M prepared (x)" "${off_ratio[$w]}" "no slower" -
done
lender_goals
goal "BEGIN; SELECT 1; COMMIT, 16 on 16, against pgbench -M simple (x)" "${on_ratio[txn-select1]}" ">= 1.2" \
  "$(at_least "${on_ratio[txn-select1]}" 1.2)"
