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
ctest --test-dir build --output-on-failure -j "$jobs" || status=1

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

echo "== tests of the menu, settings window and desktop plug-ins under Xvfb with openbox"
# One at a time: they press real keys into whichever window has the focus.
desk_fifo=$(mktemp -u)
mkfifo "$desk_fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$desk_fifo" >/dev/null 2>&1 &
desk_xvfb=$!
read -r desk_display <"$desk_fifo"
rm -f "$desk_fifo"
DISPLAY=":$desk_display" openbox >/dev/null 2>&1 &
desk_wm=$!
for _ in $(seq 100); do
  DISPLAY=":$desk_display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
DISPLAY=":$desk_display" NO_AT_BRIDGE=1 \
  ctest --test-dir build --output-on-failure -j 1 -R '^Desktop' || status=1
kill "$desk_wm" "$desk_xvfb" 2>/dev/null || true
wait "$desk_wm" "$desk_xvfb" 2>/dev/null || true

exit $status
