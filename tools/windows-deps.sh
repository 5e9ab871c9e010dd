#!/usr/bin/env bash
# The Windows cross build's toolchain and dependencies, from Debian only.
#
#   windows-deps.sh packages        the MinGW-w64 compilers, Wine (32- and 64-bit),
#                                   the i386 ODBC drivers Wine's odbc32 forwards to
#   windows-deps.sh build DIR ARCH  ACE, SQLite, libpq, GoogleTest into DIR/deps-ARCH
#                                   (i686 or x86_64) from Debian's source packages,
#                                   once; spdlog and fmt header-only
#
# Sources come from `apt-get source` (a deb-src entry for the same archive is
# added when missing) into DIR/src; a finished dependency leaves a stamp, so a
# second run builds nothing.
set -euo pipefail
# Called from our Makefile, make's own variables would reach the dependencies'
# builds: PostgreSQL makes its generated headers only in a make at level 0.
unset MAKELEVEL MAKEFLAGS MFLAGS

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

install_packages() {
  local packages=(
    g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    wine wine64 wine32:i386
    libodbc2:i386 libsqliteodbc:i386 odbc-postgresql:i386 tdsodbc:i386
    dpkg-dev tcl perl make
    googletest libspdlog-dev libfmt-dev
  )
  local changed=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    changed=1
  fi
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      $sudo tee /etc/apt/sources.list.d/tarndbmgr-deb-src.sources >/dev/null
    changed=1
  fi
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ $changed -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
    apt update -qq
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  apt install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get source into DIR/src once; prints the unpacked folder.
source_of() { # dir package glob
  local src=$1/src
  mkdir -p "$src"
  if ! compgen -G "$src/$3" >/dev/null; then
    (cd "$src" && apt-get source -qq "$2" >/dev/null 2>&1 || apt-get source "$2" >&2)
  fi
  compgen -G "$src/$3" | head -n 1
}

build_ace() { # dir arch prefix
  local ace triple=$2-w64-mingw32 work=$1/work-$2/ace
  [ -f "$3/.ace-done" ] && return 0
  ace=$(source_of "$1" libace-dev 'ace-[0-9]*')
  rm -rf "$work"; mkdir -p "$work"; cp -a "$ace/." "$work/"
  export ACE_ROOT=$work
  echo '#include "ace/config-win32.h"' >"$work/ace/config.h"
  cat >"$work/include/makeinclude/platform_macros.GNU" <<MK
shared_libs = 1
static_libs = 0
ssl = 0
debug = 0
optimize = 1
exceptions = 1
CROSS_COMPILE = $triple-
CC = $triple-gcc-posix
CXX = $triple-g++-posix
$( [ "$2" = x86_64 ] && echo 'buildbits = 64' )
include \$(ACE_ROOT)/include/makeinclude/platform_mingw32.GNU
MK
  (cd "$work/ace" && perl "$work/bin/mpc.pl" -type gnuace ace.mpc >/dev/null &&
     make -s -j "${JOBS:-5}" -f GNUmakefile.ACE >/dev/null)
  mkdir -p "$3/include" "$3/lib" "$3/bin" "$3/lib/pkgconfig"
  (cd "$work" && find ace -name '*.h' -o -name '*.inl' -o -name '*.cpp' | grep -v '/tests/' |
     tar -cf - -T - | tar -xf - -C "$3/include")
  cp "$work"/lib/*.dll "$3/bin/" 2>/dev/null || cp "$work"/ace/*.dll "$3/bin/"
  find "$work" \( -name 'libACE*.a' -o -name 'libACE*.dll.a' \) -exec cp {} "$3/lib/" \;
  # No ACE.pc comes with it. Inline ACE code calls Winsock.
  cat >"$3/lib/pkgconfig/ACE.pc" <<PC
prefix=$3
Name: ACE
Description: ADAPTIVE Communication Environment (MinGW-w64 $2)
Version: 7.0.8
Cflags: -I\${prefix}/include -mthreads
Libs: -L\${prefix}/lib -lACE -lws2_32 -lmswsock -liphlpapi
PC
  touch "$3/.ace-done"
}

build_sqlite() { # dir arch prefix
  local sq triple=$2-w64-mingw32 work=$1/work-$2/sqlite
  [ -f "$3/.sqlite-done" ] && return 0
  sq=$(source_of "$1" sqlite3 'sqlite3-[0-9]*')
  if [ ! -f "$1/src/sqlite3.c" ]; then
    rm -rf "$1/work-amalgamation"; mkdir -p "$1/work-amalgamation"
    (cd "$1/work-amalgamation" && "$sq/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null &&
       cp sqlite3.c sqlite3.h sqlite3ext.h "$1/src/")
  fi
  mkdir -p "$work" "$3/include" "$3/lib" "$3/bin"
  "$triple-gcc-posix" -O2 -shared -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_API=__declspec\(dllexport\) -o "$3/bin/sqlite3.dll" "$1/src/sqlite3.c" \
    -Wl,--out-implib,"$3/lib/libsqlite3.dll.a"
  cp "$1/src/sqlite3.h" "$1/src/sqlite3ext.h" "$3/include/"
  touch "$3/.sqlite-done"
}

build_libpq() { # dir arch prefix
  local pg triple=$2-w64-mingw32 work=$1/work-$2/postgres
  [ -f "$3/.libpq-done" ] && return 0
  pg=$(source_of "$1" postgresql-15 'postgresql-15-[0-9]*')
  rm -rf "$work"; mkdir -p "$work"
  (cd "$work" && CC=$triple-gcc-posix "$pg/configure" --host="$triple" --without-readline --without-zlib \
      --without-icu --without-openssl --without-ldap --without-gssapi >/dev/null &&
    for d in src/include src/common src/port src/interfaces/libpq; do make -s -C "$d" -j "${JOBS:-5}" >/dev/null; done)
  mkdir -p "$3/include" "$3/lib" "$3/bin"
  cp "$work"/src/interfaces/libpq/libpq*.dll "$3/bin/"
  cp "$work"/src/interfaces/libpq/libpq*.a "$3/lib/"
  cp "$pg"/src/interfaces/libpq/libpq-fe.h "$pg"/src/include/postgres_ext.h "$work"/src/include/pg_config_ext.h \
     "$work"/src/include/pg_config.h "$3/include/"
  touch "$3/.libpq-done"
}

# Debian's googletest sources, built with the toolchain file of the tree.
build_gtest() { # dir arch prefix
  [ -f "$3/.gtest-done" ] && return 0
  local work=$1/work-$2/googletest
  rm -rf "$work"
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw-$2.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$3" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work" -j "${JOBS:-5}" >/dev/null
  cmake --install "$work" >/dev/null
  touch "$3/.gtest-done"
}

# spdlog and fmt header-only, from Debian's headers: only those two folders, so
# that no glibc header is found in place of MinGW's.
link_headers() { # prefix
  mkdir -p "$1/include"
  ln -sfn /usr/include/spdlog "$1/include/spdlog"
  ln -sfn /usr/include/fmt "$1/include/fmt"
}

here=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  packages) install_packages ;;
  build)
    dir=$(mkdir -p "$2" && cd "$2" && pwd); arch=$3; prefix=$dir/deps-$arch
    start=$(date +%s)
    build_ace "$dir" "$arch" "$prefix"
    build_sqlite "$dir" "$arch" "$prefix"
    build_libpq "$dir" "$arch" "$prefix"
    build_gtest "$dir" "$arch" "$prefix"
    link_headers "$prefix"
    echo "windows-deps: $arch dependencies ready in $prefix ($(( $(date +%s) - start )) s)"
    ;;
  *) echo "usage: $0 packages | build DIR i686|x86_64" >&2; exit 2 ;;
esac
