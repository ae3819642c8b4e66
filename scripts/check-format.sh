#!/usr/bin/env bash
# The C++ sources formatted with the repository's .clang-format.
#   check-format.sh        lists the files that drifted and fails
#   check-format.sh --fix  formats them in place (make format)
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "clang-format not found: install it (make deps)." >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')

if [ "${1:-}" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi

drifted=()
for f in "${files[@]}"; do
  "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || drifted+=("$f")
done
if [ ${#drifted[@]} -gt 0 ]; then
  printf 'Not formatted as .clang-format says:\n' >&2
  printf '  %s\n' "${drifted[@]}" >&2
  printf 'Fix with: make format   (that is: %s -i --style=file FILE...)\n' "$format" >&2
  exit 1
fi
echo "clang-format: all ${#files[@]} files formatted."
