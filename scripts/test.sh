#!/usr/bin/env bash
# Sets up, builds and runs every test: the core and shell tests, the core
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the page
# tests and the tests of the real app under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0

echo "== build (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

echo "== build (core, address + undefined-behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELTO_SHELL=OFF -DKELTO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests (release)"
ctest --test-dir build --output-on-failure -j "$jobs" -E '^Shell' || status=1

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

echo "== tests of the real app under Xvfb"
# Its own X server, so the windows never reach the user's display.
xvfb_fifo=$(mktemp -u)
mkfifo "$xvfb_fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$xvfb_fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r xvfb_display <"$xvfb_fifo"
rm -f "$xvfb_fifo"
# The screenshot runs alone: without a window manager all windows overlap.
DISPLAY=":$xvfb_display" NO_AT_BRIDGE=1 \
  ctest --test-dir build --output-on-failure -j "$jobs" -R '^Shell' -E '^ShellScreenshot' || status=1
DISPLAY=":$xvfb_display" NO_AT_BRIDGE=1 \
  ctest --test-dir build --output-on-failure -R '^ShellScreenshot' || status=1
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true

exit $status
