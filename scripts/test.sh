#!/usr/bin/env bash
# Builds everything and runs the whole suite: the Windows programs cross-built with mingw-w64
# and their tests under Wine; the Linux build with its tests and the end-to-end checks of the
# Windows agent against the Linux relay and client; then the same Linux tests under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
status=0

# One Wine prefix for the whole run, in a temporary folder, stopped and removed at the end.
wine_root=$(mktemp -d)
export WINEPREFIX=$wine_root/prefix WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_root"
}
trap cleanup EXIT

run_suite() {
  local dir=$1
  shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || return 1
}

windows=ok
echo "== build-win: starting Wine"
wineboot -i >/dev/null 2>&1 || true
run_suite build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release || { status=1; windows=; }

win_args=()
[ -n "$windows" ] && win_args=("-DTOLVANE_WINDOWS_BUILD=$PWD/build-win")
run_suite build -DCMAKE_BUILD_TYPE=Release "${win_args[@]}" || status=1
echo "== build: Debian package"
bash scripts/check_package.sh build || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF || status=1

# Every fuzz program briefly, from its seeds (10 s each); a crash fails the run.
# scripts/fuzz.sh SECONDS runs them for longer.
bash scripts/fuzz.sh 10 || status=1

if [ $status -eq 0 ]; then
  echo "All tests passed (Windows under Wine, normal and sanitizer builds)."
else
  echo "FAILED: see the output above." >&2
fi
exit $status
