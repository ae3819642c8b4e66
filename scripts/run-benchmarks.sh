#!/usr/bin/env bash
# Runs every benchmark executable offscreen, the start-up once more under a
# real X server (Xvfb), and ends with one table: operation, ours, reference,
# ratio, aim. The trees are made on first use under /tmp/kinoloom-bench and
# reused, so the page cache is warm.
#
#   scripts/run-benchmarks.sh [BUILD_DIR]     (default: build)
#
# KINOLOOM_BENCH_ROUNDS=N sets the pairs per row (default 15, after one warm-up pair).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-build}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
export KINOLOOM_BENCH_ROWS="$rows"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

python3 "$repo/scripts/make-tv-library.py" --cache /tmp/kinoloom-bench flat shows search > /dev/null

status=0
run() {
  echo "== $(basename "$1")"
  # Google Benchmark's own warm-up, for the benchmarks outside the table.
  "$1" --benchmark_min_warmup_time=0.2 --benchmark_counters_tabular=true || status=1
}

# The executables whose rows carry aims first, so the table starts with them; then any other.
first=(tree_expand startup state search search_window folder_status folder_counts play_refresh panel listing watching player)
for name in "${first[@]}"; do
  exe="$build/bench/bench_$name"
  [ -x "$exe" ] && run "$exe"
  if [ "$name" = startup ] && [ -x "$exe" ]; then
    echo "== bench_startup under Xvfb"
    if command -v xvfb-run > /dev/null; then
      xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb \
        "$exe" --benchmark_counters_tabular=true || status=1
    else
      printf 'Start-up to first frame, Xvfb\ts\tnan\t—\tnan\tnan\tnan\tnan\t\t0\tno xvfb-run here (apt-get install xvfb)\n' >> "$rows"
    fi
  fi
done
for exe in "$build"/bench/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  case " ${first[*]} " in *" ${exe##*/bench_} "*) continue ;; esac
  run "$exe"
done

KINOLOOM_SCRIPTS="$(cd "$(dirname "$0")" && pwd)" python3 - "$rows" "${KINOLOOM_BENCH_ROUNDS:-15}" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import os
import math
import sys

path, rounds, load_before, load_after = sys.argv[1:5]


sys.path.insert(0, os.environ["KINOLOOM_SCRIPTS"])
from bench_table import amount, print_table  # noqa: E402


table = [("operation", "ours", "reference", "ratio", "aim")]
for line in open(path, encoding="utf-8"):
    f = line.rstrip("\n").split("\t")
    if len(f) != 11:
        continue
    op, unit, ours, ref_name, ref, ratio, lo, hi, kind, aim, note = f
    ours, ref, ratio, lo, hi, aim = map(float, (ours, ref, ratio, lo, hi, aim))
    reference = ref_name if math.isnan(ref) else f"{ref_name} {amount(ref, unit)}"
    shown = "—" if math.isnan(ratio) else f"{ratio:.2f}× ({lo:.2f}–{hi:.2f})"
    goal = "—"
    if kind == "ratio":
        goal = f"≤ {aim:g}×" + ("" if math.isnan(ratio) else " ✓" if ratio <= aim else " ✗")
    elif kind == "at_most":
        goal = f"≤ {amount(aim, unit)}" + ("" if math.isnan(ours) else " ✓" if ours <= aim else " ✗")
    # A note says why a figure is missing: ours, or only the reference's.
    if note and math.isnan(ours):
        table.append((op, note, reference, "—", goal))
    else:
        table.append((op, amount(ours, unit), reference, note or shown, goal))

print_table(table)
print(f"ours and reference: medians of {rounds} rounds after a warm-up, ours and each reference in turn;")
print("ratio: median of the paired ratios (quartiles in brackets). References are whole processes,")
print(f"except those marked \"in process\". Load average {load_before} before, {load_after} after.")
PY
exit $status
