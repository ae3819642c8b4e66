#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over the sources in src/,
# compiled as the build directory compiles them. Usage: lint.sh BUILD [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
JOBS="${2:-$(nproc 2>/dev/null || echo 2)}"
[ -f "$BUILD/compile_commands.json" ] || { echo "No $BUILD/compile_commands.json: build first (make build)." >&2; exit 1; }
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || {
  echo "run-clang-tidy not found: install clang-tidy (make deps)." >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
# Only our own files: not the tests, the benchmarks or what moc generates.
"$tidy" -quiet -p "$BUILD" -j "$JOBS" "^$(pwd)/src/" >"$log" 2>&1 || status=$?
# The findings, without colours and without clang-tidy's counts of what it left out.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -e '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' -e '^Suppressed [0-9]* warnings' \
  -e '^Use -header-filter=' -e '^[0-9]* warnings\? treated as errors\?$' -e '^clang-tidy' || true
if [ "$status" -ne 0 ]; then
  count=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (error|warning): .*\[[a-z]' | sort -u | wc -l)
  echo "clang-tidy: $count findings above (checks in .clang-tidy)." >&2
else
  echo "clang-tidy: src/ is clean."
fi
exit "$status"
