#!/usr/bin/env bash
# Runs the examples that need no board exactly as the manual pages write them, each twice
# in a row with one TMPDIR (as a user's /tmp), through sh, against the simulated chip,
# after the README's line that puts a build's programs on PATH.
#   examples.sh README.md flash810.1 lpc810-sim.1 FLASH810 LPC810_SIM ORACLE [lpc8xx.1 LPC8XX]
# lpc8xx's example runs where that program is given.
# Each example must end with status 0 within its bound, leave no process behind, print
# what it is about, and leave a flash that holds its image.
set -euo pipefail

[ $# -eq 6 ] || [ $# -eq 8 ] ||
  { echo "usage: $0 README FLASH810_PAGE SIM_PAGE FLASH810 SIM ORACLE [LPC8XX_PAGE LPC8XX]" >&2; exit 2; }
readme=$1 flash_page=$2 sim_page=$3
exe=$(realpath "$4") sim=$(realpath "$5") oracle=$(realpath "$6")
lpc8xx_page=${7:-} lpc8xx=
if [ $# -eq 8 ]; then lpc8xx=$(realpath "$8"); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/flash810-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The examples run in a folder that holds the demo's build, as the README has them run
# from the source folder after ./demo.sh.
mkdir -p "$work/cwd/build/demo/app" "$work/cwd/build/demo/sim" "$work/cwd/build/demo/lpc8xx"
ln -s "$exe" "$work/cwd/build/demo/app/flash810"
ln -s "$sim" "$work/cwd/build/demo/sim/lpc810-sim"
if [ -n "$lpc8xx" ]; then ln -s "$lpc8xx" "$work/cwd/build/demo/lpc8xx/lpc8xx"; fi

# The N-th ```sh block that starts the simulator: the examples live in the manual pages.
readme_snippet() {
  awk -v want="$1" '/^```sh$/ { block = ""; inside = 1; next }
       inside && /^```$/ {
         inside = 0
         if (block ~ /lpc810-sim --link/ && ++n == want) { printf "%s", block; exit }
       }
       inside { block = block $0 "\n" }' "$readme"
}

# The README's line that puts the demo's build on PATH, and a check that the programs
# the examples then find are that build's and not others installed on this machine.
path_line=$(awk '/^```sh$/ { inside = 1; next } inside && /^```$/ { inside = 0 }
                 inside && /^export PATH=.*build\/demo/ { print; exit }' "$readme")
[ -n "$path_line" ] || { echo "FAIL: no \"export PATH=...build/demo...\" line in $readme"; exit 1; }
# shellcheck disable=SC2016  # expanded by the example's shell
build_programs='case "$(command -v flash810) $(command -v lpc810-sim)" in
"$PWD/build/demo/app/flash810 $PWD/build/demo/sim/lpc810-sim") ;;
*) echo "after the README line, PATH gives \"$(command -v flash810)\" and" \
     "\"$(command -v lpc810-sim)\", not the build'"'"'s programs"; exit 99 ;;
esac'
if [ -n "$lpc8xx" ]; then
  # shellcheck disable=SC2016  # expanded by the example's shell
  build_programs+='
[ "$(command -v lpc8xx)" = "$PWD/build/demo/lpc8xx/lpc8xx" ] ||
  { echo "after the README line, PATH gives \"$(command -v lpc8xx)\" for lpc8xx"; exit 99; }'
fi

# The N-th .nf/.fi block under EXAMPLES that runs the simulator, its .B lines as the
# reader sees them.
page_example() {
  awk -v want="$2" '
    /^\.SH / { examples = ($2 == "EXAMPLES") }
    examples && /^\.nf/ { block = ""; inside = 1; next }
    examples && /^\.fi/ {
      inside = 0
      if (block ~ /lpc810-sim/ && ++n == want) { printf "%s", block; exit }
      next
    }
    inside && /^\.B / { line = substr($0, 4); gsub(/\\-/, "-", line); gsub(/\\&/, "", line)
                        gsub(/\\ /, " ", line); gsub(/\\e/, "\\", line)
                        block = block line "\n" }' "$1"
}

# How many such blocks a page has, so that a new example is not silently left out.
page_examples() {
  local n=0
  while [ -n "$(page_example "$1" $((n + 1)))" ]; do n=$((n + 1)); done
  echo "$n"
}

failed=0
problem() {
  echo "FAIL $name: $*"
  failed=$((failed + 1))
}

# run_example NAME SNIPPET WANT...: runs SNIPPET twice; each WANT must show in its output.
run_example() {
  name=$1 snippet=$2
  shift 2
  local before=$failed
  if [ -z "$snippet" ]; then problem "no example found"; return; fi
  local tmp=$work/tmp-${name//[^A-Za-z0-9]/-}
  mkdir -p "$tmp"
  for run in 1 2; do
    local status=0 out
    # timeout stops the whole process group, so a simulator left running ends the wait
    # for the output too; a run that leaves one behind fails with 124.
    out=$(cd "$work/cwd" && TMPDIR=$tmp \
      timeout -k 5 30 sh -c "$path_line"$'\n'"$build_programs"$'\n'"$snippet" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
      problem "run $run: status $status; it printed:"$'\n'"$out"
      continue
    fi
    for want in "$@"; do
      grep -qF -- "$want" <<<"$out" || problem "run $run: no \"$want\" in:"$'\n'"$out"
    done
  done
  # Every flash the simulator saved holds the image the example flashed.
  local flash image
  for flash in "$tmp"/*/flash.bin; do
    [ -e "$flash" ] || continue
    image=$(dirname "$flash")/app.bin
    [ -e "$image" ] || { problem "no app.bin beside $flash"; continue; }
    cmp -s <("$oracle" flash "$image") "$flash" || problem "$flash does not hold $image"
  done
  [ "$failed" -ne "$before" ] || echo "ok $name (twice)"
}

run_example "flash810(1) simulator example" "$(page_example "$flash_page" 1)" "done!"
run_example "flash810(1) second run without a reset" "$(page_example "$flash_page" 2)" \
  "the chip is still synchronized from an earlier run"
run_example "lpc810-sim(1) flash example" "$(page_example "$sim_page" 1)" "done!" \
  "000000 00 04 00 10 48 65 6c 6c 6f 2c 20 4c 50 43 38 31"
run_example "lpc810-sim(1) refusal example" "$(page_example "$sim_page" 2)" \
  '"E 0 0" refused by the chip: 11' "answer 11"

flash_examples=("flash810(1) simulator example" "lpc810-sim(1) flash example")
if [ -n "$lpc8xx" ]; then
  # The image it makes has its checksum set by lpc8xx itself, so the flash holds the file.
  run_example "lpc8xx(1) simulator example" "$(page_example "$lpc8xx_page" 1)"
  flash_examples+=("lpc8xx(1) simulator example")
fi

# Every flash example wrote its flash, twice.
for name in "${flash_examples[@]}"; do
  count=$(find "$work/tmp-${name//[^A-Za-z0-9]/-}" -name flash.bin | wc -l)
  [ "$count" -eq 2 ] || problem "$count flash files, want 2"
done
name="examples"
[ -z "$(readme_snippet 1)" ] || problem "the README has a simulator example: test it here"
[ "$(page_examples "$flash_page")" -eq 2 ] || problem "flash810(1) has a new example: test it here"
[ "$(page_examples "$sim_page")" -eq 2 ] || problem "lpc810-sim(1) has a new example: test it here"
if [ -n "$lpc8xx" ]; then
  [ "$(page_examples "$lpc8xx_page")" -eq 1 ] || problem "lpc8xx(1) has a new example: test it here"
fi

[ "$failed" -eq 0 ]
