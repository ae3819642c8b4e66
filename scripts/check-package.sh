#!/usr/bin/env bash
# The Debian package holds exactly the installed files under /usr, and its
# control file names the libraries it needs and recommends the player and the
# symbol fonts. Usage: check-package.sh DEB INSTALLED_FILES_LIST
set -euo pipefail
deb=$1 list=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package at $deb (make package)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' | LC_ALL=C sort >"$tmp/got"
diff -u "$list" "$tmp/got" || fail "the package's files differ from $list (- wanted, + packaged)"

dpkg-deb -f "$deb" >"$tmp/control"
cat "$tmp/control"
field() { sed -n "s/^$1: //p" "$tmp/control"; }
[ "$(field Package)" = kinoloom ] || fail "Package is not kinoloom"
[ "$(field Version)" = 1.0.0 ] || fail "Version is not 1.0.0"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
depends="$(field Depends)"
for lib in libqt6widgets6 libqt6gui6 libqt6network6 libqt6core6 libpixman-1-0 libstdc++6 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps)"
done
recommends="$(field Recommends)"
for p in vlc fonts-symbola fonts-noto-color-emoji; do
  grep -q "\b$p\b" <<<"$recommends" || fail "Recommends lacks $p"
done
echo "package $(basename "$deb"): files and control ok"
