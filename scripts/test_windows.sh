#!/usr/bin/env bash
# The Windows programs cross-built with mingw-w64 and their tests run under Wine: the Windows
# unit tests (build-win), then the end-to-end checks of tolvane-agent.exe against the Linux
# relay and client (tests/wine in the Linux build). One Wine prefix for the whole run, in a
# temporary folder, stopped and removed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh windows || exit 1
jobs=$(nproc 2>/dev/null || echo 2)

source scripts/wine_prefix.sh

status=0
echo "== build-win: configure and build (mingw-w64)"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build build-win -j "$jobs" || exit 1
echo "== build-win: tests under Wine"
wineboot -i >/dev/null 2>&1 || true
wineserver -k >/dev/null 2>&1 || true  # service starts time out in the session that made the prefix
(cd build-win && ctest --output-on-failure --timeout 600) || status=1

echo "== build: the Wine end-to-end tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DTOLVANE_WINDOWS_BUILD=$PWD/build-win" >/dev/null || exit 1
cmake --build build -j "$jobs" --target test_wine || exit 1
build/test_wine || status=1
exit $status
