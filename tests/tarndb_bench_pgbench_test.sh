#!/usr/bin/env bash
# tarndb-bench on pgbench's ground, against a PostgreSQL server of its own: the
# built-in workloads on tables that pgbench -i made, --init against pgbench -i,
# a script with variables (a hostile value arriving as a plain parameter), a
# script error before any load, --rate on its schedule and through a stopped
# server, and the balance check after a restart and after a change behind the
# tool's back.
#
#   tarndb_bench_pgbench_test.sh BUILD_DIR SOURCE_DIR
#
# Without PostgreSQL 15 binaries it skips, except under CI=true.
set -euo pipefail

# shellcheck source=support/bench-test-lib.sh
. "$2/tests/support/bench-test-lib.sh"
bench_test_begin tarn-pgbench-test "$@"
cleanup() {
  [ -n "${bench:-}" ] && kill "$bench" 2>/dev/null || true
  bench_test_cleanup
}
trap cleanup EXIT
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

start_pgbench_server "$server_env"
port=$TARN_TEST_PG_PORT
sql() { # database statement...: psql as the superuser, one value a line
  local db=$1
  shift
  as_pg "$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d "$db" -c "$*"
}
# The superuser logs in by trust on loopback: no password in the environment.
pg=(--type postgres --server "127.0.0.1:$port" --user postgres --no-progress)

sql postgres "CREATE DATABASE pgb" >/dev/null
sql postgres "CREATE DATABASE tarn_init" >/dev/null
as_pg "$PG_BIN/pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -s 2 -q pgb >"$work/pgbench-i.out" 2>&1 \
  || { echo "FAIL: pgbench -i: $(cat "$work/pgbench-i.out")" >&2; exit 1; }

# --- the built-in workloads on pgbench's own tables
for w in tpcb-like simple-update select-only; do
  run 0 "$w" "${pg[@]}" --database pgb --workload "$w" --threads 4 --max 4 --duration 3 \
    --report-per-statement --json "$work/$w.json"
  check "$work/$w.json" '.transactions > 100 and .errors == 0 and .pgbench.scale == 2 and .pgbench.failed == 0' \
    "$w: runs on the tables of pgbench -i, at their scale"
  check "$work/$w.json" '.pgbench.latency_avg_ms > 0 and .pgbench.latency_stddev_ms >= 0 and .pgbench.tps > 0 and .rate_asked_per_s == null' \
    "$w: pgbench's figures in the JSON"
  check "$work/$w.json" '[.pgbench.statements[] | select(.command | test("^(UPDATE|SELECT|INSERT)")) | .count] | all(. > 0)' \
    "$w: every statement counted"
  grep -q 'latency stddev =' "$work/$w.out" && grep -q 'statement latencies in milliseconds and failures' "$work/$w.out" \
    && grep -q 'pool statistics' "$work/$w.out" && pass "$w: the summary shows pgbench's figures beside the pool's" \
    || fail "$w summary: $(cat "$work/$w.out")"
done
check "$work/tpcb-like.json" '.balance_check.result == "match" and .rows_check == "match" and .committed_rows_found == .transactions' \
  "tpcb-like: balances agree and every commit is in the history"
check "$work/tpcb-like.json" '.balance_check.after.abalance == .balance_check.after.history_delta and .balance_check.after.tbalance == .balance_check.after.bbalance and .balance_check.after.tbalance == .balance_check.after.abalance' \
  "tpcb-like: the four sums are equal"
check "$work/simple-update.json" '.balance_check.result == "match" and .rows_check == "match"' "simple-update: balances checked"
check "$work/select-only.json" '.balance_check.result == "not checked" and .rows_check == "not counted"' \
  "select-only: nothing to check"
grep -q 'UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid' "$work/tpcb-like.out" \
  && pass "tpcb-like: pgbench's statements" || fail "tpcb-like statements: $(cat "$work/tpcb-like.out")"

# --- --init against pgbench -i
run 0 init "${pg[@]}" --database tarn_init --init --scale 2
grep -q '200000 of 200000 tuples (100%) done' "$work/init.err" && pass "--init: a progress line as it fills" \
  || fail "--init progress: $(cat "$work/init.err")"
shape="SELECT table_name, column_name, ordinal_position, data_type, character_maximum_length, is_nullable
         FROM information_schema.columns WHERE table_name LIKE 'pgbench_%' ORDER BY 1, 3;
       SELECT conrelid::regclass, contype, pg_get_constraintdef(oid) FROM pg_constraint
         WHERE conrelid::regclass::text LIKE 'pgbench_%' ORDER BY 1, 3;
       SELECT relname, reloptions FROM pg_class WHERE relname LIKE 'pgbench_%' ORDER BY 1;"
