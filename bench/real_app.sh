#!/usr/bin/env bash
# The pages' figures in the real app (bench/real_app.mjs) on a private Xvfb
# (or the display named by BENCH_DISPLAY) with openbox, so real key presses
# reach the focused window.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kelto-desk-test >/dev/null
source scripts/xvfb.sh
if [ -n "${BENCH_DISPLAY:-}" ]; then export DISPLAY="$BENCH_DISPLAY"; else start_xvfb; fi
openbox >/dev/null 2>&1 &
wm=$!
cleanup() {
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  stop_xvfb
}
trap cleanup EXIT
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
node bench/real_app.mjs
