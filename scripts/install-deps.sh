#!/usr/bin/env bash
# Installs the system packages of the named groups, when missing.
# Usage: install-deps.sh GROUP...   (run, package, test; test includes the other two)
# Debian and Ubuntu only; elsewhere it says what to install and goes on.
set -euo pipefail

# Building and running the application.
run=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libpixman-1-dev
  # The symbols of the buttons and status texts (ⓘ, ✕, 🐱) at their best.
  fonts-dejavu-core fonts-symbola fonts-noto-color-emoji
)
# `make package`: dpkg-shlibdeps finds the package's dependencies, CPack
# asks `file` which installed files are programs, and lintian checks the
# package as Debian would.
package=(dpkg-dev file lintian)
# Everything `make test` runs beyond the two above.
test=(
  nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
  # The core's tests cross-built for Windows and run under Wine.
  g++-mingw-w64-x86-64-posix wine wine64
  # A real player, so the tests that hand the locator its own list stay checked
  # (and one follows it over MPRIS); dbus-daemon gives each player test a bus of its own.
  vlc dbus
  # The fuzz target (libFuzzer's runtime), clang-tidy and the format check.
  clang libclang-rt-dev clang-tidy clang-format
  # The validators of the desktop entry, the metainfo and the manual page.
  desktop-file-utils appstream groff-base
  # The benchmarks: their tree maker, a reference walker and a real X server.
  python3 bfs xvfb xauth
  # The slow-share fixture: a FUSE file system of the tests' own.
  libfuse3-dev fuse3
  # The shared history end to end through a real sync engine, on loopback.
  syncthing
)

packages=()
for group in "$@"; do
  case "$group" in
    run) packages+=("${run[@]}") ;;
    package) packages+=("${run[@]}" "${package[@]}") ;;
    test) packages+=("${run[@]}" "${package[@]}" "${test[@]}") ;;
    *) echo "unknown group $group (run, package, test)" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  cat <<'TXT'
This is not a Debian or Ubuntu system; install these yourself and run again:
  to build and run: a C++20 compiler, CMake 3.25+, Ninja, pkg-config,
  Qt 6.4+ (Widgets), pixman-1;
  for the tests also: Qt Test, nlohmann-json 3, GoogleTest, Google Benchmark,
  clang with libFuzzer, clang-tidy, clang-format, desktop-file-validate,
  appstreamcli, groff, VLC, libfuse3 (the slow-share fixture), and for the
  Windows tests mingw-w64 (posix threads) and Wine.
TXT
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

echo "Installing missing packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo, then try again." >&2; exit 1; }
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "${missing[@]}"
