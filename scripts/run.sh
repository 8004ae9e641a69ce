#!/usr/bin/env bash
# Sets up, builds and launches Kelto Desk.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kelto-desk
exec build/kelto-desk "$@"
