#!/usr/bin/env bash
# Builds the fuzz targets of the state-file loader and of the shared
# history's journal reader (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in a build directory of its own and runs them for SECONDS in
# all (two thirds for the state file, a third for the journal) from their
# seed corpora in tests/fuzz/. What they learn is kept in BUILD/corpus and
# BUILD/history-corpus for the next run; an input that breaks a check is
# written to BUILD/crashes/ and fails the run.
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

mkdir -p "$BUILD/corpus" "$BUILD/history-corpus" "$BUILD/crashes"
STATE_SECONDS=$(( SECONDS_TO_RUN * 2 / 3 ))
HISTORY_SECONDS=$(( SECONDS_TO_RUN - STATE_SECONDS ))
[ "$STATE_SECONDS" -ge 1 ] || STATE_SECONDS=1
[ "$HISTORY_SECONDS" -ge 1 ] || HISTORY_SECONDS=1
status=0
"$BUILD/tests/fuzz/fuzz_state_file" -max_total_time="$STATE_SECONDS" -dict="$SRC/tests/fuzz/state.dict" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/" "$BUILD/corpus" "$SRC/tests/fuzz/corpus" \
    >"$BUILD/fuzz.log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  tail -n 60 "$BUILD/fuzz.log"
  echo "State-file fuzzing failed; the input is in $BUILD/crashes/ (full log: $BUILD/fuzz.log)" >&2
  exit $status
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz.log")
echo "State-file fuzzing: ${runs:-?} inputs in ${STATE_SECONDS} s, every check held"

"$BUILD/tests/fuzz/fuzz_history_journal" -max_total_time="$HISTORY_SECONDS" -dict="$SRC/tests/fuzz/history.dict" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/" "$BUILD/history-corpus" "$SRC/tests/fuzz/history-corpus" \
    >"$BUILD/fuzz-history.log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  tail -n 60 "$BUILD/fuzz-history.log"
  echo "Journal fuzzing failed; the input is in $BUILD/crashes/ (full log: $BUILD/fuzz-history.log)" >&2
  exit $status
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-history.log")
echo "Journal fuzzing: ${runs:-?} inputs in ${HISTORY_SECONDS} s, every check held"
