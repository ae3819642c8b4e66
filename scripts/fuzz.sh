#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in a build directory of its own: the state-file loader, the
# shared history's journal reader, the positions file's loader and the
# player URL decoder, and runs them for SECONDS in all (two fifths for the
# state file, a fifth for the journal, a quarter for the positions file,
# the rest for the URLs), each from its seed corpus in tests/fuzz/. What
# they learn is kept in BUILD (corpus, history-corpus, corpus-NAME) for the
# next run; an input that breaks a check is written to BUILD/crashes/ and
# fails the run.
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

run_target() {  # NAME SECONDS DICT SEEDS LEARNED WHAT
  local name=$1 seconds=$2 dict=$3 seeds=$4 learned=$5 what=$6 status=0
  mkdir -p "$learned" "$BUILD/crashes"
  "$BUILD/tests/fuzz/$name" -max_total_time="$seconds" ${dict:+-dict="$dict"} \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$BUILD/crashes/" "$learned" "$seeds" \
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
at_least_one() { [ "$1" -ge 1 ] && echo "$1" || echo 1; }
STATE_SECONDS=$(at_least_one $(( SECONDS_TO_RUN * 2 / 5 )))
HISTORY_SECONDS=$(at_least_one $(( SECONDS_TO_RUN / 5 )))
POSITIONS_SECONDS=$(at_least_one $(( SECONDS_TO_RUN / 4 )))
URL_SECONDS=$(at_least_one $(( SECONDS_TO_RUN - STATE_SECONDS - HISTORY_SECONDS - POSITIONS_SECONDS )))
status=0
run_target fuzz_state_file "$STATE_SECONDS" "$SRC/tests/fuzz/state.dict" "$SRC/tests/fuzz/corpus" \
    "$BUILD/corpus" "State-file" || status=$?
run_target fuzz_history_journal "$HISTORY_SECONDS" "$SRC/tests/fuzz/history.dict" "$SRC/tests/fuzz/history-corpus" \
    "$BUILD/history-corpus" "Journal" || status=$?
run_target fuzz_positions_file "$POSITIONS_SECONDS" "$SRC/tests/fuzz/positions.dict" "$SRC/tests/fuzz/corpus-positions" \
    "$BUILD/corpus-positions" "Positions-file" || status=$?
run_target fuzz_file_url "$URL_SECONDS" "" "$SRC/tests/fuzz/corpus-url" "$BUILD/corpus-url" "URL" || status=$?
exit $status
