#!/usr/bin/env bash
# Runs the same benchmark executables of two build folders in turn (base,
# new, base, new, …) and prints one table: operation, base median, new
# median, new/base. Taking turns puts a busy moment of the machine on both
# sides, so the ratio means more than either figure.
#
#   paired-bench.sh BASE_BUILD_DIR NEW_BUILD_DIR
#
# Rows are matched by the operation names the executables write to the file
# named by KINOLOOM_BENCH_ROWS (those of the table `make bench` ends with),
# and the other benchmarks by executable and benchmark name (Google
# Benchmark's JSON). A figure per run is the run's own median of its rounds
# (operation rows) or Google Benchmark's time per iteration; the table shows
# the median of the runs per side and, in brackets, the lowest and highest
# ratio of a pair of runs. Rows measured against a reference program (ls,
# find, an empty window) also get the ratio of the two sides' ratios to that
# reference: it is measured in the same moments as ours, so a busy machine
# moves it least.
#
#   PAIRED_ROUNDS=N      runs of each side per executable (default 3)
#   PAIRED_BENCHES="…"   executables, without "bench_" (default:
#                        tree_expand play_refresh startup startup-xvfb search);
#                        startup-xvfb is bench_startup under Xvfb, as `make bench` runs it too
#   PAIRED_FILTER=REGEX  passed on as --benchmark_filter
#   PAIRED_KEEP=DIR      keeps every run's JSON, rows and output there
#   PAIRED_ORDER=abba    new first in every other round (default abab: base first)
#   KINOLOOM_BENCH_ROUNDS=N  rounds inside each operation row (default 15)
#
# Both folders need their benchmarks built: cmake --build DIR --target bench.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: paired-bench.sh BASE_BUILD_DIR NEW_BUILD_DIR" >&2; exit 2; }
base=$(cd "$1" && pwd) new=$(cd "$2" && pwd)
rounds=${PAIRED_ROUNDS:-3}
benches=${PAIRED_BENCHES:-tree_expand play_refresh startup startup-xvfb search}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

cache_value() {  # build dir, variable
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -1
}
for d in "$base" "$new"; do
    [ -f "$d/CMakeCache.txt" ] || { echo "paired-bench: $d is no CMake build folder" >&2; exit 2; }
done
type_base=$(cache_value "$base" CMAKE_BUILD_TYPE) type_new=$(cache_value "$new" CMAKE_BUILD_TYPE)
[ "$type_base" = "$type_new" ] ||
    echo "paired-bench: warning: build types differ ($type_base against $type_new)" >&2

# Each side's benchmarks make their trees with the maker of their own source
# tree; the trees are made here first so no run times their making, and a
# changed maker means other trees, which is said.
src_base=$(cache_value "$base" CMAKE_HOME_DIRECTORY) src_new=$(cache_value "$new" CMAKE_HOME_DIRECTORY)
trees=
for src in "$src_base" "$src_new"; do
    maker=$src/scripts/make-tv-library.py
    [ -f "$maker" ] || { echo "paired-bench: warning: no tree maker at $maker" >&2; continue; }
    made=$(python3 "$maker" --cache /tmp/kinoloom-bench flat shows search)
    trees+=$(dirname "${made%%$'\n'*}")$'\n'
done
[ "$(printf '%s' "$trees" | sort -u | grep -c .)" -le 1 ] ||
    echo "paired-bench: warning: the two sides read different trees: $(printf %s "$trees" | tr "\n" " ")" >&2

keep=${PAIRED_KEEP:-}
runs=$(mktemp -d)
trap 'rm -rf "$runs"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

one_run() {  # side, build dir, bench, round
    local side=$1 dir=$2 bench=$3 round=$4 exe tag args
    exe=$dir/bench/bench_${bench%-xvfb}
    tag=$runs/$bench.$side.$round
    if [ ! -x "$exe" ]; then
        echo "missing $exe" >"$tag.missing"
        return
    fi
    args=(--benchmark_min_warmup_time=0.2 --benchmark_out="$tag.json" --benchmark_out_format=json)
    [ -n "${PAIRED_FILTER:-}" ] && args+=(--benchmark_filter="$PAIRED_FILTER")
    : >"$tag.rows"
    local rc=0
    if [ "$bench" != "${bench%-xvfb}" ]; then
        KINOLOOM_BENCH_ROWS=$tag.rows xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
            env QT_QPA_PLATFORM=xcb "$exe" "${args[@]}" >"$tag.out" 2>&1 || rc=$?
    else
        KINOLOOM_BENCH_ROWS=$tag.rows "$exe" "${args[@]}" >"$tag.out" 2>&1 || rc=$?
    fi
    echo "$rc" >"$tag.rc"
}

