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

# One build at a time per cache: a second run waits here, then finds the libraries built.
exec 9>"$cache/.lock"
flock 9

build_openssl() {  # source tree, install folder
  # Only the two libraries and their headers: no programs, tests, engines or loadable modules,
  # and none of the algorithms and protocols that Tolvane never speaks (TLS 1.2 and 1.3 with
  # ECDHE, ECDSA or RSA certificates, AES-GCM and ChaCha20-Poly1305 stay).
  (cd "$1" &&
    ./Configure mingw64 --prefix="$2" --libdir=lib --cross-compile-prefix="$host-" \
      no-shared no-tests no-engine no-dso no-module no-legacy no-ui-console \
      no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-rmd160 no-seed \
      no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool no-srp no-gost no-ct no-cms no-ts no-comp no-dtls \
      no-ssl3 no-tls1 no-tls1_1 no-weak-ssl-ciphers no-sctp no-srtp no-nextprotoneg \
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
    # Installed into a folder of its own and renamed into place when complete, so the cache
    # never holds half a library.
    rm -rf "$dir" "$dir.part"
    if ! "$build" "$tree" "$dir.part"; then
      rm -rf "$work" "$dir.part"
      echo "building $name $v failed" >&2
      return 1
    fi
    rm -rf "$work"
    touch "$dir.part/.done"
    mv "$dir.part" "$dir"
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
