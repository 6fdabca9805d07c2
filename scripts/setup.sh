#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
set -euo pipefail

# Usage: bash scripts/setup.sh [SET...]; with no set, every set (what the test command needs).
#   try      what scripts/try.sh needs: the build of the programs and its demo desktop
#   relay    what the README's relay recipe needs: the build and the Debian package's tools
#   test     the whole suite on Linux: tests, sanitizers, benchmarks, package checks
#   windows  the Windows build and its tests under Wine (adds deb-src entries for Debian's sources)
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(try relay test windows)

# Building tolvane-agent and tolvane-relay.
build=(
  g++ cmake ninja-build pkg-config git python3
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libssl-dev libfmt-dev libqrcodegencpp-dev
)
try=(
  "${build[@]}"
  # scripts/try.sh's demo desktop: a clock window (xclock, of x11-apps) on a virtual X screen
  # (with its cookie and fonts), served by a VNC server on loopback under a one-time password
  # written with openssl,
  # vncsnapshot to take its picture through the tunnel and ImageMagick to keep it as PNG.
  xvfb xauth x11-utils x11-apps xfonts-base fonts-dejavu-core x11vnc vncsnapshot openssl imagemagick
)
relay=(
  "${build[@]}"
  # The Debian package: dpkg-shlibdeps (dpkg-dev) and CPack's scan of the programs (file), and
  # the man pages made from the programs' help (help2man).
  dpkg-dev file help2man openssl
)
test=(
  "${try[@]}" "${relay[@]}"
  systemd
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools
  # The interop tests: Python's websockets library as an independent WebSocket peer.
  python3-websockets
  clang libclang-rt-14-dev
  # The package check: lintian, and a minimal Debian 12 booted under systemd-nspawn.
  lintian debootstrap systemd-container
  # bench/compare_tunnels.sh: ssh -L through a private sshd beside our tunnel, and perf to see
  # where each process spends its time.
  openssh-server openssh-client linux-perf
  # bench/count_syscalls.sh: system calls per message of each process.
  strace
  # bench/compare_setup.sh: hosts in network namespaces joined by delaying links (vde_switch
  # and wirefilter on tap devices), stunnel beside ssh, and tcpdump for the set-up's trace.
  iproute2 vde-switch vde-wirefilter stunnel4 tcpdump
  # The relay fleet tests: three relays behind a real load balancer on loopback.
  haproxy
)
windows=(
  "${build[@]}"
  # The Windows build: the mingw-w64 cross compilers, Debian's GoogleTest sources, the tools
  # that fetch and unpack Debian source packages (OpenSSL and qrcodegen are built from them),
  # and Wine to run the Windows tests.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest
  dpkg-dev perl make wine wine64
  # The Windows installer: wixl packs the MSI, msitools reads it back in its checks, and
  # osslsigncode signs the programs and the MSI (Authenticode).
  wixl msitools osslsigncode
  # The tray's check under Wine: a virtual X screen and ImageMagick's import for screenshots,
  # zbarimg to read the QR code in them, xdotool to open the icon's menu by hand there.
  xvfb imagemagick xdotool zbar-tools
)

packages=()
want_sources=""
for set in "${sets[@]}"; do
  case "$set" in
    try) packages+=("${try[@]}") ;;
    relay) packages+=("${relay[@]}") ;;
    test) packages+=("${test[@]}") ;;
    windows) packages+=("${windows[@]}") want_sources=1 ;;
    *) echo "setup.sh: unknown set $set (try, relay, test, windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

# The Windows libraries are built from Debian's source packages, so apt needs deb-src entries:
# when none exists, one is added for the suites the machine already uses.
updated=""
if [ -z "$want_sources" ]; then
  :
elif ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "Adding deb-src entries for the suites in use (the Windows build needs Debian's sources)"
  src=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 files: each stanza of type deb, copied as deb-src.
    awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$src"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$src.list" || true
    [ -s "$src.list" ] && $sudo cp "$src.list" /etc/apt/sources.list.d/tolvane-deb-src.list
  fi
  if [ -s "$src" ]; then
    $sudo cp "$src" /etc/apt/sources.list.d/tolvane-deb-src.sources
  fi
  rm -f "$src" "$src.list"
  $sudo apt-get update -q
  updated=1
elif ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then
  $sudo apt-get update -q
  updated=1
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
[ -n "$updated" ] || $sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