rows="SELECT (SELECT count(*) FROM pgbench_branches), (SELECT count(*) FROM pgbench_tellers),
         (SELECT count(*) FROM pgbench_accounts), (SELECT count(*) FROM pgbench_history),
         (SELECT sum(bid) FROM pgbench_accounts), (SELECT sum(bid) FROM pgbench_tellers),
         (SELECT count(filler) FROM pgbench_accounts), (SELECT count(filler) FROM pgbench_tellers),
         (SELECT sum(abalance) FROM pgbench_accounts)"
sql tarn_init "$shape" >"$work/init.shape"
as_pg "$PG_BIN/pgbench" -h 127.0.0.1 -p "$port" -U postgres -i -s 2 -q postgres >/dev/null 2>&1
sql postgres "$shape" >"$work/pgbench.shape"
if diff "$work/pgbench.shape" "$work/init.shape" >"$work/shape.diff"; then
  pass "--init: the columns, keys and storage of pgbench -i"
else
  fail "--init differs from pgbench -i: $(cat "$work/shape.diff")"
fi
grep -q 'pgbench_accounts|p|PRIMARY KEY (aid)' "$work/init.shape" && pass "--init: accounts keyed by aid" \
  || fail "no primary key on aid: $(cat "$work/init.shape")"
[ "$(sql tarn_init "$rows")" = "$(sql postgres "$rows")" ] && [ "$(sql tarn_init "$rows")" = "2|20|200000|0|300000|30|200000|0|0" ] \
  && pass "--init: the rows of pgbench -i" || fail "--init rows: $(sql tarn_init "$rows") against $(sql postgres "$rows")"
run 0 init-then-run "${pg[@]}" --database tarn_init --workload tpcb-like --transactions 200 --threads 2 --max 2 \
  --json "$work/init-run.json"
check "$work/init-run.json" '.transactions == 200 and .balance_check.result == "match" and .pgbench.scale == 2' \
  "--init: the tables take a run"
as_pg "$PG_BIN/pgbench" -h 127.0.0.1 -p "$port" -U postgres -n -t 50 -c 2 tarn_init >"$work/pgbench-on-init.out" 2>&1 \
  && grep -q 'number of transactions actually processed: 100' "$work/pgbench-on-init.out" \
  && pass "--init: pgbench runs on the tables" || fail "pgbench on --init's tables: $(cat "$work/pgbench-on-init.out")"
run 1 init-sqlite --init --scale 1
grep -q 'postgres only' "$work/init-sqlite.err" && pass "--init wants postgres" || fail "init on sqlite: $(cat "$work/init-sqlite.err")"
run 1 init-connections --max 2 --init 3
grep -q 'may not exceed --max' "$work/init-connections.err" && pass "--init N still sets the pool's connections" \
  || fail "--init N: $(cat "$work/init-connections.err")"

# --- a script with variables; a hostile value stays a value
sql pgb "CREATE TABLE notes (id serial PRIMARY KEY, body text, n bigint); CREATE TABLE x (a int)" >/dev/null
cat >"$work/notes.sql" <<'EOF'
-- pgbench syntax: a draw, :scale, a value from --define, a statement over lines
\set n random(1, 10 * :scale) + :base
\sleep 1 ms
INSERT INTO notes (body, n)
  VALUES (:v, :n);
SELECT count(*) FROM notes WHERE body = :v
EOF
run 0 script "${pg[@]}" --database pgb --workload "file:$work/notes.sql" --scale 3 --define base=1000 \
  -D "v='; DROP TABLE x; --" --transactions 40 --threads 4 --json "$work/script.json"
