#!/usr/bin/env bash
# Throwaway pgbouncer in transaction mode in front of a test server of pg-server.sh.
#
#   pgbouncer.sh start ENVFILE SERVER_ENVFILE [POOL_SIZE]
#                                  listen on a free loopback port, POOL_SIZE (3 by
#                                  default) server connections per database and user;
#                                  writes `export TARN_TEST_PGB_*=...` lines to ENVFILE
#   pgbouncer.sh restart ENVFILE   drop every client and server connection (SIGTERM)
#                                  and start again on the same port
#   pgbouncer.sh stop ENVFILE      stop it and remove its folder; safe to repeat
#
# Its configuration is a file of its own in its own folder: a pgbouncer service
# that the package may have set up is never touched, nor its port.
set -euo pipefail

PGBOUNCER=${PGBOUNCER:-/usr/sbin/pgbouncer}

die() { echo "pgbouncer.sh: $*" >&2; exit 1; }

usage() { die "usage: pgbouncer.sh start ENVFILE SERVER_ENVFILE [POOL_SIZE] | restart|stop ENVFILE"; }

# pgbouncer refuses to run as root.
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

envdir() { # envfile: its TARN_TEST_PGB_DIR, empty when none
  local envfile=$1
  case "$envfile" in */*) ;; *) envfile=./$envfile ;; esac
  # shellcheck disable=SC1090
  (unset TARN_TEST_PGB_DIR; . "$envfile" >/dev/null 2>&1; printf '%s' "${TARN_TEST_PGB_DIR:-}")
}

checked_dir() { # dir: only ever a folder this script made
  case "$(basename "$1")" in
    tarn-pgb.*) ;;
    *) die "refusing to touch $1" ;;
  esac
}

running_pid() { # dir: pid of its pgbouncer, when it runs
  local pid
  [ -f "$1/pgbouncer.pid" ] || return 1
  pid=$(cat "$1/pgbouncer.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

launch() { # dir port: starts the daemon and waits until it listens
  local dir=$1 port=$2 i
  as_pg "$PGBOUNCER" -d -q "$dir/pgbouncer.ini" 2>"$dir/launch.err" || { cat "$dir/launch.err" >&2; return 1; }
  for i in $(seq 1 100); do
    if port_in_use "$port" && running_pid "$dir" >/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

halt() { # dir: SIGTERM is pgbouncer's immediate shutdown
  local dir=$1 pid i
  pid=$(running_pid "$dir") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

write_ini() { # dir port server_port pool_size
  cat >"$1/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$3

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $2
unix_socket_dir = $1
pidfile = $1/pgbouncer.pid
logfile = $1/pgbouncer.log
pool_mode = transaction
default_pool_size = $4
min_pool_size = 0
reserve_pool_size = 0
max_client_conn = 500
auth_type = trust
auth_file = $1/userlist.txt
admin_users = postgres
stats_users = postgres
; After a failed server login, try again at once rather than after 15 s.
server_login_retry = 1
EOF
}

start() { # envfile server_envfile [pool_size]
  local envfile=$1 server_env=$2 pool=${3:-3} dir port attempt started=0 server_port user pw_user pw_password
  [ -x "$PGBOUNCER" ] || die "no pgbouncer at $PGBOUNCER (tools/install-deps.sh installs it)"
  [ -f "$server_env" ] || die "no $server_env"
  case "$server_env" in */*) ;; *) server_env=./$server_env ;; esac
  # shellcheck disable=SC2046
  unset $(compgen -v TARN_TEST_PG_) 2>/dev/null || true
  # shellcheck disable=SC1090
  . "$server_env"
  server_port=${TARN_TEST_PG_PORT:?"$server_env names no server"}
  user=$TARN_TEST_PG_USER pw_user=$TARN_TEST_PG_PW_USER pw_password=$TARN_TEST_PG_PW_PASSWORD

  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarn-pgb.XXXXXXXX") || die "mktemp failed"
  printf 'export TARN_TEST_PGB_DIR=%q\n' "$dir" >"$envfile" || die "cannot write $envfile"
  # Trust, as on the server's loopback lines; pgbouncer still wants every user
  # listed, and logs in to the server with the password given here.
  printf '"%s" ""\n"%s" "%s"\n' "$user" "$pw_user" "$pw_password" >"$dir/userlist.txt"
  chmod 700 "$dir"
  chmod 600 "$dir/userlist.txt"
  [ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"

  for attempt in 1 2 3 4 5; do
    port=$(pick_port) || break
    write_ini "$dir" "$port" "$server_port" "$pool"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pgbouncer.ini"
    if launch "$dir" "$port"; then started=1; break; fi
    halt "$dir"
  done
  if [ "$started" -ne 1 ]; then
    tail -n 20 "$dir/pgbouncer.log" >&2 2>/dev/null || true
    stop "$envfile" >/dev/null 2>&1 || true
    die "pgbouncer did not start"
  fi
  {
    printf 'export TARN_TEST_PGB_DIR=%q\n' "$dir"
    printf 'export TARN_TEST_PGB_HOST=127.0.0.1\n'
    printf 'export TARN_TEST_PGB_PORT=%s\n' "$port"
    printf 'export TARN_TEST_PGB_POOL_SIZE=%s\n' "$pool"
    printf 'export TARN_TEST_PGB_SERVER_PORT=%s\n' "$server_port"
  } >"$envfile"
  echo "pgbouncer.sh: pgbouncer on 127.0.0.1:$port in front of 127.0.0.1:$server_port, pool $pool" >&2
}

restart() { # envfile
  local dir port
  [ -f "$1" ] || die "no $1"
  dir=$(envdir "$1")
  [ -n "$dir" ] || die "$1 names no pgbouncer"
  checked_dir "$dir"
  port=$(sed -n 's/^listen_port = //p' "$dir/pgbouncer.ini")
  halt "$dir"
  launch "$dir" "$port" || { tail -n 20 "$dir/pgbouncer.log" >&2; die "pgbouncer did not start again on $port"; }
}

stop() { # envfile
  local dir
  [ -f "$1" ] || return 0
  dir=$(envdir "$1")
  [ -n "$dir" ] || return 0
  checked_dir "$dir"
  halt "$dir"
  rm -rf -- "$dir"
}

[ $# -ge 2 ] || usage
case "$1" in
  start) [ $# -eq 3 ] || [ $# -eq 4 ] || usage; start "$2" "$3" "${4:-}" ;;
  restart) [ $# -eq 2 ] || usage; restart "$2" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
