#!/usr/bin/env bash
# The build files' own behaviour: a configure without the npm modules stops
# with a text that says what to run, the revision can be given to a build
# made outside a git checkout, nothing reads outside the repository, and
# no source includes a layer above its own.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # name, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

mkdir "$tmp/tree"
cp -r "$src/CMakeLists.txt" "$src/package.json" "$src/cmake" "$tmp/tree/"
if cmake -S "$tmp/tree" -B "$tmp/tree/build" -G Ninja >"$tmp/configure.log" 2>&1; then configured=yes; else configured=no; fi
check "configure without node_modules fails" '[ $configured = no ]'
check "its text names scripts/setup.sh" 'grep -q "scripts/setup.sh" "$tmp/configure.log"'

info() {  # GIT_SHA value -> the kGitSha line
  rm -f "$tmp/build_info.h"
  cmake -DSOURCE_DIR="$tmp/tree" -DGIT_SHA="$1" -DOUTPUT="$tmp/build_info.h" -DPROFILE=release \
    -DTARGET=x -P "$src/cmake/build_info.cmake" >/dev/null 2>&1 || return 1
  grep kGitSha "$tmp/build_info.h"
}
check "a given revision is used, lowercased and cut to 12" \
  '[[ "$(info ABCDEF0123456789abc)" == *\"abcdef012345\"* ]]'
check "without git or a given revision it is zeros" '[[ "$(info "")" == *\"000000000000\"* ]]'
check "a revision that is not hexadecimal is refused" '! info "main; rm -rf /" >/dev/null'

# A clone holds nothing beside the repository, so nothing may read there.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  check "no build file, script or test reads outside the repository" \
    '! git -C "$src" grep -nE "\.\./shared|/work/shared" -- CMakeLists.txt cmake scripts tests bench tools .ci ":!tests/build/build_files_test.sh"'
fi

# Each layer includes only the layers below it.
layer_ok() {  # pattern, folders...
  local pattern=$1
  shift
  ! (cd "$src" && grep -rnE "$pattern" "$@")
}
check "platform and common include no layer above them" "layer_ok '#include \"(app|modules|shell|core)/' src/platform src/common"
check "common includes no platform layer" "layer_ok '#include \"platform/' src/common"
check "modules include neither the app nor the shell" "layer_ok '#include \"(app|shell)/' src/modules"
check "the shell includes neither the app nor the modules" "layer_ok '#include \"(app|modules)/' src/shell"

[ $failures -eq 0 ]
