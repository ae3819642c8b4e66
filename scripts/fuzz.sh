#!/usr/bin/env bash
# Builds the fuzz target of the state-file loader (clang, libFuzzer, address
# and undefined-behaviour sanitizers) in a build directory of its own and
# runs it for SECONDS from the seed corpus in tests/fuzz/corpus. What it
# learns is kept in BUILD/corpus for the next run; an input that breaks a
# check is written to BUILD/crashes/ and fails the run.
# Usage: scripts/fuzz.sh SRC BUILD SECONDS [JOBS]
set -euo pipefail
SRC="$(cd "${1:-.}" && pwd)"
BUILD="${2:-$SRC/build-fuzz}"
SECONDS_TO_RUN="${3:-60}"
JOBS="${4:-2}"
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"

cmake -S "$SRC" -B "$BUILD" -G Ninja -DKINOLOOM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j "$JOBS"

mkdir -p "$BUILD/corpus" "$BUILD/crashes"
status=0
"$BUILD/tests/fuzz/fuzz_state_file" -max_total_time="$SECONDS_TO_RUN" -dict="$SRC/tests/fuzz/state.dict" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/" "$BUILD/corpus" "$SRC/tests/fuzz/corpus" \
    >"$BUILD/fuzz.log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  tail -n 60 "$BUILD/fuzz.log"
  echo "State-file fuzzing failed; the input is in $BUILD/crashes/ (full log: $BUILD/fuzz.log)" >&2
  exit $status
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz.log")
echo "State-file fuzzing: ${runs:-?} inputs in ${SECONDS_TO_RUN} s, every check held"
