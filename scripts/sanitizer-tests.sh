#!/usr/bin/env bash
# The core's and the window's test suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own, and run.
# Usage: sanitizer-tests.sh SRC BUILD [JOBS]
set -euo pipefail
SRC="$(cd "${1:-.}" && pwd)"
BUILD="${2:-$SRC/build-asan}"
JOBS="${3:-$(nproc 2>/dev/null || echo 2)}"
start=$(date +%s)

cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINOLOOM_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kinoloom_core_tests kinoloom_app_tests

# Leak checking stays on for both suites: Qt and fontconfig keep their caches
# reachable until exit, which LeakSanitizer does not report, so no suppression
# is needed. Any finding ends its test with a failure.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 || status=$?
echo "Tests under AddressSanitizer and UndefinedBehaviorSanitizer: $(( $(date +%s) - start )) s"
exit $status
