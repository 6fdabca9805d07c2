#!/usr/bin/env bash
# Builds everything and runs the whole suite: the Linux build with its tests and the Debian
# package check, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and each
# fuzz program briefly. Exits non-zero on any failure. (The Windows build and its tests under
# Wine: scripts/test_windows.sh.)
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_suite() {
  local dir=$1
  shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || return 1
}

run_suite build -DCMAKE_BUILD_TYPE=Release || status=1
echo "== build: Debian package"
bash scripts/check_package.sh build || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF || status=1

# Every fuzz program briefly, from its seeds (10 s each); a crash fails the run.
# scripts/fuzz.sh SECONDS runs them for longer.
bash scripts/fuzz.sh 10 || status=1

if [ $status -eq 0 ]; then
  echo "All tests passed (normal and sanitizer builds, package, short fuzz runs)."
else
  echo "FAILED: see the output above." >&2
fi
exit $status
