#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in a build directory of its own: the state-file loader, the
# positions file's loader and the URL-to-path decoder, and runs them for
# SECONDS in all, each from its seed corpus in tests/fuzz/. What they learn
# is kept in BUILD/corpus-NAME for the next run; an input that breaks a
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

# The time is shared: half for the state file, the rest for the positions
# file's loader and the URL decoder.
run_target() {  # NAME SECONDS DICT CORPUS WHAT
  local name=$1 seconds=$2 dict=$3 corpus=$4 what=$5 status=0
  mkdir -p "$BUILD/corpus-$name" "$BUILD/crashes"
  "$BUILD/tests/fuzz/$name" -max_total_time="$seconds" ${dict:+-dict="$dict"} \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$BUILD/crashes/" "$BUILD/corpus-$name" "$corpus" \
      >"$BUILD/$name.log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    tail -n 60 "$BUILD/$name.log"
    echo "$what fuzzing failed; the input is in $BUILD/crashes/ (full log: $BUILD/$name.log)" >&2
    return $status
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/$name.log")
  echo "$what fuzzing: ${runs:-?} inputs in ${seconds} s, every check held"
}
state_seconds=$(( SECONDS_TO_RUN / 2 > 0 ? SECONDS_TO_RUN / 2 : 1 ))
positions_seconds=$(( SECONDS_TO_RUN * 3 / 10 > 0 ? SECONDS_TO_RUN * 3 / 10 : 1 ))
url_seconds=$(( SECONDS_TO_RUN - state_seconds - positions_seconds > 0 ? SECONDS_TO_RUN - state_seconds - positions_seconds : 1 ))
status=0
run_target fuzz_state_file "$state_seconds" "$SRC/tests/fuzz/state.dict" "$SRC/tests/fuzz/corpus" "State-file" || status=$?
run_target fuzz_positions_file "$positions_seconds" "$SRC/tests/fuzz/positions.dict" "$SRC/tests/fuzz/corpus-positions" \
    "Positions-file" || status=$?
run_target fuzz_file_url "$url_seconds" "" "$SRC/tests/fuzz/corpus-url" "URL" || status=$?
exit $status
