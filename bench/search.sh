#!/usr/bin/env bash
# Search benchmarks (not run by CI): fs_grep, fs_glob and fs_search through
# the test host against rg and fdfind, on the kernel source tree of Debian's
# linux-source-6.1 (installed and unpacked when missing) and /usr/include,
# then the pathological patterns on generated files.
# Usage: bench/search.sh [BUILD_DIR] [pathological]   (RUNS=n for the medians,
# default 5; "pathological" runs only those cases)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
corpus_dir=${BENCH_DIR:-/var/tmp/kelto-search-bench}
only=${2:-}
case "$only" in
  "" | pathological) ;;
  *) echo "usage: bench/search.sh [BUILD_DIR] [pathological]" >&2; exit 2 ;;
esac
cmake --build "$build" --target kelto-test-host kelto_search_bench >/dev/null

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
need=()
command -v rg >/dev/null || need+=(ripgrep)
command -v fdfind >/dev/null || need+=(fd-find)
[ -n "$only" ] || [ -e /usr/src/linux-source-6.1.tar.xz ] || need+=(linux-source-6.1)
if ((${#need[@]})); then
  flock /tmp/apt.lock $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

export PATHOLOGICAL_DIR="$corpus_dir/pathological"
if [ "$only" = pathological ]; then
  exec python3 bench/search.py "$build"
fi
kernel="$corpus_dir/linux-source-6.1"
if [ ! -d "$kernel" ]; then
  mkdir -p "$corpus_dir"
  tar -xf /usr/src/linux-source-6.1.tar.xz -C "$corpus_dir"
  # Debian ends the top .gitignore with a block that ignores everything.
  sed -i '/^# Debian/,$d' "$kernel/.gitignore"
  git -C "$kernel" init -q
fi
python3 bench/search.py "$build" "$kernel" /usr/include
