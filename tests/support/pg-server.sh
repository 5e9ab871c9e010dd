#!/usr/bin/env bash
# Throwaway PostgreSQL 15 servers for the tests, on free loopback ports.
#
#   pg-server.sh start ENVFILE [tls]
#                                  start a server and write `export TARN_TEST_PG_*=...`
#                                  lines to ENVFILE (commits not flushed: fast)
#   pg-server.sh primary ENVFILE [tls]
#                                  the same with durable commits, ready to stream
#                                  to standbys
#                                  tls: ssl = on with a certificate for 127.0.0.1 from
#                                  a CA made for this server alone, TCP clients only
#                                  over TLS; TARN_TEST_PG_SSLROOTCERT names the CA's
#                                  certificate (for sslmode=verify-full)
#   pg-server.sh standby ENVFILE PRIMARY_ENVFILE [sync|async]
#                                  a streaming standby of that server (pg_basebackup -R)
#                                  in a folder and on a port of its own; when sync (the
#                                  default), the primary then waits for it at every
#                                  commit (synchronous_standby_names = '*')
#   pg-server.sh promote ENVFILE   make a standby a primary; returns once it writes
#   pg-server.sh restart ENVFILE [fast|immediate|smart]
#   pg-server.sh halt ENVFILE [fast|immediate|smart]
#                                  stop the server, keeping its data and port
#   pg-server.sh resume ENVFILE    start a halted server again on its port
#   pg-server.sh rejoin ENVFILE PRIMARY_ENVFILE
#                                  make a (former primary) server a standby of another,
#                                  from a fresh base backup, on its own old port
#   pg-server.sh stop ENVFILE      stop the server and remove its folder; safe to
#                                  repeat and after a failed start
#
# A server lives in its own mktemp folder owned by the server's OS user, since
# the build tree may not be readable by that user (CI clones into a root-only dir).
# Every setting, the port included, is in the folder's tarn.conf, so a restart or a
# resume needs nothing but the folder.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
SUPERUSER=postgres
DATABASE=tarn_test
PW_USER=tarn_pw

die() { echo "pg-server.sh: $*" >&2; exit 1; }

usage() {
  die "usage: pg-server.sh start|primary ENVFILE [tls], promote|resume|stop ENVFILE, standby|rejoin ENVFILE PRIMARY_ENVFILE, restart|halt ENVFILE [MODE]"
}

# shellcheck source=server-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/server-common.sh"

check_binaries() {
  local b
  for b in initdb pg_ctl psql pg_basebackup; do
    [ -x "$PG_BIN/$b" ] || die "no PostgreSQL 15 in $PG_BIN (missing $b)"
  done
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root but there is no postgres OS user"
  fi
}

