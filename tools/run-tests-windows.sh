#!/usr/bin/env bash
# Runs the cross-built test programs (tools/windows-build.sh --tests) under Wine
# through ctest, i686 and x86_64, in a Wine prefix of the build tree's own, with a
# throwaway PostgreSQL on loopback unless the caller has one running (make test's
# TARN_TEST_PG_*). Stops the prefix's wineserver and the server whatever happens.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4

export WINEPREFIX=$here/build-win/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "${envfile:-}" ]; then
    bash tests/support/pg-server.sh stop "$envfile" || true
    rm -f "$envfile"
  fi
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi
# The Wine session (its server, services and desktop) starts here and lasts the
# whole run. Started by the first test program instead, those processes hold that
# program's output open, and ctest counts it done only when they have gone: two
# tests of each run took 77 to 230 s so.
# A server of this private prefix left running (by wineboot -i just now) would
# refuse a second one; it goes first.
wineserver -k 2>/dev/null || true
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1
if [ -z "${TARN_TEST_PG_PORT:-}" ]; then
  envfile=$(mktemp)
  bash tests/support/pg-server.sh start "$envfile"
  # shellcheck disable=SC1090
  . "$envfile"
fi

# Wine on a busy machine now and then fails to start a program at all
# ("ShellExecuteEx failed"); such a test never ran. When every failure of a run
# is of that kind, they run once more, and only they.
rerun_unstarted() { # build dir
  local log=$1/Testing/Temporary/LastTest.log failed unstarted
  failed=$(grep -c . "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
  unstarted=$(grep -c "ShellExecuteEx failed" "$log" 2>/dev/null || true)
  [ "${failed:-0}" -gt 0 ] && [ "${unstarted:-0}" -ge "$failed" ] || return 1
  echo "== $failed test program(s) that Wine did not start, once more"
  ctest --test-dir "$1" --output-on-failure --rerun-failed
}

# tarndb-bench.exe's built-in workload on SQLite, on the server through libpq and
# through psqlODBC (Wine's odbc32 forwards to the host's driver): each run must
# end well with every committed row found.
bench_under_wine() { # build dir
  local exe=$1/tools/tarndb-bench/tarndb-bench.exe out rc failed=0 how
  local pg=(--database "$TARN_TEST_PG_DATABASE" --user "$TARN_TEST_PG_USER" --duration 1)
  for how in sqlite libpq psqlodbc; do
    rc=0
    case $how in
      sqlite) out=$(wine "$exe" --duration 1 2>&1) || rc=$? ;;
      libpq) out=$(wine "$exe" --type postgres --server "127.0.0.1:$TARN_TEST_PG_PORT" "${pg[@]}" 2>&1) || rc=$? ;;
      psqlodbc) out=$(wine "$exe" --type oracle \
                      --server "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$TARN_TEST_PG_PORT;" \
                      "${pg[@]}" 2>&1) || rc=$? ;;
    esac
    out=${out//$'\r'/} # the C run-time's text mode ends lines with CR LF
    if [ $rc -eq 0 ] && grep -Eq '^ *rows against commits +match$' <<<"$out"; then
      echo "tarndb-bench.exe on $how: $(grep -E '^ *transactions committed' <<<"$out" | tr -s ' ' | sed 's/^ //')"
    else
      echo "tarndb-bench.exe on $how failed:"; printf '%s\n' "$out" | tail -n 30
      failed=1
    fi
  done
  return $failed
}

status=0
for arch in ${TARN_WIN_ARCHS:-i686 x86_64}; do
  b=$here/build-win/$arch
  # The DLLs of the build, of the dependencies and of the MinGW run-time.
  WINEPATH="Z:$b/platform;Z:$b/tarndbmgr;Z:$here/build-win/deps-$arch/bin"
  WINEPATH+=";Z:/usr/lib/gcc/$arch-w64-mingw32/12-posix;Z:/usr/$arch-w64-mingw32/lib"
  export WINEPATH
  echo "== tests under Wine, $arch"
  start=$(date +%s)
  # A data source name the test writes into an odbc.ini of its own: Wine's ODBC
  # forwards to the host's unixODBC, which reads the host's files only. The
  # password case rewrites the server's pg_hba.conf, which fails from Wine.
  if ! ctest --test-dir "$b" --output-on-failure -j "$jobs" \
       -E '^OdbcConnectTest\.(ServerIsADataSourceNameOrAConnectionString|PasswordWithSeparatorsAndBracesConnects)$' &&
     ! rerun_unstarted "$b"; then
    status=1
    echo "== failed in $b:"
    sed 's/^[0-9]*:/  /' "$b/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
  fi
  bench_under_wine "$b" || status=1
  echo "== $arch under Wine: $(( $(date +%s) - start )) s"
done
exit $status
