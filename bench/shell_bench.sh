#!/usr/bin/env bash
# Shell benchmarks, side by side in one run:
#  1. process start to the main window's first painted frame of index.html,
#     the app against a bare GTK + WebKitGTK window loading the same page
#     from the same scheme (runs interleaved, medians compared);
#  2. round trip of app_about from the page to its reply over 1000 calls.
# Uses $DISPLAY when set, else starts its own Xvfb. RUNS=n sets the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kelto-desk-test kelto-bench-bare >/dev/null
runs=${RUNS:-15}
app=build/tests/kelto-desk-test
bare=build/kelto-bench-bare

source scripts/xvfb.sh
[ -n "${DISPLAY:-}" ] || start_xvfb
home=$(mktemp -d)
cleanup() {
  stop_xvfb
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" NO_AT_BRIDGE=1

elapsed_ms() {  # runs "$@" until it exits after its first paint
  local t0 t1
  t0=$(date +%s%N)
  "$@" </dev/null >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

app_times=()
bare_times=()
# One warm-up run each, so both start from the same disk cache.
elapsed_ms "$app" tests/shell/pages --first-paint >/dev/null
elapsed_ms "$bare" >/dev/null
for _ in $(seq "$runs"); do
  app_times+=("$(elapsed_ms "$app" tests/shell/pages --first-paint)")
  bare_times+=("$(elapsed_ms "$bare")")
done
app_ms=$(printf '%s\n' "${app_times[@]}" | median)
bare_ms=$(printf '%s\n' "${bare_times[@]}" | median)
echo "start to first paint, median of $runs: app ${app_ms} ms, bare window ${bare_ms} ms," \
  "ratio $(awk -v a="$app_ms" -v b="$bare_ms" 'BEGIN {printf "%.2f", a / b}')"

coproc APP { "$app" tests/shell/pages 2>/dev/null; }
exec 5>&"${APP[1]}" 6<&"${APP[0]}"  # plain descriptors reach subshells
read -r _ <&6  # ready
ask() {  # id, script: prints the reply line
  node -e 'console.log(JSON.stringify({id: +process.argv[1], op: "eval", window: "main", js: process.argv[2]}))' \
    "$1" "$2" >&5
  local line
  read -r line <&6
  echo "$line"
}
id=1
until ask $id 'return document.readyState === "complete" && !!window.__KELTO__;' | grep -q '"value":true'; do
  id=$((id + 1))
  sleep 0.1
done
reply=$(ask $((id + 1)) '
for (let i = 0; i < 50; i++) await __KELTO__.invoke("app_about");
// The page clock ticks in whole milliseconds: time groups of 10 calls.
const t = [];
const start = performance.now();
for (let g = 0; g < 100; g++) {
  const s = performance.now();
  for (let i = 0; i < 10; i++) await __KELTO__.invoke("app_about");
  t.push((performance.now() - s) / 10);
}
const mean = (performance.now() - start) / 1000;
t.sort((a, b) => a - b);
return [(t[49] + t[50]) / 2, mean];')
exec 5>&- {APP[1]}>&-
node -e 'const r = JSON.parse(process.argv[1]).ok.value;
console.log(`app_about round trip over 1000 calls: median ${r[0].toFixed(3)} ms (of 100 groups of 10), mean ${r[1].toFixed(3)} ms`);' "$reply"
wait "${APP_PID:-}" 2>/dev/null || true
