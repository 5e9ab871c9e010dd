# What the tarndb-bench script tests share: their start (bench_test_begin),
# counted passes and failures, a JSON check, and a run of the tool with its
# status checked. Sourced first, as "$2/tests/support/bench-test-lib.sh"; the
# caller then calls bench_test_begin and ends with bench_test_summary.

# bench_test_begin NAME BUILD_DIR SOURCE_DIR: sets $build, $src, the tool ($tool),
# PostgreSQL 15's binaries ($PG_BIN), a work folder of the test's own that the
# postgres user can read ($work, named after NAME) and the file of the test's
# server in it ($server_env); at exit the server stops and the folder goes.
bench_test_begin() {
  build=$2
  src=$3
  tool="$build/tools/tarndb-bench/tarndb-bench"
  PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  server_env="$work/server.env"
  trap bench_test_cleanup EXIT
}
# What bench_test_begin's trap runs; a test with more to stop traps a function
# of its own that ends with this one.
bench_test_cleanup() {
  bash "$src/tests/support/pg-server.sh" stop "$server_env" >/dev/null 2>&1 || true
  rm -rf "$work"
}

failures=0
passes=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
# check JSON-FILE JQ-EXPRESSION DESCRIPTION: the expression must be true.
check() {
  if jq -e "$2" "$1" >/dev/null; then pass "$3"; else fail "$3 ($2 on $(tr -d '\n' <"$1" | head -c 3000))"; fi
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
    sed 's/^/  | /' "$work/$name.err" "$work/$name.out" >&2
  fi
}
# await_above N SECONDS COMMAND...: until COMMAND prints a number above N (an error
# counts as 0); false when SECONDS pass first. Runs that are stopped or changed in
# the middle wait for what the run has done, not for a fixed time, which a busy
# machine can make too short.
await_above() {
  local above=${1:-0} seconds=$2 n
  shift 2
  for _ in $(seq 1 $((seconds * 10))); do
    n=$("$@" 2>/dev/null) || n=0
    [ "${n:-0}" -gt "$above" ] && return 0
    sleep 0.1
  done
  return 1
}
# server_log_tail DATADIR: why a server would not start, for a failure line.
server_log_tail() { tail -n 5 "$1/server.log" 2>/dev/null | sed 's/^/  | /' >&2 || true; }
# start_pgbench_server SERVER_ENV: the tool, jq and PostgreSQL 15 with pgbench in
# $PG_BIN at hand, starts a server of the test's own and reads its settings
# (TARN_TEST_PG_*); without PostgreSQL it skips (exit 0), except under CI=true.
start_pgbench_server() {
  [ -x "$tool" ] || { echo "FAIL: no $tool" >&2; exit 1; }
  command -v jq >/dev/null || { echo "FAIL: jq is needed (tools/install-deps.sh installs it)" >&2; exit 1; }
  if [ ! -x "$PG_BIN/pgbench" ] || [ ! -x "$PG_BIN/initdb" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: no PostgreSQL 15 with pgbench in $PG_BIN under CI" >&2; exit 1; }
    echo "skip: no PostgreSQL 15 with pgbench in $PG_BIN"
    exit 0
  fi
  bash "$src/tests/support/pg-server.sh" start "$1" 2>"$work/start.err" \
    || { echo "FAIL: cannot start a server: $(cat "$work/start.err")" >&2; exit 1; }
  # shellcheck disable=SC1090
  . "$1"
}
# The closing line a test runner reads, and the status.
bench_test_summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
