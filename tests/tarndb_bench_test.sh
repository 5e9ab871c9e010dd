#!/usr/bin/env bash
# tarndb-bench end to end: the SQLite defaults, the workloads, its errors, and on
# PostgreSQL the password through the login callback and a server that goes away
# in the middle of a run.
#
#   tarndb_bench_test.sh BUILD_DIR SOURCE_DIR
#
# The PostgreSQL part runs when the test server is configured (TARN_TEST_PG_*);
# under CI=true a missing server is a failure.
set -euo pipefail

build=$1
src=$2
tool="$build/tools/tarndb-bench/tarndb-bench"
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-test.XXXXXX")
outage_env="$work/outage.env"
cleanup() {
  [ -f "$outage_env" ] && bash "$src/tests/support/pg-server.sh" stop "$outage_env" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
# check JSON-FILE JQ-EXPRESSION DESCRIPTION: the expression must be true.
check() {
  if jq -e "$2" "$1" >/dev/null; then pass "$3"; else fail "$3 ($2 on $(tr -d '\n' <"$1"))"; fi
}
# run EXPECTED-STATUS NAME ARGS...: runs the tool, output in $work/NAME.out and .err.
run() {
  local expected=$1 name=$2 status=0
  shift 2
  "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -eq "$expected" ]; then
    pass "$name exits $expected"
  else
    fail "$name exits $status, not $expected"
    sed 's/^/  | /' "$work/$name.err" >&2
  fi
}

[ -x "$tool" ] || { echo "FAIL: no $tool" >&2; exit 1; }
command -v jq >/dev/null || { echo "FAIL: jq is needed (tools/install-deps.sh installs it)" >&2; exit 1; }

# --- command line
run 0 help --help
grep -q -- '--borrow-timeout' "$work/help.out" && grep -q 'TARNDB_PASSWORD' "$work/help.out" \
  && pass "--help explains the options" || fail "--help text"
run 2 bad-option --no-such-option
grep -q "unknown option '--no-such-option'" "$work/bad-option.err" && pass "unknown option named" \
  || fail "unknown option message"
run 2 bad-counts --max 2 --init 3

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
run 1 failing-workload --database "$work/broken.db" --workload "file:$work/broken.sql" --transactions 20 --json "$work/broken.json"
check "$work/broken.json" '.errors == 20 and .transactions == 0' "failed transactions counted"
[ "$(grep -c '^tarndb-bench: database error: .*no such table' "$work/failing-workload.err")" -eq 1 ] \
  && pass "a database error reaches the user once, with the server's message" \
  || fail "error line: $(cat "$work/failing-workload.err")"
run 2 missing-file --workload "file:$work/none.sql"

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
    --user "$TARN_TEST_PG_PW_USER" --threads 8 --duration 3 --json "$work/pg.json"
  check "$work/pg.json" '.type == "postgres" and .transactions > 0 and .errors == 0' "postgres run with the password from TARNDB_PASSWORD"
  check "$work/pg.json" '.committed_rows_found == .transactions' "postgres: every committed row is there"

  TARNDB_PASSWORD=wrong-$secret run 2 pg-wrong-password --type postgres --server "$server" \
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
    (
      # shellcheck disable=SC1090
      . "$outage_env"
      TARNDB_PASSWORD=$TARN_TEST_PG_PW_PASSWORD "$tool" --type postgres --server "127.0.0.1:$TARN_TEST_PG_PORT" \
        --database "$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_PW_USER" --db-timeout 2 --threads 4 \
        --duration 8 --json "$work/outage.json" >"$work/outage.out" 2>"$work/outage.err"
    ) &
    bench=$!
    sleep 2.5
    (
      # shellcheck disable=SC1090
      . "$outage_env"
      as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -m immediate -w -t 30 stop >/dev/null
      sleep 1.5
      as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -l "$TARN_TEST_PG_DATADIR/server.log" -w -t 30 start \
        -o "-p $TARN_TEST_PG_PORT -c listen_addresses=127.0.0.1 -c unix_socket_directories=$TARN_TEST_PG_DATADIR -c fsync=off" \
        >/dev/null
    ) || fail "could not stop and start the outage server"
    status=0
    wait "$bench" || status=$?
    [ "$status" -eq 1 ] && pass "outage run reports its failed transactions (exit 1)" \
      || { fail "outage run exits $status"; sed 's/^/  | /' "$work/outage.err" >&2; }
    check "$work/outage.json" '.errors > 0 and .transactions > 0' "outage: errors counted, transactions committed"
    check "$work/outage.json" '.committed_since_last_error > 0' "outage: the run went on once the server was back"
    grep -q '^tarndb-bench: database error: ' "$work/outage.err" && pass "outage: errors reach the user" \
      || fail "outage error lines"
  fi
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
