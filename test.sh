#!/usr/bin/env bash
# Builds everything and runs every test: the unit, simulator, end-to-end and
# documentation suites, once plainly and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine. Shows each step and
# how long it took, and ends with one summary line.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

started=$SECONDS
current="install the packages"
results=()
finished=
trap '[ -n "$finished" ] || echo "== test.sh: FAILED in \"$current\" after $((SECONDS - started)) s"' EXIT
need_packages "${test_packages[@]}"
current="setup"

# step NAME COMMAND...: runs one step in the open, then says how long it took.
step() {
  current=$1
  shift
  local t0=$SECONDS
  echo "== $current"
  "$@"
  echo "== $current: done in $((SECONDS - t0)) s"
}

# The build's own progress lines; the configure chatter only when it fails.
configure() {
  local build=$1
  shift
  cmake -S . -B "$build" -DWERROR=ON "$@" >"$build.configure.log" ||
    { cat "$build.configure.log"; return 1; }
}

# Runs the suite, keeping its output for the summary line.
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j2 | tee "$1.ctest.log"
}

run_suite() {
  local build=$1
  shift
  mkdir -p build
  step "$build: configure" configure "$build" "$@"
  step "$build: build" cmake --build "$build" -j2
  step "$build: tests" run_ctest "$build"
  results+=("$build: $(grep -o '[0-9]* tests failed out of [0-9]*' "$build.ctest.log" | sed 's/.* out of //') tests passed")
}

run_suite build/test
run_suite build/sanitize -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
  step "Windows build under Wine" bash scripts/windows-tests.sh
  results+=("Windows under Wine: passed")
else
  echo "== skipping the Windows tests: install ${windows_packages[*]} (see README)"
  results+=("Windows under Wine: skipped")
fi

finished=yes
summary=$(printf '%s; ' "${results[@]}")
echo "== test.sh: all passed in $((SECONDS - started)) s (${summary%; })"
