#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, ASan + UBSan) and runs each for SECONDS (default 300).
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      targets: the file names in fuzz/ without .cpp
# Seeds come from fuzz/corpus/<target>/ (read only); what the fuzzer finds on top of them is kept
# in build-fuzz/corpus/<target>/ for the next run. A crashing input is saved as
# build-fuzz/crashes/<target>/crash-* (or leak-*, timeout-*, oom-*); the script then exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift $(( $# > 0 ? 1 : 0 ))
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi

bash scripts/setup.sh || exit 1

# TOLVANE_FUZZ_DIR: a build folder already configured with the fuzz programs (scripts/test.sh
# passes its sanitizer build, which has them); default build-fuzz, configured here.
dir=${TOLVANE_FUZZ_DIR:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
echo "== $dir: configure and build"
if [ -z "${TOLVANE_FUZZ_DIR:-}" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF \
    "${launcher[@]}" >/dev/null || exit 1
elif ! grep -q '^TOLVANE_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null; then
  echo "$dir is not a build folder with the fuzz programs (TOLVANE_FUZZ=ON)" >&2
  exit 2
fi
build=()
for t in "${targets[@]}"; do build+=("fuzz_$t"); done
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${build[@]}" || exit 1

status=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/crashes/$t"
  echo "== fuzz_$t: ${seconds}s"
  # -timeout: one input taking longer counts as a hang; the log keeps only the summary lines.
  if ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/fuzz_$t" "$dir/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/crashes/$t/" >"$dir/crashes/$t/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/crashes/$t/log")
    cov=$(grep -o 'cov: [0-9]*' "$dir/crashes/$t/log" | tail -1)
    echo "   ${runs:-?} runs, ${cov:-cov: ?}, no failure"
  else
    status=1
    echo "FAILED: fuzz_$t; its output:" >&2
    grep -v '^#[0-9]' "$dir/crashes/$t/log" | tail -40 >&2
  fi
done
exit $status
