# Shell helpers of pg-server.sh and pgbouncer.sh (sourced, not run).

# Runs a server program as the server's OS user when we are root (initdb,
# postgres and pgbouncer refuse to run as root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

own() { # path...: hands files to the server's OS user when we are root
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$@"; fi
}

port_in_use() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

# A loopback port nothing listens on now; a caller that then fails to bind it
# (taken between the check and the bind) tries another.
pick_port() {
  local p i
  for i in $(seq 1 50); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}
