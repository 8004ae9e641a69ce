#!/usr/bin/env bash
# Sets up, builds and runs every test: the core and shell tests, the core
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer, the page
# tests and the tests of the real app under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# As many jobs as processors this run may use: nproc sees the affinity mask
# but not a cgroup's CPU quota, which a container may set.
jobs=$(nproc)
cpu_quota() {
  local quota period
  if [ -r /sys/fs/cgroup/cpu.max ]; then
    read -r quota period < /sys/fs/cgroup/cpu.max
  elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
    quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
    period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
  fi
  case "${quota:-max}" in max | -1) return 1 ;; esac
  echo $(((quota + period - 1) / period))
}
if quota=$(cpu_quota) && [ "$quota" -lt "$jobs" ]; then jobs=$quota; fi
echo "== $jobs jobs"
status=0
# The tests' temporary files go to a folder of this run's own, which every
# test must leave as it found it.
run_tmp=$(mktemp -d -t kelto-run-XXXXXX)
# Open to others: a test runs a step as nobody, which must reach its folder.
chmod 755 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

echo "== build (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

echo "== build (core, address + undefined-behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELTO_SHELL=OFF -DKELTO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

echo "== tests (release)"
ctest --test-dir build --output-on-failure -j "$jobs" -LE '^(display|desktop)$' || status=1

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

echo "== keyring tests (throw-away Secret Service, both builds)"
for build in build build-asan; do
  for t in kelto_platform_keychain_tests kelto_modules_secrets_tests kelto_modules_providers_tests; do
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      scripts/with-keyring.sh "$build/tests/$t" --gtest_brief=1 --gtest_filter="*InKeyring*:Keychain*" || status=1
  done
done

echo "== tests of the real app under Xvfb"
# Its own X server, so the windows never reach the user's display. Each test
# starts the app with its web processes: at most four at once. The
# screenshot runs alone, since without a window manager all windows overlap.
source scripts/xvfb.sh
start_xvfb
NO_AT_BRIDGE=1 ctest --test-dir build --output-on-failure -j "$((jobs < 4 ? jobs : 4))" \
  -L '^display$' -E '^ShellScreenshot' || status=1
NO_AT_BRIDGE=1 ctest --test-dir build --output-on-failure -L '^display$' -R '^ShellScreenshot' || status=1
stop_xvfb

echo "== tests of the menu, settings window and desktop plug-ins under Xvfb with openbox"
# One at a time: they press real keys into whichever window has the focus.
start_xvfb
openbox >/dev/null 2>&1 &
desk_wm=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
NO_AT_BRIDGE=1 ctest --test-dir build --output-on-failure -j 1 -L '^desktop$' || status=1
kill "$desk_wm" 2>/dev/null || true
wait "$desk_wm" 2>/dev/null || true
stop_xvfb

echo "== page tests (chromium against the test host)"
node --test tests/pages/ || status=1
# One file at a time: both store and clear keys of the same service.
echo "== settings page and Providers view with keys in a throw-away Secret Service"
scripts/with-keyring.sh node --test --test-concurrency=1 tests/pages/settings-keyring.test.mjs tests/pages/providers.test.mjs || status=1

echo "== nothing left in the temporary folder"
if [ -n "$(ls -A "$run_tmp")" ]; then
  ls -lA "$run_tmp"
  status=1
fi

exit $status
