#!/usr/bin/env bash
# Terminal throughput (session pipeline against a raw read loop) and echo
# latency. Builds the release tree first; figures go to README's Benchmarks.
#   bench/pty.sh [all|host|throughput|echo]; KELTO_BENCH_HOST=path[:path...]
#   runs the host side with other builds' test hosts beside this one's.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kelto_pty_bench kelto-test-host >/dev/null
build/kelto_pty_bench "${1:-all}" 2>/dev/null
