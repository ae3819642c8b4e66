#!/usr/bin/env bash
# Runs every benchmark executable once; the trees they need are made on first use
# under /tmp/kinoloom-bench and reused (warm cache).
set -euo pipefail
build="${1:-build}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
status=0
for exe in "$build"/bench/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true || status=1
done
exit $status