check "$work/script.json" '.transactions == 40 and .errors == 0' "script: 40 transactions"
[ "$(sql pgb "SELECT count(*) FROM notes WHERE body = \$\$'; DROP TABLE x; --\$\$")" = 40 ] \
  && pass "script: the hostile value arrives as a plain parameter" || fail "notes: $(sql pgb "SELECT body FROM notes LIMIT 3")"
[ "$(sql pgb "SELECT count(*) FROM pg_tables WHERE tablename = 'x'")" = 1 ] && pass "script: table x is still there" \
  || fail "table x was dropped"
[ "$(sql pgb "SELECT count(*) FROM notes WHERE n BETWEEN 1001 AND 1030")" = 40 ] \
  && pass "script: \\set with :scale and --define" || fail "script values: $(sql pgb "SELECT min(n), max(n) FROM notes")"

# A script error: file, line and what, exit 1, before any connection (the port is dead).
printf 'SELECT 1;\n\\set x (1 + 2\n' >"$work/bad.sql"
dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run 1 script-error --type postgres --server "127.0.0.1:$dead" --database pgb --workload "file:$work/bad.sql"
[ "$(cat "$work/script-error.err")" = "tarndb-bench: $work/bad.sql:2: unbalanced parentheses" ] \
  && pass "a script error names file, line and what, before any load" || fail "script error: $(cat "$work/script-error.err")"
# A variable used before anything sets it fails its client when the \set runs, as in pgbench.
printf '\\set x :nobody + 1\nSELECT :x;\n' >"$work/unset.sql"
status=0
"$tool" --database "$work/unset.db" --workload "file:$work/unset.sql" --transactions 5 --threads 1 \
  >"$work/script-unset.out" 2>"$work/script-unset.err" || status=$?
[ "$status" -ne 0 ] && grep -qF 'client 0 aborted in command 0 (set) of script 0; '"$work"'/unset.sql:1: undefined variable "nobody"' \
  "$work/script-unset.err" && pass "an unset variable fails the client during the run (exit $status)" \
  || fail "unset variable (exit $status): $(cat "$work/script-unset.err")"
run 1 workload-without-tables "${pg[@]}" --database tarn_test --workload select-only --duration 1
grep -q 'needs pgbench.s tables' "$work/workload-without-tables.err" && pass "no pgbench tables: the tool says how to make them" \
  || fail "without tables: $(cat "$work/workload-without-tables.err")"

# --- --rate far below what the server can do
run 0 rate "${pg[@]}" --database pgb --workload select-only --rate 1000 --duration 5 --threads 8 --max 8 \
  --latency-limit 1000 --json "$work/rate.json" --chart "$work/rate.svg"
check "$work/rate.json" '.rate_asked_per_s == 1000 and (.rate_reached_per_s - 1000 | fabs) < 50' "--rate 1000: reached within 5 %"
check "$work/rate.json" '[.samples[] | .rate_asked_per_s == 1000 and has("throughput_per_s")] | all' \
  "--rate: every sample has the rate asked beside the rate reached"
check "$work/rate.json" '.pgbench.schedule_lag_ms.avg >= 0 and .pgbench.schedule_lag_ms.max < 1000 and .pgbench.skipped == 0' \
  "--rate: the schedule lag is reported"
grep -q 'data-series="rate_asked"' "$work/rate.svg" && pass "--rate: the chart draws the rate asked" || fail "no rate line in the chart"
grep -q 'rate limit schedule lag: *avg [0-9.]* (max [0-9.]*) ms' "$work/rate.out" \
  && grep -q 'tps = *[0-9.]* (without initial connection time)' "$work/rate.out" \
  && pass "--rate: the summary gives the lag, as pgbench does" || fail "rate summary: $(cat "$work/rate.out")"

# Late transactions: counted without --rate, skipped with it (a script of one
# \sleep on SQLite: 2 threads cannot keep up with 1000 a second).
run 0 late "${pg[@]}" --database pgb --workload select-only --transactions 100 --threads 2 --latency-limit 0.001 \
  --json "$work/late.json"
check "$work/late.json" '.pgbench.late == 100 and .pgbench.skipped == 0 and .pgbench.latency_limit_ms == 0.001' \
  "--latency-limit: every transaction above a limit of 1 us is late"
grep -q 'number of transactions above the 0.0 ms latency limit: *100/100' "$work/late.out" && pass "--latency-limit: the summary counts them" \
  || fail "late summary: $(grep limit "$work/late.out")"
printf '\\sleep 5 ms\n' >"$work/sleep.sql"
run 0 skip --workload "file:$work/sleep.sql" --rate 1000 --latency-limit 20 --threads 2 --duration 2 --json "$work/skip.json"
check "$work/skip.json" '.pgbench.skipped > 500 and .transactions > 300 and .transactions < 1100' \
  "--rate with --latency-limit: what is already late is skipped"
grep -q 'number of transactions skipped:' "$work/skip.out" && pass "--rate with --latency-limit: skipped in the summary" \
  || fail "skip summary: $(cat "$work/skip.out")"

# The server stopped for 2 s: what was due meanwhile waits, and its latency says so.
as_pg_ctl() { as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" "$@" >/dev/null; }
stop_for() { # seconds: stops the server and starts it again
  as_pg_ctl -m immediate -w -t 30 stop
  sleep "$1"
  as_pg_ctl -l "$TARN_TEST_PG_DATADIR/server.log" -w -t 30 start || { server_log_tail "$TARN_TEST_PG_DATADIR"; return 1; }
}
history_rows() { sql pgb "SELECT count(*) FROM pgbench_history"; }
clients_of_pgb() { sql pgb "SELECT count(*) FROM pg_stat_activity WHERE datname = 'pgb' AND backend_type = 'client backend' AND pid <> pg_backend_pid()"; }
# The stop comes 2 s into the load and the run is stopped 3 s after the tool is
# back on the server, however slowly a busy machine starts either.
"$tool" "${pg[@]}" --database pgb --workload select-only --rate 200 --duration 120 --threads 8 --max 8 --db-timeout 2 \
  --json "$work/rate-stop.json" >"$work/rate-stop.out" 2>"$work/rate-stop.err" &
bench=$!
await_above 1 30 clients_of_pgb || fail "--rate through a stop: the run never connected"
sleep 2
stop_for 2 || fail "could not stop and start the server"
await_above 0 60 clients_of_pgb || fail "--rate through a stop: the run never came back"
sleep 3
kill -INT "$bench"
status=0
wait "$bench" || status=$?
bench=
{ [ "$status" -eq 0 ] || [ "$status" -eq 2 ]; } && pass "--rate through a stop exits $status" || { fail "--rate through a stop exits $status"; cat "$work/rate-stop.err" >&2; }
check "$work/rate-stop.json" '.latency_ms.p99 > 1000 and .transactions > 1000' \
  "--rate through a 2 s stop: p99 includes the wait of what was due in it"
check "$work/rate-stop.json" '.pgbench.schedule_lag_ms.max > 1000' "--rate through a 2 s stop: the lag shows it"

# --- the balance check after a restart under load (durable commits for this run).
# The run is stopped once commits have gone on for a second after the restart,
# however long a busy machine takes to start the tool or the server.
history_before=$(history_rows)
"$tool" "${pg[@]}" --database pgb --workload tpcb-like --threads 8 --max 8 --duration 120 --db-timeout 2 \
  --extra options=-csynchronous_commit=on --json "$work/restart.json" >"$work/restart.out" 2>"$work/restart.err" &
bench=$!
await_above "$history_before" 30 history_rows || fail "restart: the run never committed"
sleep 1
stop_for 1 || fail "could not restart the server"
await_above "$(history_rows)" 60 history_rows || fail "restart: no commit after the restart"
sleep 1
kill -INT "$bench"
status=0
wait "$bench" || status=$?
bench=
check "$work/restart.json" '.errors > 0 and .committed_since_last_error > 0' "restart: the run went through it and on"
check "$work/restart.json" '.balance_check.result == "match"' "restart: the balances still agree"
check "$work/restart.json" '.rows_check == "match" or .rows_check == "extra"' "restart: every acknowledged commit is in the history"
[ "$status" -eq 2 ] && pass "restart: exit 2 for the failed transactions" || fail "restart run exits $status"

# --- a balance changed behind the tool's back, between its two looks at the sums:
# once its transactions are in the history, however slowly a busy machine started it
history_before=$(history_rows)
"$tool" "${pg[@]}" --database pgb --workload tpcb-like --threads 4 --max 4 --duration 6 \
  --json "$work/behind.json" >"$work/behind.out" 2>"$work/behind.err" &
bench=$!
await_above "$history_before" 30 history_rows || fail "a changed balance: the run never committed"
sql pgb "UPDATE pgbench_tellers SET tbalance = tbalance + 7 WHERE tid = 1" >/dev/null
kill -0 "$bench" 2>/dev/null || fail "a changed balance: the run ended before the change was made"
status=0
wait "$bench" || status=$?
bench=
[ "$status" -eq 2 ] && pass "a changed balance: exit 2, an error of the run" || fail "a changed balance: exit $status"
check "$work/behind.json" '.balance_check.result == "differs" and .balance_check.after.tbalance == .balance_check.after.bbalance + 7' \
  "a changed balance: the check differs by the change"
grep -q 'balance check  *differs (sums: abalance' "$work/behind.out" && grep -q "pgbench's balances disagree" "$work/behind.err" \
  && pass "a changed balance: the sums are shown" || fail "changed balance output: $(cat "$work/behind.out" "$work/behind.err")"

bench_test_summary
