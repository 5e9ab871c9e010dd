#!/usr/bin/env bash
# Throwaway PostgreSQL 15 cluster for the tests.
#
#   pg-server.sh start ENVFILE   start a cluster on a free loopback port and write
#                                `export TARN_TEST_PG_*=...` lines to ENVFILE
#   pg-server.sh stop ENVFILE    stop that cluster and remove its folder; safe to
#                                repeat and after a failed start
#
# The cluster lives in its own mktemp folder owned by the server's OS user, since
# the build tree may not be readable by that user (CI clones into a root-only dir).
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
SUPERUSER=postgres
DATABASE=tarn_test
PW_USER=tarn_pw

die() { echo "pg-server.sh: $*" >&2; exit 1; }

usage() { die "usage: pg-server.sh start|stop ENVFILE"; }

# Runs a server program as the server's OS user when we are root (initdb and
# postgres refuse to run as root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_in_use() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

pick_port() {
  local p i
  for i in $(seq 1 50); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

write_hba() { # datadir
  # The password role comes first so the trust lines below never let it in
  # without its password.
  cat >"$1/pg_hba.conf" <<EOF
local   all  $PW_USER                 scram-sha-256
host    all  $PW_USER  127.0.0.1/32   scram-sha-256
local   all  all                      trust
host    all  all       127.0.0.1/32   trust
EOF
}

start() { # envfile
  local envfile=$1 datadir port password attempt started=0
  [ -x "$PG_BIN/initdb" ] && [ -x "$PG_BIN/pg_ctl" ] || die "no PostgreSQL 15 in $PG_BIN"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root but there is no postgres OS user"
  fi

  datadir=$(mktemp -d "${TMPDIR:-/tmp}/tarn-pg.XXXXXXXX") || die "mktemp failed"
  chmod 700 "$datadir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$datadir"
  # Written first so that stop can clean up whatever happens below.
  printf 'export TARN_TEST_PG_DATADIR=%q\n' "$datadir" >"$envfile" || die "cannot write $envfile"

  trap 'echo "pg-server.sh: start failed" >&2; stop "$envfile" >/dev/null 2>&1 || true' ERR

  if ! as_pg "$PG_BIN/initdb" -D "$datadir" -A trust -U "$SUPERUSER" --no-sync -E UTF8 \
        --locale=C >"$datadir.initdb.log" 2>&1; then
    cat "$datadir.initdb.log" >&2; rm -f "$datadir.initdb.log"
    stop "$envfile" >/dev/null 2>&1 || true
    die "initdb failed"
  fi
  rm -f "$datadir.initdb.log"
  write_hba "$datadir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$datadir/pg_hba.conf"

  # A port can be taken between the check and the bind; try a few.
  for attempt in 1 2 3 4 5; do
    port=$(pick_port) || break
    if as_pg "$PG_BIN/pg_ctl" -D "$datadir" -l "$datadir/server.log" -w -t 30 start \
         -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$datadir \
             -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
             -c max_connections=300" >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  if [ "$started" -ne 1 ]; then
    [ -f "$datadir/server.log" ] && tail -n 20 "$datadir/server.log" >&2
    stop "$envfile" >/dev/null 2>&1 || true
    die "the server did not start"
  fi

  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  if ! as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$datadir" -p "$port" -U "$SUPERUSER" \
        -d postgres >/dev/null 2>"$datadir/setup.err" <<EOF
SET password_encryption = 'scram-sha-256';
CREATE DATABASE $DATABASE;
CREATE ROLE $PW_USER LOGIN PASSWORD '$password';
GRANT ALL ON DATABASE $DATABASE TO $PW_USER;
\\c $DATABASE
GRANT ALL ON SCHEMA public TO $PW_USER;
EOF
  then
    cat "$datadir/setup.err" >&2
    stop "$envfile" >/dev/null 2>&1 || true
    die "setting up the test database failed"
  fi
  trap - ERR

  {
    printf 'export TARN_TEST_PG_DATADIR=%q\n' "$datadir"
    printf 'export TARN_TEST_PG_HOST=127.0.0.1\n'
    printf 'export TARN_TEST_PG_PORT=%s\n' "$port"
    printf 'export TARN_TEST_PG_USER=%s\n' "$SUPERUSER"
    printf 'export TARN_TEST_PG_DATABASE=%s\n' "$DATABASE"
    printf 'export TARN_TEST_PG_PW_USER=%s\n' "$PW_USER"
    printf 'export TARN_TEST_PG_PW_PASSWORD=%s\n' "$password"
  } >"$envfile"
  echo "pg-server.sh: PostgreSQL on 127.0.0.1:$port, data in $datadir" >&2
}

stop() { # envfile
  local envfile=$1 datadir
  [ -f "$envfile" ] || return 0
  # A bare name would make `.` search PATH.
  case "$envfile" in */*) ;; *) envfile=./$envfile ;; esac
  # shellcheck disable=SC1090
  datadir=$(unset TARN_TEST_PG_DATADIR; . "$envfile" >/dev/null 2>&1; printf '%s' "${TARN_TEST_PG_DATADIR:-}")
  [ -n "$datadir" ] || return 0
  # Only ever remove a folder this script made.
  case "$(basename "$datadir")" in
    tarn-pg.*) ;;
    *) die "refusing to remove $datadir" ;;
  esac
  if [ -f "$datadir/postmaster.pid" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$datadir" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf -- "$datadir"
}

[ $# -eq 2 ] || usage
case "$1" in
  start) start "$2" ;;
  stop) stop "$2" ;;
  *) usage ;;
esac
