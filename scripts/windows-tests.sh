#!/usr/bin/env bash
# Cross-builds the core and its tests for 64-bit Windows (mingw-w64, static)
# and runs them under Wine, headless. Usage: scripts/windows-tests.sh SRC BUILD
# Exits with ctest's status: a failing or crashing Windows test fails the run.
set -euo pipefail
SRC="$(cd "${1:-.}" && pwd)"
BUILD="${2:-$SRC/build-win}"
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"
start=$(date +%s)

# 1. What the cross build needs, installed only when missing.
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
{ [ -x /usr/bin/wine ] && [ -x /usr/lib/wine/wine64 ]; } || need+=(wine wine64)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "Install mingw-w64 (posix threads), Wine (64-bit), CMake, Ninja and the GoogleTest sources, then run again." >&2
    exit 1
  fi
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo, then try again." >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "Installing missing packages: ${need[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# 2. The cross build: the core and its tests only.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINOLOOM_CORE_ONLY=ON \
      -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$BUILD" -j"$(nproc 2>/dev/null || echo 2)"

# 3. A prefix of our own under the build directory, started once outside
# ctest: Wine's background services inherit the output pipe of whichever wine
# process starts them, and ctest would wait for that pipe to close.
export WINEPREFIX="$BUILD/wine-prefix"
# shellcheck source=../cmake/wine-env.sh
. "$SRC/cmake/wine-env.sh"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p30 >/dev/null 2>&1 || true   # one server for every test, ended by the trap
wineboot --init </dev/null >/dev/null 2>&1

# 4. The tests, one process each (the emulator of the toolchain file runs them in Wine).
status=0
ctest --test-dir "$BUILD" --output-on-failure --timeout 300 -j"$(nproc 2>/dev/null || echo 2)" || status=$?
echo "Windows tests under Wine: $(( $(date +%s) - start )) s"
exit $status
