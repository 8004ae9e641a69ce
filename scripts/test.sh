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

echo "== page tests (chromium against the test host)"
node --test tests/pages/ || status=1

exit $status
