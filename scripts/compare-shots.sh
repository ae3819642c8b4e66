#!/usr/bin/env bash
# Compares two folders of screenshots pixel for pixel, file by file (the PNGs
# of either, matched by name), and names the differing pixels of each pair.
#
#   compare-shots.sh DIR_A DIR_B
#
# Exits 0 when every file is in both folders with the same pixels, 1 otherwise.
# DIFF_DIR=DIR also writes DIR/<name> for each pair that differs, the changed
# pixels in red. Needs ImageMagick's compare and identify.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: compare-shots.sh DIR_A DIR_B" >&2; exit 2; }
a=$1 b=$2
for d in "$a" "$b"; do [ -d "$d" ] || { echo "compare-shots: no folder $d" >&2; exit 2; }; done
for tool in compare identify; do
    command -v "$tool" >/dev/null || { echo "compare-shots: $tool is missing (apt-get install imagemagick)" >&2; exit 2; }
done
[ -n "${DIFF_DIR:-}" ] && mkdir -p "$DIFF_DIR"

status=0 same=0 total=0
names=$( (cd "$a" && ls -- *.png 2>/dev/null; cd "$b" && ls -- *.png 2>/dev/null) | sort -u)
[ -n "$names" ] || { echo "compare-shots: no PNG in either folder" >&2; exit 1; }
while IFS= read -r name; do
    total=$((total + 1))
    if [ ! -f "$a/$name" ] || [ ! -f "$b/$name" ]; then
        printf '%-40s only in %s\n' "$name" "$([ -f "$a/$name" ] && echo "$a" || echo "$b")"
        status=1
        continue
    fi
    size_a=$(identify -format '%wx%h' "$a/$name") size_b=$(identify -format '%wx%h' "$b/$name")
    if [ "$size_a" != "$size_b" ]; then
        printf '%-40s DIFFERENT size: %s against %s\n' "$name" "$size_a" "$size_b"
        status=1
        continue
    fi
    # compare prints the count on stderr and exits 1 when the images differ.
    out=${DIFF_DIR:+$DIFF_DIR/$name}
    ae=$(compare -metric AE "$a/$name" "$b/$name" "${out:-null:}" 2>&1 || true)
    if [ "$ae" = 0 ]; then
        printf '%-40s equal\n' "$name"
        same=$((same + 1))
        [ -n "$out" ] && rm -f "$out"
    else
        printf '%-40s DIFFERENT: %s pixels\n' "$name" "$ae"
        status=1
    fi
done <<<"$names"
echo "$same of $total equal"
exit $status
