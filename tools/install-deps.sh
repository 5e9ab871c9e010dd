#!/usr/bin/env bash
# Installs from Debian's archive whatever the build, the tests and the demo need
# and the machine does not have yet. Idempotent; silent when everything is there.
#
#   install-deps.sh            what make build, make test and make demo need
#   install-deps.sh --preview  also a headless browser, for make chart-preview
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libace-dev
  libpq-dev postgresql postgresql-15 pgbouncer
  openssl
  libsqlite3-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  unixodbc-dev unixodbc odbc-postgresql libsqliteodbc tdsodbc
  jq
  prometheus-cpp-dev prometheus
  libsoci-dev
)

# Not for the tests: only to look at a chart the way a person would.
if [ "${1:-}" = "--preview" ]; then
  packages+=(chromium fonts-dejavu-core)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