# Reads ENVFILE's TARN_TEST_PG_* into this shell, none inherited from the caller.
load() { # envfile
  local envfile=$1
  [ -f "$envfile" ] || die "no $envfile"
  case "$envfile" in */*) ;; *) envfile=./$envfile ;; esac
  # shellcheck disable=SC2046
  unset $(compgen -v TARN_TEST_PG_) 2>/dev/null || true
  # shellcheck disable=SC1090
  . "$envfile"
  [ -n "${TARN_TEST_PG_DATADIR:-}" ] && [ -n "${TARN_TEST_PG_PORT:-}" ] || die "$envfile names no running server"
}

write_env() { # envfile datadir port password role [sslrootcert]
  {
    printf 'export TARN_TEST_PG_DATADIR=%q\n' "$2"
    printf 'export TARN_TEST_PG_HOST=127.0.0.1\n'
    printf 'export TARN_TEST_PG_PORT=%s\n' "$3"
    printf 'export TARN_TEST_PG_USER=%s\n' "$SUPERUSER"
    printf 'export TARN_TEST_PG_DATABASE=%s\n' "$DATABASE"
    printf 'export TARN_TEST_PG_PW_USER=%s\n' "$PW_USER"
    printf 'export TARN_TEST_PG_PW_PASSWORD=%s\n' "$4"
    printf 'export TARN_TEST_PG_ROLE=%s\n' "$5"
    [ -z "${6:-}" ] || printf 'export TARN_TEST_PG_SSLROOTCERT=%q\n' "$6"
  } >"$1"
}

write_hba() { # datadir [tcp-kind]
  # The password role comes first so the trust lines below never let it in
  # without its password. Replication is for the superuser on loopback only.
  # hostssl: a TCP client that does not speak TLS finds no line and is refused.
  local tcp=${2:-host}
  cat >"$1/pg_hba.conf" <<EOF
local   all          $PW_USER                 scram-sha-256
$tcp    all          $PW_USER  127.0.0.1/32   scram-sha-256
local   all          all                      trust
$tcp    all          all       127.0.0.1/32   trust
local   replication  $SUPERUSER               trust
$tcp    replication  $SUPERUSER 127.0.0.1/32  trust
EOF
  own "$1/pg_hba.conf"
}

# A CA of its own signs a certificate for 127.0.0.1 (an IP subject-alternative
# name, which sslmode=verify-full checks); the CA's key is gone once it has signed.
# tarn-tls.conf turns TLS on; tarn.conf includes it when it is there.
write_tls() { # datadir
  local d=$1 ext
  command -v openssl >/dev/null || die "no openssl (tools/install-deps.sh installs it)"
  ext=$(mktemp "${TMPDIR:-/tmp}/tarn-pg-ext.XXXXXXXX")
  printf '%s\n' 'subjectAltName = IP:127.0.0.1' 'basicConstraints = critical, CA:FALSE' \
    'keyUsage = critical, digitalSignature, keyEncipherment' 'extendedKeyUsage = serverAuth' >"$ext"
  if ! (
    umask 077
    openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -days 2 \
      -subj "/CN=tarn test CA $(basename "$d")" -addext 'basicConstraints = critical, CA:TRUE' \
      -addext 'keyUsage = critical, keyCertSign, cRLSign' -keyout "$d/ca.key" -out "$d/root.crt" &&
    openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 \
      -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" &&
    openssl x509 -req -sha256 -days 2 -in "$d/server.csr" -CA "$d/root.crt" -CAkey "$d/ca.key" \
      -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -extfile "$ext" -out "$d/server.crt"
  ) >"$d.tls.log" 2>&1; then
    cat "$d.tls.log" >&2
    rm -f "$d.tls.log" "$ext" "$d/ca.key"
    return 1
  fi
  rm -f "$d.tls.log" "$ext" "$d/ca.key" "$d/server.csr"
  chmod 644 "$d/root.crt"
  cat >"$d/tarn-tls.conf" <<EOF
ssl = on
ssl_cert_file = '$d/server.crt'
ssl_key_file = '$d/server.key'
EOF
  own "$d/root.crt" "$d/server.crt" "$d/server.key" "$d/tarn-tls.conf"
}

write_conf() { # datadir port durable
  # fsync stays off even for durable commits: the tests stop server processes,
  # never the machine, and the OS keeps what was written.
  local commit=off
  [ "$3" = 1 ] && commit=on
  cat >"$1/tarn.conf" <<EOF
port = $2
listen_addresses = '127.0.0.1'
unix_socket_directories = '$1'
fsync = off
full_page_writes = off
synchronous_commit = $commit
max_connections = 300
wal_level = replica
max_wal_senders = 10
max_replication_slots = 10
hot_standby = on
wal_keep_size = '128MB'
# A standby's WAL receiver names itself by this: the primary tells its standbys apart.
cluster_name = 'tarn_$2'
include_if_exists 'tarn-tls.conf'
EOF
  own "$1/tarn.conf"
  grep -qx "include 'tarn.conf'" "$1/postgresql.conf" || echo "include 'tarn.conf'" >>"$1/postgresql.conf"
}

psql_on() { # port database sql...
  local port=$1 db=$2
  shift 2
  as_pg "$PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$SUPERUSER" -d "$db" "$@"
}

wait_for() { # seconds description command...: polls the command until it succeeds
  local limit=$1 what=$2 i
  shift 2
  for i in $(seq 1 $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  die "timed out waiting for $what"
}

pg_start() { # datadir
  as_pg "$PG_BIN/pg_ctl" -D "$1" -l "$1/server.log" -w -t 60 start >/dev/null 2>&1
}

# Starts the server in datadir, trying a few ports since one can be taken between
# the check and the bind; prints the port.
start_on_free_port() { # datadir durable
  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$(pick_port) || break
    write_conf "$1" "$port" "$2"
    if pg_start "$1"; then echo "$port"; return 0; fi
  done
  [ -f "$1/server.log" ] && tail -n 20 "$1/server.log" >&2
  return 1
}

new_datadir() {
  local datadir
  datadir=$(mktemp -d "${TMPDIR:-/tmp}/tarn-pg.XXXXXXXX") || die "mktemp failed"
  chmod 700 "$datadir"
  own "$datadir"
  echo "$datadir"
}

start() { # envfile durable [tls]
  local envfile=$1 durable=$2 tls=${3:-} datadir port password role=server rootcert=""
  check_binaries
  datadir=$(new_datadir)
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
  if [ "$tls" = tls ]; then
    write_tls "$datadir" || { stop "$envfile" >/dev/null 2>&1 || true; die "making the TLS certificates failed"; }
    write_hba "$datadir" hostssl
    rootcert=$datadir/root.crt
  else
    write_hba "$datadir"
  fi
  if ! port=$(start_on_free_port "$datadir" "$durable"); then
    stop "$envfile" >/dev/null 2>&1 || true
    die "the server did not start"
  fi

  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  if ! psql_on "$port" postgres >/dev/null 2>"$datadir/setup.err" <<EOF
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
  [ "$durable" = 1 ] && role=primary
  write_env "$envfile" "$datadir" "$port" "$password" "$role" "$rootcert"
  echo "pg-server.sh: PostgreSQL on 127.0.0.1:$port${tls:+ (TLS)}, data in $datadir" >&2
}

in_recovery() { # port: succeeds when the server there is a standby
  [ "$(psql_on "$1" postgres -c 'SELECT pg_is_in_recovery()')" = t ]
}

writable() { # port: succeeds when the server there takes writes
  [ "$(psql_on "$1" postgres -c 'SELECT pg_is_in_recovery()')" = f ]
}

streaming_to() { # primary-port standby-port [sync]: the primary streams to that standby
  local want="application_name = 'tarn_$2' AND state = 'streaming'"
  [ "${3:-}" = sync ] && want="$want AND sync_state = 'sync'"
  [ "$(psql_on "$1" postgres -c "SELECT count(*) FROM pg_stat_replication WHERE $want")" = 1 ]
}

# Fills datadir with a base backup of the server on primary_port, set up as its
# standby on port, and starts it.
make_standby() { # datadir primary_port port
  local datadir=$1 primary=$2 port=$3
  as_pg "$PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$primary" -U "$SUPERUSER" -D "$datadir" -R \
    -X stream --checkpoint=fast --no-sync >"$datadir.basebackup.log" 2>&1 \
    || { cat "$datadir.basebackup.log" >&2; rm -f "$datadir.basebackup.log"; return 1; }
  rm -f "$datadir.basebackup.log"
  # The primary's own waits must not become the standby's once it is promoted.
  sed -i '/^synchronous_standby_names/d' "$datadir/postgresql.auto.conf"
  # The copy brings the source's socket lock files along (the sockets live in the
  # data folder), and its log.
  rm -f "$datadir"/.s.PGSQL.* "$datadir/server.log"
  write_conf "$datadir" "$port" 1
}

standby() { # envfile primary_envfile [sync|async]
  local envfile=$1 primary_env=$2 mode=${3:-sync} datadir port primary_port password attempt started=0
  case "$mode" in sync|async) ;; *) usage ;; esac
  check_binaries
  load "$primary_env"
  primary_port=$TARN_TEST_PG_PORT
  password=$TARN_TEST_PG_PW_PASSWORD
  datadir=$(new_datadir)
  printf 'export TARN_TEST_PG_DATADIR=%q\n' "$datadir" >"$envfile" || die "cannot write $envfile"
  trap 'echo "pg-server.sh: standby failed" >&2; stop "$envfile" >/dev/null 2>&1 || true' ERR

  for attempt in 1 2 3 4 5; do
    port=$(pick_port) || break
    find "${datadir:?}" -mindepth 1 -delete
    if ! make_standby "$datadir" "$primary_port" "$port"; then
      stop "$envfile" >/dev/null 2>&1 || true
      die "pg_basebackup from 127.0.0.1:$primary_port failed"
    fi
    if pg_start "$datadir"; then started=1; break; fi
  done
  if [ "$started" -ne 1 ]; then
    [ -f "$datadir/server.log" ] && tail -n 20 "$datadir/server.log" >&2
    stop "$envfile" >/dev/null 2>&1 || true
    die "the standby did not start"
  fi
  trap - ERR
  write_env "$envfile" "$datadir" "$port" "$password" standby
  printf 'export TARN_TEST_PG_PRIMARY_PORT=%s\n' "$primary_port" >>"$envfile"

  wait_for 30 "the standby to stream from 127.0.0.1:$primary_port" streaming_to "$primary_port" "$port"
  if [ "$mode" != async ]; then
    psql_on "$primary_port" postgres -c "ALTER SYSTEM SET synchronous_standby_names = '*'" \
      -c 'SELECT pg_reload_conf()' >/dev/null
    wait_for 30 "synchronous replication to 127.0.0.1:$port" streaming_to "$primary_port" "$port" sync
  fi
  echo "pg-server.sh: standby of 127.0.0.1:$primary_port on 127.0.0.1:$port ($mode), data in $datadir" >&2
}

promote() { # envfile
  load "$1"
  as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -w -t 60 promote >/dev/null
  wait_for 30 "127.0.0.1:$TARN_TEST_PG_PORT to take writes" writable "$TARN_TEST_PG_PORT"
  sed -i 's/^export TARN_TEST_PG_ROLE=.*/export TARN_TEST_PG_ROLE=primary/' "$1"
}

