#!/usr/bin/env bash
# The Debian package holds exactly the installed files under /usr, and its
# control file names the libraries it needs and recommends the player and the
# symbol fonts. Its doc folder holds a machine-readable copyright file naming
# the licence and a changelog of this version, its manual page is compressed,
# and lintian finds no error in it (its warnings are printed).
# Usage: check-package.sh DEB INSTALLED_FILES_LIST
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

dpkg-deb -x "$deb" "$tmp/root"
doc="$tmp/root/usr/share/doc/kinoloom"
copyright="$doc/copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable format"
grep -qx 'License: GPL-3.0+' "$copyright" || fail "the copyright file names no GPL-3.0+ licence"
grep -q '/usr/share/common-licenses/GPL-3' "$copyright" || fail "the copyright file does not point at the licence text"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not gzip"
gzip -dc "$doc/changelog.gz" >"$tmp/changelog"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = 1.0.0 ] || fail "the changelog is not of version 1.0.0"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Source)" = kinoloom ] || fail "the changelog is not kinoloom's"
man="$tmp/root/usr/share/man/man1/kinoloom.1.gz"
gzip -t "$man" || fail "the manual page is not compressed"
gzip -dc "$man" | head -5 | grep -q '^\.TH KINOLOOM 1' || fail "the compressed manual page is not kinoloom(1)"
grep -q 'GPL-3.0-or-later' "$tmp/root/usr/share/metainfo/org.kinoloom.Kinoloom.metainfo.xml" \
  || fail "the metainfo's project_license is not GPL-3.0-or-later"

# Errors fail the check; warnings and notes are listed for the reader.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh package)"
lintian --no-cfg --display-level '>=info' "$deb" >"$tmp/lintian" 2>&1 || true
cat "$tmp/lintian"
if grep -q '^E: ' "$tmp/lintian"; then fail "lintian reports errors"; fi
echo "package $(basename "$deb"): files, control, copyright, changelog, manual page and lintian ok"