for bench in $benches; do
    if [ "$bench" != "${bench%-xvfb}" ] && ! command -v xvfb-run >/dev/null; then
        echo "paired-bench: no xvfb-run here, $bench left out (apt-get install xvfb)" >&2
        continue
    fi
    for round in $(seq "$rounds"); do
        echo "== $bench, round $round of $rounds" >&2
        # abba: every other round new goes first, so a side is not always the later one.
        if [ "${PAIRED_ORDER:-abab}" = abba ] && [ $((round % 2)) = 0 ]; then
            one_run new "$new" "$bench" "$round"
            one_run base "$base" "$bench" "$round"
        else
            one_run base "$base" "$bench" "$round"
            one_run new "$new" "$bench" "$round"
        fi
    done
done
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$runs"/* "$keep"/
fi

KINOLOOM_SCRIPTS="$(cd "$(dirname "$0")" && pwd)" python3 - "$runs" "$benches" "$rounds" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import glob
import json
import math
import os
import statistics
import sys

runs, benches, rounds, load_before, load_after = sys.argv[1:6]
benches, rounds = benches.split(), int(rounds)
SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# key -> {"unit":…, "base": {round: value}, "new": {round: value}}
table, order, problems = {}, [], []


def put(key, label, unit, side, rnd, value):
    if key not in table:
        table[key] = {"label": label, "unit": unit, "base": {}, "new": {}, "note": "",
                      "ref": None, "vs": {"base": {}, "new": {}}}
        order.append(key)
    table[key][side][rnd] = value


for bench in benches:
    for side in ("base", "new"):
        for rnd in range(1, rounds + 1):
            tag = os.path.join(runs, f"{bench}.{side}.{rnd}")
            if os.path.exists(tag + ".missing"):
                problems.append(f"{side}: {open(tag + '.missing').read().strip()}")
                continue
            if not os.path.exists(tag + ".rc"):
                continue
            rc = open(tag + ".rc").read().strip()
            if rc != "0":
                problems.append(f"{side}: bench_{bench} round {rnd} exited {rc}")
            ops = set()
            for line in open(tag + ".rows", encoding="utf-8"):
                f = line.rstrip("\n").split("\t")
                if len(f) != 11:
                    continue
                op, unit, ours, ref, ratio, note = f[0], f[1], float(f[2]), f[3], float(f[5]), f[10]
                e = table.get(("op", op))
                # One row per reference, ours the same in each: the first reference alone counts.
                if op not in ops:
                    ops.add(op)
                    put(("op", op), op, unit, side, rnd, ours)
                    e = table[("op", op)]
                    if note and math.isnan(ours):
                        e["note"] = note
                if not math.isnan(ratio) and e["ref"] in (None, ref):
                    e["ref"] = ref
                    e["vs"][side][rnd] = ratio
            try:
                data = json.load(open(tag + ".json"))
            except (OSError, ValueError):
                continue
            for b in data.get("benchmarks", []):
                name = b["name"]
                # The operation rows carry these: one manual-time iteration holding their median.
                if ops and name.endswith("/manual_time"):
                    continue
                if b.get("error_occurred") or b.get("run_type") == "aggregate":
                    continue
                secs = b["real_time"] * SCALE.get(b.get("time_unit", "ns"), 1e-9)
                put(("bm", bench, name), f"bench_{bench}: {name}", "s", side, rnd, secs)


sys.path.insert(0, os.environ["KINOLOOM_SCRIPTS"])
from bench_table import amount, print_table  # noqa: E402


rows = [("operation", "base median", "new median", "new/base (pairs' range)", "new/base against reference")]
for key in order:
    e = table[key]
    b = [v for v in e["base"].values() if not math.isnan(v)]
    n = [v for v in e["new"].values() if not math.isnan(v)]
    mb = statistics.median(b) if b else None
    mn = statistics.median(n) if n else None
    pairs = [e["new"][r] / e["base"][r] for r in e["base"]
             if r in e["new"] and e["base"][r] > 0 and not math.isnan(e["new"][r] + e["base"][r])]
    if mb and mn is not None:
        ratio = f"{mn / mb:.3f}"
        if len(pairs) > 1:
            ratio += f" ({min(pairs):.2f}–{max(pairs):.2f})"
    elif e["note"]:
        ratio = e["note"]
    else:
        ratio = "only in base" if b else "only in new" if n else "—"
    vs = "—"
    if e["vs"]["base"] and e["vs"]["new"]:
        rb, rn = statistics.median(e["vs"]["base"].values()), statistics.median(e["vs"]["new"].values())
        vs = f"{rn / rb:.3f} (to {e['ref']})"
    rows.append((e["label"], amount(mb, e["unit"]), amount(mn, e["unit"]), ratio, vs))

print_table(rows)
print(f"{rounds} runs of each side per executable, base and new in turn; medians of the runs.")
print(f"Load average {load_before} before, {load_after} after.")
for p in problems:
    print("problem:", p)
sys.exit(1 if problems else 0)
PY
