#!/usr/bin/env bash
# Installs the system packages the build and the tests need, when missing.
# Debian and Ubuntu only; elsewhere it says what to install and goes on.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev nlohmann-json3-dev libpixman-1-dev
  libgtest-dev googletest libbenchmark-dev
  fonts-dejavu-core fonts-symbola fonts-noto-color-emoji
  g++-mingw-w64-x86-64-posix wine wine64
  clang libclang-rt-14-dev
)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  cat <<'TXT'
This is not a Debian or Ubuntu system; install these yourself and run again:
  a C++20 compiler, CMake 3.25+, Ninja, pkg-config, Qt 6.4+ (Widgets, Test),
  nlohmann-json 3, pixman-1, GoogleTest, Google Benchmark;
  for the Windows tests: mingw-w64 (posix threads) and Wine;
  for fuzzing the state file: clang with libFuzzer.
TXT
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "Run as root or install sudo, then try again." >&2; exit 1; }
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
