#!/usr/bin/env bash
# Builds the libraries the Windows programs link statically (OpenSSL 3 and qrcodegen) for the
# mingw-w64 target from Debian's own source packages, into a cache outside the clone that is
# keyed by the source package's version, so later runs on the same machine reuse them.
#
# Prints the cache folder of each library as NAME=PATH lines on standard output.
#   TOLVANE_WIN_DEPS  the cache root (default: ~/.cache/tolvane/mingw)
set -euo pipefail

cache=${TOLVANE_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/mingw}
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$cache"

build_openssl() {  # source tree, install folder
  # Only the two libraries and their headers: no programs, tests, engines or loadable modules.
  (cd "$1" &&
    ./Configure mingw64 --prefix="$2" --libdir=lib --cross-compile-prefix="$host-" \
      no-shared no-tests no-engine no-dso no-module no-legacy no-ui-console \
      CC=gcc-posix AR=ar RANLIB=ranlib RC=windres >&2 &&
    make -s -j "$jobs" build_libs >&2 &&
    make -s install_dev >&2)
}

build_qrcodegen() {  # source tree, install folder
  mkdir -p "$2/include/qrcodegen" "$2/lib" &&
    cp "$1/cpp/qrcodegen.hpp" "$2/include/qrcodegen/" &&
    "$host-g++-posix" -std=c++17 -O2 -c "$1/cpp/qrcodegen.cpp" -o "$2/lib/qrcodegen.o" &&
    "$host-ar" rcs "$2/lib/libqrcodegencpp.a" "$2/lib/qrcodegen.o" &&
    rm -f "$2/lib/qrcodegen.o"
}

# Finds or builds one library: the newest version of its source package that is either built
# already or can still be fetched (a mirror may stop serving an older version's files).
# Prints the install folder.
cached() {
  local pkg=$1 name=$2 build=$3 v dir work tree
  local versions
  versions=$(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -rV)
  if [ -z "$versions" ]; then
    echo "apt knows no source package $pkg: is a deb-src entry set up? (scripts/setup.sh adds one)" >&2
    return 1
  fi
  for v in $versions; do
    dir="$cache/$name-$v"
    if [ -f "$dir/.done" ]; then echo "$dir"; return 0; fi
    work=$(mktemp -d "$cache/.src-$name.XXXXXX")
    if ! (cd "$work" && apt-get source -q "$pkg=$v" >/dev/null 2>"$work.log"); then
      echo "(the source of $pkg $v cannot be fetched here; trying the next older one)" >&2
      rm -rf "$work" "$work.log"
      continue
    fi
    rm -f "$work.log"
    tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    echo "== building $name $v for $host (once per version; cached in $dir)" >&2
    rm -rf "$dir"
    if ! "$build" "$tree" "$dir"; then
      rm -rf "$work" "$dir"
      echo "building $name $v failed" >&2
      return 1
    fi
    rm -rf "$work"
    touch "$dir/.done"
    echo "$dir"
    return 0
  done
  echo "no version of the source package $pkg can be fetched" >&2
  return 1
}

openssl=$(cached openssl openssl build_openssl)
qrcodegen=$(cached qr-code-generator qrcodegen build_qrcodegen)
echo "OPENSSL=$openssl"
echo "QRCODEGEN=$qrcodegen"
