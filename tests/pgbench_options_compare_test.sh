#!/usr/bin/env bash
# tarndb-bench against pgbench 15 on the same command lines: for each case of
# the table, both run on the same tables, set to the same state first, and must
# agree on accepting or refusing the options, on the exit status (0 done, 1 a
# command line or a script that cannot run or a failed start, 2 errors during
# the run), and on the effect on the tables. The cases follow pgbench's
# documentation of its options; the few that differ on purpose say so.
#
#   pgbench_options_compare_test.sh BUILD_DIR SOURCE_DIR
#
# Without PostgreSQL 15 binaries it skips, except under CI=true.
set -euo pipefail

# shellcheck source=support/bench-test-lib.sh
. "$2/tests/support/bench-test-lib.sh"
bench_test_begin tarn-pgbench-compare "$@"

start_pgbench_server "$server_env"
port=$TARN_TEST_PG_PORT
# The superuser logs in by trust on loopback; both tools get the same options.
conn=(-h 127.0.0.1 -p "$port" -U postgres)
sql() { "$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 "${conn[@]}" -d cmp -c "$*"; }
"$PG_BIN/psql" -X -q "${conn[@]}" -d postgres -c "CREATE DATABASE cmp" >/dev/null
"$PG_BIN/pgbench" "${conn[@]}" -i -s 1 -q cmp >"$work/init.out" 2>&1 || { echo "FAIL: pgbench -i: $(cat "$work/init.out")" >&2; exit 1; }

# Scripts for -f.
printf 'SELECT 1;\n\\set x (1 + 2\n' >"$work/unparsable.sql"
printf 'SELECT * FROM no_such_table;\n' >"$work/no-table.sql"
printf '\\set aid random(1, 100000 * :scale)\nINSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (1, 1, :aid, 0, now());\n' \
  >"$work/insert.sql"
printf 'SELECT 1;\n' >"$work/select1.sql"
printf '\\set d 1 / 0\nSELECT :d;\n' >"$work/div-zero.sql"
# Serialization failures on purpose: every client reads and then updates the one
# row, at REPEATABLE READ, on a table of its own (the balances stay whole).
sql "CREATE TABLE contended (id int PRIMARY KEY, n int NOT NULL); INSERT INTO contended VALUES (1, 0)"
printf 'BEGIN ISOLATION LEVEL REPEATABLE READ;\nSELECT n FROM contended WHERE id = 1;\n\\sleep 2 ms\nUPDATE contended SET n = n + 1 WHERE id = 1;\nEND;\n' \
  >"$work/contended.sql"
chmod 644 "$work"/*.sql

# Before each run: five rows of delta 0 in the history, so that a truncation
# shows and the balances stay whole.
reset() { sql "TRUNCATE pgbench_history; INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) SELECT 1, 1, g, 0, now() FROM generate_series(1, 5) g" >/dev/null; }
effect() { [ "$1" = "-" ] && echo "-" || sql "$1"; }

rows='SELECT count(*) FROM pgbench_history'
accounts='SELECT count(*) FROM pgbench_accounts'
# status|tool's status where it differs on purpose, else =|effect query or -|options (DB is added last)
cases=$(cat <<EOF
0|=|$rows|-c 2 -t 5
0|=|$rows|-c 2 -t 5 -n
0|=|$rows|--client=2 --transactions=5 --no-vacuum
0|=|$rows|-c 2 -t 5 -S
0|=|$rows|-c 2 -t 5 -S -n
0|=|$rows|-c 2 -t 5 -N
0|=|$rows|-c3 -j2 -t4 -b simple-update@1 -b tpcb@1
0|=|$rows|-c 2 -t 5 -b select-only@0 -b simple@3
0|=|$rows|-c 2 -j 4 -t 2
0|=|$rows|-M prepared -c 2 -t 3
0|=|$rows|-M extended -t 3
0|=|$rows|-M simple -t 3
0|=|$rows|--random-seed 42 -c 2 -t 3
0|=|$rows|--random-seed=time -t 2
0|=|$rows|-R 500 -L 100 -c 2 -t 5
0|=|$rows|--max-tries 3 --failures-detailed --verbose-errors -c 2 -t 3
0|=|$rows|-r -c 2 -t 3
0|=|$rows|-s 3 -t 2
0|=|$rows|-D foo=bar -t 2
0|=|$rows|-n -c 2 -t 3 -f $work/insert.sql
0|=|-|-T 1 -c 2 -P 1
0|=|-|-n -T 1 -c 2 -f $work/insert.sql@2 -b select-only@1
0|=|$rows|-l --aggregate-interval 1 -t 3
0|=|$rows|-l --sampling-rate 0.5 --log-prefix cmp -t 3
0|=|$rows|-l -c 2 -j 2 -t 3 -R 1000 --max-tries 2
0|=|-|-n -c 4 -t 25 -r --max-tries 3 --failures-detailed -l -f $work/contended.sql
0|=|-|-n -c 4 -t 25 --max-tries 2 -l -f $work/contended.sql
0|=|-|-n -c 4 -T 3 --max-tries 3 --failures-detailed -l --aggregate-interval 1 -f $work/contended.sql
0|=|-|-n -c 4 -t 20 -r --max-tries 3 --failures-detailed -f $work/contended.sql@1 -b select-only@1
0|=|-|-V
0|=|-|--version
0|=|-|-b list
0|=|-|--show-script tpcb-like
1|=|$rows|-t 5 -T 2
1|=|$rows|-c 0
1|=|$rows|-j 0 -t 1
1|=|$rows|-t 0
1|=|$rows|-T 0
1|=|$rows|-b s -t 1
1|=|$rows|-b no-such-script -t 1
1|=|$rows|-b tpcb-like@0 -t 1
1|=|$rows|-b tpcb-like@-1 -t 1
1|=|$rows|-M bogus -t 1
1|=|$rows|-R 0 -t 1
1|=|$rows|-L 0 -t 1
1|=|$rows|-P 0 -t 1
1|=|$rows|-s 0 -t 1
1|=|$rows|--max-tries 0 -t 1
1|=|$rows|--sampling-rate 0.5 -t 1
1|=|$rows|--aggregate-interval 1 -t 1
1|=|$rows|-l --aggregate-interval 1 --sampling-rate 0.5 -t 1
1|=|$rows|-l --aggregate-interval 5 -T 1
1|=|$rows|--log-prefix x -t 1
1|=|$rows|--progress-timestamp -t 1
1|=|$rows|-D novalue -t 1
1|=|$rows|-D =1 -t 1
1|=|$rows|--random-seed x -t 1
1|=|$rows|-q -t 1
1|=|$rows|--no-such-option -t 1
1|=|$rows|-t 1 one-name-too-many
1|=|$rows|-t 1 -f $work/unparsable.sql
1|=|$rows|-t 1 -f $work/no-such-file.sql
1|=|-|-t 1 -n no_such_database
0|1|$rows|-C -t 1
2|=|$rows|-n -t 2 -f $work/no-table.sql
2|=|$rows|-n -c 2 -t 2 -f $work/div-zero.sql
2|=|-|-n -c 2 -t 20 -f $work/insert.sql -f $work/no-table.sql
0|=|$accounts|-i -s 2 -q
0|=|$accounts|-i -I dtgvp -s 1
0|=|$accounts|-i -I dtGvpf -F 90 -s 1
1|=|$accounts|-i -I dtx
0|=|$rows|PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=cmp -c 2 -t 5
0|=|$rows|PGHOST=127.0.0.1 PGUSER=postgres -p $port -c 2 -t 4 cmp
0|=|-|PGPASSWORD=$TARN_TEST_PG_PW_PASSWORD -h 127.0.0.1 -p $port -U $TARN_TEST_PG_PW_USER -n -t 3 -f $work/select1.sql cmp
1|=|-|PGPASSWORD=wrong-$TARN_TEST_PG_PW_PASSWORD -h 127.0.0.1 -p $port -U $TARN_TEST_PG_PW_USER -n -t 3 -f $work/select1.sql cmp
EOF
)

logs() { ls "$1" | grep -c -E '^(pgbench_log|cmp)\.' || true; }
n=0
while IFS='|' read -r want toolwant query args; do
  [ -n "$args" ] || continue
  n=$((n + 1))
  [ "$toolwant" = "=" ] && toolwant=$want
  # shellcheck disable=SC2206
  argv=($args)
  # Leading NAME=VALUE words are the environment of both runs, which then name
  # their server and database themselves.
  envs=()
  while [[ "${argv[0]}" =~ ^[A-Z]+= ]]; do
    envs+=("${argv[0]}")
    argv=("${argv[@]:1}")
  done
  # pgbench takes -V and --version only as its first argument.
  case "$args" in
    -V | --version | "-b list" | --show-script*) dbarg=() connection=() ;;
    *no_such_database*) dbarg=() connection=("${conn[@]}") ;;
    *) dbarg=(cmp) connection=("${conn[@]}") ;;
  esac
  [ "${#envs[@]}" -gt 0 ] && dbarg=() connection=()
  for who in pgbench tool; do
    dir="$work/run-$n-$who"
    mkdir -p "$dir"
    reset
    status=0
    if [ "$who" = pgbench ]; then
      (cd "$dir" && env ${envs[@]+"${envs[@]}"} "$PG_BIN/pgbench" ${connection[@]+"${connection[@]}"} "${argv[@]}" ${dbarg[@]+"${dbarg[@]}"}) >"$dir/out" 2>"$dir/err" || status=$?
    else
      (cd "$dir" && env ${envs[@]+"${envs[@]}"} "$tool" ${connection[@]+"${connection[@]}"} "${argv[@]}" ${dbarg[@]+"${dbarg[@]}"}) >"$dir/out" 2>"$dir/err" || status=$?
    fi
    printf '%s' "$status" >"$dir/status"
    effect "$query" >"$dir/effect" 2>&1 || true
    logs "$dir" >"$dir/logs"
  done
  p="$work/run-$n-pgbench"
  t="$work/run-$n-tool"
  what="[$args]"
  if [ "$(cat "$p/status")" != "$want" ]; then
    fail "$what: pgbench exits $(cat "$p/status"), the table says $want (the table is wrong): $(head -c 300 "$p/err")"
  elif [ "$(cat "$t/status")" != "$toolwant" ]; then
    fail "$what: tarndb-bench exits $(cat "$t/status") where pgbench exits $want$([ "$toolwant" != "$want" ] && echo " (and the tool should exit $toolwant)"): $(head -c 400 "$t/err")"
  else
    pass "$what: both exit $want$([ "$toolwant" != "$want" ] && echo " (the tool $toolwant, on purpose)")"
  fi
  if [ "$want" = "$toolwant" ] && [ "$(cat "$p/effect")" != "$(cat "$t/effect")" ]; then
    fail "$what: the tables differ after the runs: pgbench '$(cat "$p/effect")', tarndb-bench '$(cat "$t/effect")'"
  fi
  if [ "$(cat "$p/logs")" != "$(cat "$t/logs")" ]; then
    fail "$what: pgbench wrote $(cat "$p/logs") log files, tarndb-bench $(cat "$t/logs")"
  fi
done <<<"$cases"

if grep -rqF -- "$TARN_TEST_PG_PW_PASSWORD" "$work"/run-*-tool; then
  fail "PGPASSWORD appears in the tool's output"
else
  pass "PGPASSWORD reaches the login callback and no output"
fi

# What the cases above show beyond the status: progress lines, log lines, report lines.
find_case() { # the run folder of the case with these options
  local i=0 line
  while IFS='|' read -r _ _ _ line; do
    [ -n "$line" ] || continue
    i=$((i + 1))
    [ "$line" = "$1" ] && { echo "$work/run-$i"; return; }
  done <<<"$cases"
}
c=$(find_case "-T 1 -c 2 -P 1")
grep -qE '^progress: 1\.0 s, [0-9.]+ tps, lat [0-9.]+ ms stddev [0-9.]+, 0 failed$' "$c-tool/err" \
  && pass "-P 1: pgbench's progress line" || fail "-P 1 progress: $(cat "$c-tool/err") (pgbench: $(cat "$c-pgbench/err"))"
c=$(find_case "-l --aggregate-interval 1 -t 3")
for who in pgbench tool; do
  awk 'NF != 15 { bad = 1 } END { exit bad }' "$c-$who"/pgbench_log.* && echo ok >"$work/agg-$who" || echo "bad: $(cat "$c-$who"/pgbench_log.*)" >"$work/agg-$who"
done
[ "$(cat "$work/agg-tool")" = ok ] && [ "$(cat "$work/agg-pgbench")" = ok ] \
  && [ "$(awk '{ n += $2 } END { print n }' "$c-tool"/pgbench_log.*)" = 3 ] \
  && pass "--aggregate-interval: pgbench's 15 fields a line, 3 transactions" || fail "aggregate log: $(cat "$work/agg-tool")"
# Per transaction: client, number, latency, script, seconds, microseconds, lag, retries.
c=$(find_case "-l -c 2 -j 2 -t 3 -R 1000 --max-tries 2")
shape() { cat "$1"/pgbench_log.* | awk '{ s = NF; for (i = 1; i <= NF; i++) if ($i !~ /^[0-9]+$/) s = s "x"; print s, $1, $2 }' | sort; }
[ "$(shape "$c-tool")" = "$(shape "$c-pgbench")" ] && [ "$(shape "$c-tool" | wc -l)" = 6 ] \
  && pass "-l: pgbench's fields, clients and transaction numbers, a file for each of -j's threads" \
  || fail "-l lines: $(cat "$c-tool"/pgbench_log.*) against pgbench's $(cat "$c-pgbench"/pgbench_log.*)"
# Serialization failures made on purpose: each tool's -r columns, -l causes and
# aggregate columns must add up to its own report's figures, in pgbench's shapes.
figure() { sed -n "s/^$2: \([0-9]*\).*/\1/p" "$1/out"; } # run folder, report line's name
commands() { # -r's lines after its title: latency, failures, retries, the command
  sed -n '/^statement latencies in milliseconds, failures and retries:$/,/^$/p' "$1/out" | sed -n '2,$p' | grep -E '^ +[0-9.]+ +[0-9]+ +[0-9]+  '
}
times() { cat "$1"/pgbench_log.* | awk '$3 !~ /^[0-9]+$/ { print NF, $3 }' | sort | uniq -c | awk '{ print $2, $3, $1 }'; }
c=$(find_case "-n -c 4 -t 25 -r --max-tries 3 --failures-detailed -l -f $work/contended.sql")
for who in pgbench tool; do
  failed=$(figure "$c-$who" "number of failed transactions")
  retries=$(figure "$c-$who" "total number of retries")
  [ "${failed:-0}" -gt 0 ] || fail "$who: no serialization failure from the contended script: $(head -20 "$c-$who/out")"
  [ "$(figure "$c-$who" "number of serialization failures")" = "$failed" ] \
    || fail "$who: the failures are not all serialization failures: $(head -20 "$c-$who/out")"
  [ "$(commands "$c-$who" | awk '{ f += $2; r += $3 } END { print f + 0, r + 0 }')" = "$failed $retries" ] \
    || fail "$who -r: the failures and retries columns do not add up to $failed and $retries: $(cat "$c-$who/out")"
  [ "$(times "$c-$who")" = "7 serialization $failed" ] \
    || fail "$who -l --failures-detailed: failed lines '$(times "$c-$who")', not $failed lines 'serialization' of 7 fields"
done
[ "$(commands "$c-tool" | sed 's/^ *[0-9.]* *[0-9]* *[0-9]*  //')" = "$(commands "$c-pgbench" | sed 's/^ *[0-9.]* *[0-9]* *[0-9]*  //')" ] \
  && [ "$(commands "$c-tool" | wc -l)" = 5 ] \
  && pass "-r --max-tries: pgbench's title, commands and their failures and retries columns; -l: the cause of each failure" \
  || fail "-r commands: $(commands "$c-tool") against pgbench's $(commands "$c-pgbench")"
c=$(find_case "-n -c 4 -t 25 --max-tries 2 -l -f $work/contended.sql")
for who in pgbench tool; do
  [ "$(times "$c-$who")" = "7 failed $(figure "$c-$who" "number of failed transactions")" ] \
    || fail "$who -l: failed lines '$(times "$c-$who")' without --failures-detailed"
done
[ "$(figure "$c-tool" "number of failed transactions")" -gt 0 ] && pass "-l: 'failed' without --failures-detailed" \
  || fail "no failure in the tool's run: $(cat "$c-tool/out")"
c=$(find_case "-n -c 4 -T 3 --max-tries 3 --failures-detailed -l --aggregate-interval 1 -f $work/contended.sql")
for who in pgbench tool; do
  awk 'NF != 15 { bad = 1 } { s += $14; r += $12 } END { exit bad || s == 0 || r == 0 }' "$c-$who"/pgbench_log.* \
    || fail "$who --aggregate-interval: not 15 fields, or no serialization failures or retried units: $(cat "$c-$who"/pgbench_log.*)"
done
# pgbench leaves out the interval it ends in; the tool writes it, so all its units are there.
[ "$(awk '{ s += $14 } END { print s }' "$c-tool"/pgbench_log.*)" = "$(figure "$c-tool" "number of serialization failures")" ] \
  && pass "--aggregate-interval --failures-detailed: the serialization failures in their column, as pgbench" \
  || fail "aggregate serialization column: $(cat "$c-tool"/pgbench_log.*) against $(figure "$c-tool" "number of serialization failures")"
c=$(find_case "-n -c 4 -t 20 -r --max-tries 3 --failures-detailed -f $work/contended.sql@1 -b select-only@1")
blocks() { grep -E '^(SQL script| - )' "$1/out" | sed -E 's/[0-9]+(\.[0-9]+)?/N/g'; }
[ "$(blocks "$c-tool")" = "$(blocks "$c-pgbench")" ] && [ "$(blocks "$c-tool" | grep -c retries)" = 4 ] \
  && pass "a mix with --max-tries --failures-detailed: each script's failures by cause and retries, as pgbench's lines" \
  || fail "mix blocks: $(blocks "$c-tool") against pgbench's $(blocks "$c-pgbench")"
c=$(find_case "-b list")
cmp -s "$c-tool/err" "$c-pgbench/err" && pass "-b list: pgbench's list" || fail "-b list: $(cat "$c-tool/err")"
c=$(find_case "--show-script tpcb-like")
[ "$(head -1 "$c-tool/err")" = "$(head -1 "$c-pgbench/err")" ] && pass "--show-script: pgbench's title line" \
  || fail "--show-script: $(head -1 "$c-tool/err")"
c=$(find_case "-c 2 -t 5")
for line in 'transaction type: <builtin: TPC-B (sort of)>' 'scaling factor: 1' 'number of clients: 2' 'number of threads: 1' \
  'maximum number of tries: 1' 'number of transactions per client: 5' 'number of transactions actually processed: 10/10' \
  'number of failed transactions: 0 (0.000%)'; do
  grep -qxF "$line" "$c-pgbench/out" || fail "pgbench gave no '$line': the case is wrong"
  grep -qxF "$line" "$c-tool/out" && pass "report: '$line' as pgbench" || fail "report lacks '$line': $(head -20 "$c-tool/out")"
done
for pattern in '^latency average = [0-9.]+ ms$' '^initial connection time = [0-9.]+ ms$' '^tps = [0-9.]+ \(without initial connection time\)$'; do
  grep -qE "$pattern" "$c-tool/out" && pass "report: $pattern" || fail "report lacks $pattern"
done
grep -q 'thread affinity  *on' "$c-tool/out" && pass "pgbench's mode turns affinity on and says so" || fail "affinity: $(cat "$c-tool/out")"
c=$(find_case "-c3 -j2 -t4 -b simple-update@1 -b tpcb@1")
grep -qxF 'transaction type: multiple scripts' "$c-tool/out" && grep -q '^SQL script 2: <builtin: TPC-B (sort of)>' "$c-tool/out" \
  && pass "a mix: pgbench's lines for each script" || fail "mix report: $(cat "$c-tool/out")"

# --- the balance check on tables that pgbench used just before (it truncated
# the history, and -N left the accounts apart from the tellers)
"$PG_BIN/pgbench" "${conn[@]}" -i -s 1 -q cmp >/dev/null 2>&1
"$PG_BIN/pgbench" "${conn[@]}" -c 2 -t 50 -N cmp >/dev/null 2>&1
"$PG_BIN/pgbench" "${conn[@]}" -c 2 -t 50 cmp >/dev/null 2>&1
run 0 after-pgbench "${conn[@]}" -c 2 -t 50 cmp --json "$work/after-pgbench.json"
check "$work/after-pgbench.json" '.balance_check.result == "match" and .rows_check == "match" and .committed_rows_found == 100' \
  "after pgbench's runs: the balance check holds, the history that pgbench truncated counts from this run"
run 0 after-pgbench-n "${conn[@]}" -n -c 2 -t 50 -N cmp --json "$work/after-pgbench-n.json"
check "$work/after-pgbench-n.json" '.balance_check.result == "match" and .committed_rows_found == 100' \
  "with -n the history stays, and the run's own rows are counted"
run 0 tool-mode-after-pgbench --type postgres --server "127.0.0.1:$port" --user postgres --database cmp --workload tpcb-like \
  --threads 2 --max 2 --transactions 60 --json "$work/tool-mode.json"
check "$work/tool-mode.json" '.balance_check.result == "match" and .committed_rows_found == 60' \
  "the tool's own options on the same tables: the check holds too"
# pgbench's clients each have a connection of their own, made before the clock;
# over a smaller pool they share what there is.
run 0 own-connections "${conn[@]}" -c 4 -t 20 -S cmp --json "$work/own.json"
check "$work/own.json" '.connections.opened == 4 and .pool_stats.peak_lent == 4 and .pgbench.initial_connection_ms > 0 and .pgbench.affinity == "on"' \
  "-c 4: four connections, all lent at once, connected before the clock, affinity on"
run 0 shared-connections "${conn[@]}" -c 4 --max 2 -t 20 -S cmp --json "$work/shared.json"
check "$work/shared.json" '.connections.opened == 2 and .transactions == 80' "-c 4 --max 2: four clients over two connections"
run 0 affinity-off "${conn[@]}" -c 2 -t 10 --affinity off cmp --json "$work/affinity-off.json"
check "$work/affinity-off.json" '.pgbench.affinity == "off"' "--affinity off overrides pgbench's mode"

bench_test_summary
