#!/usr/bin/env bash
# Builds everything and runs every test: the unit, simulator and end-to-end suites,
# once plainly and once under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${core_packages[@]}"
need_packages "${client_packages[@]}"

run_suite() {
  local build=$1
  shift
  echo "== $build: build"
  cmake -S . -B "$build" -DWERROR=ON "$@" >/dev/null
  cmake --build "$build" -j2 >/dev/null
  echo "== $build: tests"
  ctest --test-dir "$build" --output-on-failure -j2
}

run_suite build/test
run_suite build/sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

if [ -f .ci/windows.sh ]; then
  if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    echo "== Windows build under Wine"
    bash .ci/windows.sh
  else
    echo "== skipping the Windows tests: install g++-mingw-w64-x86-64 and wine (see README)"
  fi
fi
