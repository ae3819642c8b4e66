#!/usr/bin/env bash
# Checks of the installed application, each on a fresh `cmake --install` into
# a temporary prefix. Usage: check-install.sh CHECK BUILD SRC PROBE_PLUGINS
#   files     the prefix holds exactly installed-files.txt; the desktop entry,
#             the metainfo and the manual page pass their validators
#   moved     the prefix, moved elsewhere, starts offscreen with its window
#             icon, its logo and "Ready" (seen from inside by the probe plugin)
#   no-paths  the binary names neither the source nor the build tree
set -euo pipefail
check=$1 BUILD=$2 SRC=$3 PROBE=$4
here="$(cd "$(dirname "$0")" && pwd)"
id=org.kinoloom.Kinoloom

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$BUILD" --prefix "$tmp/prefix" >/dev/null
prefix="$tmp/prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }

case "$check" in
files)
  (cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$tmp/got"
  diff -u "$here/installed-files.txt" "$tmp/got" || fail "installed files differ from installed-files.txt (- wanted, + installed)"
  desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
  appstreamcli validate --no-net --strict "$prefix/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
  # The launchable names the installed desktop entry, the icon is in the theme.
  appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree"
  warnings="$(gzip -dc "$prefix/share/man/man1/kinoloom.1.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)"
  [ -z "$warnings" ] || fail "the manual page: $warnings"
  echo "installed files, desktop entry, metainfo and manual page: ok"
  ;;
moved)
  mv "$prefix" "$tmp/elsewhere"
  mkdir -p "$tmp/home" "$tmp/player"
  # A stand-in player on PATH, so "Ready" does not depend on this machine's VLC.
  printf '#!/bin/sh\nexit 0\n' >"$tmp/player/vlc"
  chmod +x "$tmp/player/vlc"
  status=0
  out="$(cd "$tmp" && HOME="$tmp/home" PATH="$tmp/player:$PATH" QT_QPA_PLATFORM=offscreen \
         QT_PLUGIN_PATH="$PROBE" QT_QPA_GENERIC_PLUGINS=kinoloomprobe \
         timeout 60 "$tmp/elsewhere/bin/kinoloom" 2>"$tmp/stderr")" || status=$?
  echo "$out"
  [ "$status" -eq 0 ] || { cat "$tmp/stderr" >&2; fail "the moved prefix's kinoloom (exit status $status)"; }
  ;;
no-paths)
  binary="$prefix/bin/kinoloom"
  for dir in "$SRC" "$BUILD" "$(realpath "$SRC")" "$(realpath "$BUILD")"; do
    if grep -q -a -F -- "$dir" "$binary"; then
      strings -a "$binary" | grep -F -- "$dir" | head -5 >&2
      fail "bin/kinoloom holds the path $dir"
    fi
  done
  echo "bin/kinoloom names neither $SRC nor $BUILD"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