mode_of() { # [mode]
  case "${1:-fast}" in
    fast|immediate|smart) echo "${1:-fast}" ;;
    *) die "unknown shutdown mode $1" ;;
  esac
}

restart() { # envfile [mode]
  local mode
  mode=$(mode_of "${2:-}")
  load "$1"
  as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -l "$TARN_TEST_PG_DATADIR/server.log" -m "$mode" \
    -w -t 60 restart >/dev/null
}

halt() { # envfile [mode]
  local mode
  mode=$(mode_of "${2:-}")
  load "$1"
  as_pg "$PG_BIN/pg_ctl" -D "$TARN_TEST_PG_DATADIR" -m "$mode" -w -t 60 stop >/dev/null
}

resume() { # envfile
  load "$1"
  pg_start "$TARN_TEST_PG_DATADIR" || {
    tail -n 20 "$TARN_TEST_PG_DATADIR/server.log" >&2
    die "the server on 127.0.0.1:$TARN_TEST_PG_PORT did not start again"
  }
}

rejoin() { # envfile primary_envfile
  local envfile=$1 datadir port password primary_port
  load "$2"
  primary_port=$TARN_TEST_PG_PORT
  load "$envfile"
  datadir=$TARN_TEST_PG_DATADIR port=$TARN_TEST_PG_PORT password=$TARN_TEST_PG_PW_PASSWORD
  case "$(basename "$datadir")" in tarn-pg.*) ;; *) die "refusing to replace $datadir" ;; esac
  if [ -f "$datadir/postmaster.pid" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$datadir" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  # A fresh copy rather than pg_rewind: after an immediate stop the old primary may
  # hold WAL the new one never saw, and rewinding needs wal_log_hints.
  find "${datadir:?}" -mindepth 1 -delete
  make_standby "$datadir" "$primary_port" "$port" || die "pg_basebackup from 127.0.0.1:$primary_port failed"
  pg_start "$datadir" || {
    tail -n 20 "$datadir/server.log" >&2
    die "the server on 127.0.0.1:$port did not start as a standby"
  }
  write_env "$envfile" "$datadir" "$port" "$password" standby
  printf 'export TARN_TEST_PG_PRIMARY_PORT=%s\n' "$primary_port" >>"$envfile"
  wait_for 30 "127.0.0.1:$port to stream from 127.0.0.1:$primary_port" streaming_to "$primary_port" "$port"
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

[ $# -ge 2 ] || usage
case "$1" in
  start|primary)
    [ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = tls ]; } || usage
    durable=0
    [ "$1" = primary ] && durable=1
    start "$2" "$durable" "${3:-}" ;;
  standby) [ $# -eq 3 ] || [ $# -eq 4 ] || usage; standby "$2" "$3" "${4:-}" ;;
  promote) [ $# -eq 2 ] || usage; promote "$2" ;;
  restart) [ $# -le 3 ] || usage; restart "$2" "${3:-}" ;;
  halt) [ $# -le 3 ] || usage; halt "$2" "${3:-}" ;;
  resume) [ $# -eq 2 ] || usage; resume "$2" ;;
  rejoin) [ $# -eq 3 ] || usage; rejoin "$2" "$3" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
