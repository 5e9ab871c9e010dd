#!/usr/bin/env bash
# tarndb-bench end to end: the SQLite defaults, the workloads, its errors, the
# samples, the chart and the metrics of a run, the check of commits against rows,
# and on PostgreSQL the password through the login callback, the multi-host URI
# and a server that goes away in the middle of a run.
#
#   tarndb_bench_test.sh BUILD_DIR SOURCE_DIR
#
# The PostgreSQL part runs when the test server is configured (TARN_TEST_PG_*);
# under CI=true a missing server is a failure.
set -euo pipefail

# shellcheck source=support/bench-test-lib.sh
. "$2/tests/support/bench-test-lib.sh"
bench_test_begin tarn-bench-test "$@"
# The server that the outage case starts and stops.
outage_env=$server_env

# chart SVG-FILE MIN-POINTS DESCRIPTION: parses as SVG, a line per series.
chart() {
  local faults
  if faults=$(python3 "$src/tests/support/check-chart.py" "$1" "$2" throughput p50_latency p99_latency lent waiters 2>&1); then
    pass "$3"
  else
    fail "$3: $faults"
  fi
}
# scrape PORT: the body of GET /metrics, over bash's own TCP redirection.
scrape() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  reply=$(timeout 10 cat <&3) || true
  exec 3<&-
  printf '%s\n' "$reply" | tr -d '\r' | sed '1,/^$/d'
}
# metrics_port OUT-FILE: the port the tool says it serves on, waiting up to 20 s.
metrics_port() {
  local i
  for i in $(seq 1 200); do
    port=$(sed -n 's|^tarndb-bench: metrics at http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}
# scrape_run NAME ARGS...: runs the tool with --metrics on a free port, scrapes it
# once the run is under way, and leaves the body in $work/NAME.metrics.
scrape_run() {
  local name=$1 status=0 port
  shift
  "$tool" --metrics 127.0.0.1:0 --no-progress "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local bench=$!
  if port=$(metrics_port "$work/$name.out"); then
    sleep 1
    scrape "$port" >"$work/$name.metrics" || fail "$name: cannot scrape port $port"
  else
    fail "$name: no metrics address in the output"
  fi
  wait "$bench" || status=$?
  [ "$status" -eq 0 ] && pass "$name with --metrics exits 0" || { fail "$name exits $status"; sed 's/^/  | /' "$work/$name.err" >&2; }
}

[ -x "$tool" ] || { echo "FAIL: no $tool" >&2; exit 1; }
command -v jq >/dev/null || { echo "FAIL: jq is needed (tools/install-deps.sh installs it)" >&2; exit 1; }

# --- command line
run 0 help --help
grep -q -- '--borrow-timeout' "$work/help.out" && grep -q 'TARNDB_PASSWORD' "$work/help.out" \
  && pass "--help explains the options" || fail "--help text"
run 1 bad-option --no-such-option
grep -q "unknown option '--no-such-option'" "$work/bad-option.err" && pass "unknown option named" \
  || fail "unknown option message"
run 1 bad-counts --max 2 --init 3
# Defaults follow what was given; what cannot run is refused with the reason and the valid values.
run 0 max-one --max 1 --threads 1 --transactions 5 --json "$work/max-one.json"
check "$work/max-one.json" '.pool == {"max": 1, "init": 1, "keep": 1} and .transactions == 5' "--max 1 alone: --init and --keep follow it"
run 1 max-zero --max 0
grep -q 'at least 1 connection' "$work/max-zero.err" && pass "--max 0 refused with its reason" || fail "--max 0: $(cat "$work/max-zero.err")"
run 1 unknown-type --type postgresq --database x
grep -q "unknown --type 'postgresq': the types are sqlite, postgres," "$work/unknown-type.err" \
  && pass "an unknown --type is refused with the valid names" || fail "unknown type: $(cat "$work/unknown-type.err")"

# --- SQLite defaults: a fresh temporary folder, removed at the end
mkdir "$work/tmp"
TMPDIR="$work/tmp" run 0 sqlite-defaults --json "$work/sqlite.json"
check "$work/sqlite.json" '.type == "sqlite" and .workload == "builtin" and .threads == 4' "defaults: sqlite, builtin, 4 threads"
check "$work/sqlite.json" '.pool == {"max": 4, "init": 2, "keep": 1}' "defaults: pool 4/2/1"
check "$work/sqlite.json" '.elapsed_s >= 2.9 and .elapsed_s < 10' "defaults: about 3 seconds"
check "$work/sqlite.json" '.transactions > 0 and .errors == 0 and .timeouts == 0' "defaults: transactions, no errors"
check "$work/sqlite.json" '.committed_rows_found == .transactions' "every committed row is in the database"
check "$work/sqlite.json" '.latency_ms.p50 <= .latency_ms.p90 and .latency_ms.p90 <= .latency_ms.p99 and .latency_ms.p99 <= .latency_ms.max' "latency percentiles in order"
check "$work/sqlite.json" '.connections.opened >= 2 and .connections.closed <= .connections.opened' "connections counted"
check "$work/sqlite.json" '.throughput_per_s > 0 and (.borrow_wait_ms | has("p99"))' "throughput and borrow waits"
grep -q 'transactions committed' "$work/sqlite-defaults.out" && grep -q 'borrow wait' "$work/sqlite-defaults.out" \
  && pass "summary table printed" || fail "summary table"
grep -q ' tx ' "$work/sqlite-defaults.out" && fail "progress lines without a terminal" || pass "no progress lines off a terminal"
[ -z "$(ls -A "$work/tmp")" ] && pass "temporary folder removed" || fail "left behind: $(ls -A "$work/tmp")"

run 0 sqlite-progress --progress --duration 2.5 --workload select1
[ "$(grep -c ' tx ' "$work/sqlite-progress.out")" -ge 2 ] && pass "--progress writes a line a second" \
  || fail "progress lines: $(cat "$work/sqlite-progress.out")"

# --- workloads
run 0 select1-count --workload select1 --transactions 200 --threads 3 --json "$work/select1.json"
check "$work/select1.json" '.transactions == 200 and .workload == "select1"' "--transactions stops at the count"

# SQLite fails a transaction that read first and then wants to write while
# another one writes: the table is made beforehand, and the script writes first.
echo 'CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)' >"$work/create.sql"
run 0 file-create --database "$work/file.db" --workload "file:$work/create.sql" --transactions 1 --threads 1
cat >"$work/script.sql" <<'EOF'
-- a comment; with a semicolon
INSERT INTO notes (body) VALUES ('semi;colon ''quoted''');
/* a block; comment */ SELECT count(*) FROM notes;
UPDATE notes SET body = body || ';' WHERE id = 1;
EOF
run 0 file-workload --database "$work/file.db" --workload "file:$work/script.sql" --transactions 30 --json "$work/file.json"
check "$work/file.json" '.transactions == 30 and .errors == 0' "file workload runs each statement in one transaction"

echo 'SELECT * FROM no_such_table' >"$work/broken.sql"
run 2 failing-workload --database "$work/broken.db" --workload "file:$work/broken.sql" --transactions 20 --json "$work/broken.json"
check "$work/broken.json" '.errors == 20 and .transactions == 0' "failed transactions counted"
[ "$(grep -c '^tarndb-bench: database error: .*no such table' "$work/failing-workload.err")" -eq 1 ] \
  && pass "a database error reaches the user once, with the server's message" \
  || fail "error line: $(cat "$work/failing-workload.err")"
run 1 missing-file --workload "file:$work/none.sql"

run 0 txn-select1 --workload txn-select1 --transactions 300 --threads 3 --json "$work/txn-select1.json"
check "$work/txn-select1.json" '.transactions == 300 and .errors == 0 and .workload == "txn-select1"' "txn-select1 commits through the handle"
check "$work/txn-select1.json" '.rows_check == "not counted" and .committed_rows_found == -1' "txn-select1 leaves no rows to count"

# --- samples, chart, outage figures and the pool's statistics
run 0 sqlite-samples --duration 3.5 --json "$work/samples.json" --chart "$work/samples.svg"
check "$work/samples.json" '(.samples | length) >= 3 and (.samples | length) <= 5' "one sample a second"
check "$work/samples.json" '([.samples[].transactions] | add) == .transactions' "the samples add up to the total"
check "$work/samples.json" '[.samples[] | has("t_s") and has("errors") and has("p50_ms") and has("p99_ms") and has("lent") and has("idle") and has("waiters")] | all' "every sample has its figures"
check "$work/samples.json" '[.samples[] | .lent + .idle <= 4 and .p50_ms <= .p99_ms] | all' "samples within the pool's size"
check "$work/samples.json" '.longest_outage_s >= 0 and .longest_outage_s < 3 and .first_failure_s == null and .first_failure_to_success_s == null' "no failure: no outage"
check "$work/samples.json" '.pool_stats.max == 4 and (.pool_stats.lent + .pool_stats.idle) <= 4 and (.pool_stats | has("borrows") and has("borrow_wait_ms") and has("lent_ms") and has("connections_closed"))' "the pool's statistics in the JSON"
check "$work/samples.json" '.pool_stats.returns <= .pool_stats.borrows' "pool statistics: returns within borrows"
chart "$work/samples.svg" 3 "--chart: SVG with a line per series"
grep -q 'pool statistics' "$work/sqlite-samples.out" && grep -q 'most lent at once' "$work/sqlite-samples.out" \
  && grep -q 'longest outage' "$work/sqlite-samples.out" && pass "summary shows the pool's statistics and outages" \
  || fail "summary without the pool's statistics"

# Every transaction fails: the errors are marked on the chart.
run 2 failing-chart --database "$work/broken.db" --workload "file:$work/broken.sql" --duration 1.5 --threads 1 \
  --json "$work/failing-chart.json" --chart "$work/failing-chart.svg"
chart "$work/failing-chart.svg" 0 "a chart of a failing run still parses"
grep -q 'class="error"' "$work/failing-chart.svg" && pass "seconds with errors are marked" || fail "no error marks"
check "$work/failing-chart.json" '.first_failure_s != null and .first_failure_to_success_s == null and .longest_outage_s >= 1.4' "failing run: never recovered, one long outage"

# --- commits against rows: the test hook deletes rows after their commit
TARNDB_BENCH_TEST_LOSE_ROWS=3 run 2 lost-rows --transactions 60 --json "$work/lost.json"
check "$work/lost.json" '.errors == 0 and .rows_check == "missing" and .committed_rows_found == .transactions - 3' "lost rows are found missing"
grep -q 'acknowledged commits are lost' "$work/lost-rows.err" && pass "lost rows are reported" \
  || fail "lost rows message: $(cat "$work/lost-rows.err")"
# ... and after errors too: the table refuses one insert, and a row is lost.
cat >"$work/refuse-one.sql" <<'EOF2'
CREATE TABLE tarndb_bench (run_id VARCHAR(32) NOT NULL, worker INTEGER NOT NULL, seq INTEGER NOT NULL,
  hits INTEGER NOT NULL, note VARCHAR(64), PRIMARY KEY (run_id, worker, seq), CHECK (NOT (worker = 0 AND seq = 5)))
EOF2
run 0 refuse-set-up --database "$work/refuse.db" --workload "file:$work/refuse-one.sql" --transactions 1 --threads 1
TARNDB_BENCH_TEST_LOSE_ROWS=1 run 2 lost-rows-after-error --database "$work/refuse.db" --transactions 40 --threads 1 \
  --json "$work/lost2.json"
check "$work/lost2.json" '.errors == 1 and .rows_check == "missing" and .committed_rows_found == .transactions - 1' "rows checked after errors too"

# --- metrics during a run
scrape_run metrics-run --duration 3 --threads 2 --max 3 --database "$work/metrics.db"
pool="$work/metrics.db"
labels='pool="'"$pool"'",db_type="sqlite"'
grep -qF "tarndb_pool_max_connections{$labels} 3" "$work/metrics-run.metrics" \
  && pass "--metrics serves the pool during the run" || fail "scrape: $(head -c 600 "$work/metrics-run.metrics")"
for name in "tarndb_pool_connections{$labels,state=\"lent\"}" "tarndb_pool_borrows_total{$labels}" \
  "tarndb_pool_connections_closed_total{$labels,reason=\"dead\"}" "tarndb_pool_lent_seconds_bucket{$labels,le=\"0.001\"}" \
  "tarndb_pool_borrow_wait_seconds_count{$labels}" "tarndb_pool_oldest_waiter_seconds{$labels}"; do
  grep -qF "$name " "$work/metrics-run.metrics" && pass "served: ${name%%\{*}" || fail "not served: $name"
done
run 1 metrics-hostname --metrics example.com:9464 --duration 1
grep -q 'neither a numeric address nor localhost' "$work/metrics-hostname.err" && pass "--metrics refuses a host name" \
  || fail "--metrics host name: $(cat "$work/metrics-hostname.err")"
run 1 metrics-no-port --metrics 127.0.0.1 --duration 1

# --- PostgreSQL
if [ -z "${TARN_TEST_PG_HOST:-}" ] || [ -z "${TARN_TEST_PG_PORT:-}" ]; then
  if [ "${CI:-}" = "true" ]; then
    fail "no PostgreSQL test server (TARN_TEST_PG_HOST/PORT) under CI"
  else
    echo "skip: PostgreSQL part (no TARN_TEST_PG_HOST/PORT)"
  fi
else
  server="$TARN_TEST_PG_HOST:$TARN_TEST_PG_PORT"
  secret=$TARN_TEST_PG_PW_PASSWORD
  TARNDB_PASSWORD=$secret run 0 pg --type postgres --server "$server" --database "$TARN_TEST_PG_DATABASE" \
    --user "$TARN_TEST_PG_PW_USER" --threads 8 --duration 3 --json "$work/pg.json" --chart "$work/pg.svg"
  check "$work/pg.json" '.type == "postgres" and .transactions > 0 and .errors == 0' "postgres run with the password from TARNDB_PASSWORD"
  check "$work/pg.json" '.committed_rows_found == .transactions and .rows_check == "match"' "postgres: every committed row is there"
  check "$work/pg.json" '(.samples | length) >= 3 and ([.samples[].transactions] | add) == .transactions' "postgres: samples a second"
  chart "$work/pg.svg" 3 "postgres: the chart has its lines"
  pg_args=(--type postgres --server "$server" --database "$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_PW_USER")

  TARNDB_PASSWORD=$secret run 0 pg-txn-select1 "${pg_args[@]}" --workload txn-select1 --transactions 500 \
    --threads 4 --json "$work/pg-txn.json"
  check "$work/pg-txn.json" '.transactions == 500 and .errors == 0 and .workload == "txn-select1"' "postgres: txn-select1"

  TARNDB_PASSWORD=$secret TARNDB_BENCH_TEST_LOSE_ROWS=2 run 2 pg-lost-rows "${pg_args[@]}" --transactions 100 \
    --json "$work/pg-lost.json"
  check "$work/pg-lost.json" '.errors == 0 and .rows_check == "missing" and .committed_rows_found == .transactions - 2' "postgres: lost rows are found missing"

  TARNDB_PASSWORD=$secret scrape_run pg-metrics "${pg_args[@]}" --duration 3 --threads 4 --max 4
  grep -qF "tarndb_pool_max_connections{pool=\"$TARN_TEST_PG_DATABASE\",db_type=\"postgres\"} 4" "$work/pg-metrics.metrics" \
    && pass "postgres: metrics served during the run" || fail "postgres scrape: $(head -c 600 "$work/pg-metrics.metrics")"

  # Several hosts in a URI: the first refuses, libpq goes on to the second.
  dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  TARNDB_PASSWORD=$secret run 0 pg-multi-host-uri --type postgres --database "$TARN_TEST_PG_DATABASE" \
    --server "postgres://127.0.0.1:$dead,$server/$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_PW_USER" \
    --transactions 50 --json "$work/pg-multi.json"
  check "$work/pg-multi.json" '.transactions == 50 and .errors == 0 and .rows_check == "match"' "postgres: multi-host URI passes through"
  TARNDB_PASSWORD=$secret run 0 pg-multi-host --type postgres --database "$TARN_TEST_PG_DATABASE" \
    --server "127.0.0.1:$dead,$server" --user "$TARN_TEST_PG_PW_USER" --transactions 50 --json "$work/pg-multi2.json"
  check "$work/pg-multi2.json" '.transactions == 50 and .errors == 0 and .rows_check == "match"' "postgres: host1:port1,host2:port2 passes through"

  TARNDB_PASSWORD=wrong-$secret run 1 pg-wrong-password --type postgres --server "$server" \
    --database "$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_PW_USER"
  grep -q 'password authentication failed' "$work/pg-wrong-password.err" \
    && pass "a refused login says why" || fail "wrong password message: $(cat "$work/pg-wrong-password.err")"
  if grep -qF -- "$secret" "$work"/pg*.out "$work"/pg*.err "$work"/pg*.json; then
    fail "the password appears in the tool's output"
  else
    pass "the password appears nowhere in the output"
  fi

  # A server of our own, stopped for a moment in the middle of a run.
  as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
  if ! bash "$src/tests/support/pg-server.sh" start "$outage_env" 2>"$work/outage-start.err"; then
    fail "cannot start a PostgreSQL server for the outage run: $(cat "$work/outage-start.err")"
  else
    # shellcheck disable=SC1090
    outage_rows() { (. "$outage_env"; as_pg "$PG_BIN/psql" -X -At -h 127.0.0.1 -p "$TARN_TEST_PG_PORT" -U postgres \
      -d "$TARN_TEST_PG_DATABASE" -c "SELECT count(*) FROM tarndb_bench"); }
    (
      # shellcheck disable=SC1090
      . "$outage_env"
      TARNDB_PASSWORD=$TARN_TEST_PG_PW_PASSWORD exec "$tool" --type postgres --server "127.0.0.1:$TARN_TEST_PG_PORT" \
        --database "$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_PW_USER" --db-timeout 2 --threads 4 \
        --extra options=-csynchronous_commit=on --duration 120 --json "$work/outage.json" --chart "$work/outage.svg" \
        >"$work/outage.out" 2>"$work/outage.err"
    ) &
    bench=$!
    # The stop comes 2.5 s into the load, and the run is stopped a few seconds
    # after commits come back, however slowly a busy machine starts either.
    await_above 0 30 outage_rows || fail "outage: the run never committed"
    sleep 2.5
    (
      # shellcheck disable=SC1090
      . "$outage_env"
      as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -m immediate -w -t 30 stop >/dev/null
      sleep 1.5
      as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -l "$TARN_TEST_PG_DATADIR/server.log" -w -t 30 start \
        -o "-p $TARN_TEST_PG_PORT -c listen_addresses=127.0.0.1 -c unix_socket_directories=$TARN_TEST_PG_DATADIR -c fsync=off" \
        >/dev/null
    ) || { fail "could not stop and start the outage server"; (. "$outage_env"; server_log_tail "$TARN_TEST_PG_DATADIR"); }
    await_above "$(outage_rows)" 60 outage_rows || fail "outage: no commit after the restart"
    sleep 3
    kill -INT "$bench"
    status=0
    wait "$bench" || status=$?
    [ "$status" -eq 2 ] && pass "outage run reports its failed transactions (exit 2, errors of the run)" \
      || { fail "outage run exits $status"; sed 's/^/  | /' "$work/outage.err" >&2; }
    check "$work/outage.json" '.errors > 0 and .transactions > 0' "outage: errors counted, transactions committed"
    check "$work/outage.json" '.committed_since_last_error > 0' "outage: the run went on once the server was back"
    grep -q '^tarndb-bench: database error: ' "$work/outage.err" && pass "outage: errors reach the user" \
      || fail "outage error lines"
    # A commit that the server had written when it died may have been reported
    # failed (extra rows); one reported done must never be missing.
    check "$work/outage.json" '.committed_rows_found >= .transactions and (.rows_check == "match" or .rows_check == "extra")' "outage: every acknowledged commit is there"
    check "$work/outage.json" '.longest_outage_s >= 1 and .longest_outage_s < 7 and .longest_outage_from_s >= 1.5' "outage: the longest outage covers the stop"
    check "$work/outage.json" '.first_failure_s >= 2 and .first_failure_to_success_s > 0 and .first_failure_to_success_s < 6' "outage: first failure to first success"
    check "$work/outage.json" '[.samples[] | select(.errors > 0)] | length >= 1' "outage: errors in the samples"
    chart "$work/outage.svg" 3 "outage: the chart has its lines"
    grep -q 'class="error"' "$work/outage.svg" && pass "outage: errors marked on the chart" || fail "outage chart without error marks"
    grep -q 'longest outage' "$work/outage.out" && grep -q 'first failure to success' "$work/outage.out" \
      && pass "outage: the summary gives the outage" || fail "outage summary"
  fi
fi

bench_test_summary
