#!/usr/bin/env bash
# Builds everything and runs the whole suite: the Windows programs cross-built with mingw-w64
# and their tests under Wine, the Linux build with its tests (the Wine end-to-end checks among
# them) and the Debian package check, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz program briefly. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
  local dir=$1
  shift
  echo "== [${SECONDS}s] $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== [${SECONDS}s] $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || return 1
}

source scripts/wine_prefix.sh

# The Windows programs first: the Linux suite's Wine checks run them.
win_built=0
echo "== [${SECONDS}s] build-win: configure and build (mingw-w64)"
if cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build build-win -j "$jobs"; then
  win_built=1
  echo "== [${SECONDS}s] build-win: tests under Wine"
  # The prefix is made once; its first session's service manager is then restarted (service starts
  # in the session that made the prefix time out).
  wineboot -i >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  (cd build-win && ctest --output-on-failure --timeout 600) || status=1
else
  status=1
fi

if [ $win_built -eq 1 ]; then
  run_suite build -DCMAKE_BUILD_TYPE=Release "-DTOLVANE_WINDOWS_BUILD=$PWD/build-win" || status=1
else
  run_suite build -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WINDOWS_BUILD= || status=1
fi
echo "== [${SECONDS}s] build: Debian package"
bash scripts/check_package.sh build || status=1
# The package in a minimal Debian 12 booted under systemd (about 30 s, and 30 s more for
# debootstrap the first time). It needs root and the cgroup file systems to boot a container in;
# without them (in a chroot, say) it says why it is skipped.
if [ "$(id -u)" -ne 0 ]; then
  echo "== boot test skipped: it needs root"
elif ! mountpoint -q /sys/fs/cgroup; then
  echo "== boot test skipped: nothing is mounted at /sys/fs/cgroup, so no container can boot here"
else
  echo "== [${SECONDS}s] build: the package in a booted Debian 12 (tests/package/boot_test.sh)"
  bash tests/package/boot_test.sh "$(ls -t build/tolvane_*.deb | head -n 1)" || status=1
fi
# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang in one
# build with the fuzz programs (their libraries are the same, so they are compiled once).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-san -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" -DTOLVANE_FUZZ=ON -DTOLVANE_BENCH=OFF || status=1

# Every fuzz program briefly, from its seeds (10 s each); a crash fails the run.
# scripts/fuzz.sh SECONDS runs them for longer.
TOLVANE_FUZZ_DIR=build-san bash scripts/fuzz.sh 10 || status=1

if [ $status -eq 0 ]; then
  echo "All tests passed (Windows under Wine, normal and sanitizer builds, package, short fuzz runs)."
else
  echo "FAILED: see the output above." >&2
fi
exit $status
