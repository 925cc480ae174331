#!/usr/bin/env bash
# The board owner's test script, run as a board owner would, against the simulated chip.
#   board_test.sh simulated|remap|missing|interrupt|notool|noreset BOARD_TEST FLASH810 LPC810_SIM
# simulated: every reset the script asks for restarts lpc810-sim on the same link with
# the flash the last one left (a reset keeps the flash and forgets the synchronization,
# the rate, the echo and the unlock); each simulator serves the runs until the next reset
# and exits by itself. Every step must pass, the report hold every section and
# transcript, and the last flash be the script's harmless 4 KB image.
# remap: the same with a chip that shows its boot ROM at flash 0-63 in ISP mode, and
# that does not pace its bytes: the timing table says so instead of showing negative
# figures.
# missing: a port that does not exist; the steps fail or are skipped, the report is
# still written, and the status is not 0.
# interrupt: Ctrl-C at the first reset prompt stops the test at once: no run, the
# report still written, status 130.
# notool: no flash810 on PATH and none given, or one that is not there: the script stops
# with one line before it says anything about the chip, and writes no report.
# noreset: --yes with a chip that nothing resets: the runs after the rate change fail on
# the handshake, and their verdicts say the chip was probably not reset and name
# --reset-cmd.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 simulated|remap|missing|interrupt|notool|noreset BOARD_TEST FLASH810 LPC810_SIM" >&2; exit 2; }
mode=$1
script=$(realpath "$2") tool=$(realpath "$3") sim=$(realpath "$4")

work=$(mktemp -d "${TMPDIR:-/tmp}/flash810-board-XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
problem() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

out=$work/out
mkdir "$out"

# The one report the run left, and its folder.
find_report() {
  local reports=("$out"/flash810-board-report-*.txt)
  if [ ${#reports[@]} -ne 1 ] || [ ! -f "${reports[0]}" ]; then
    echo "FAIL: expected one report in $out, found: $(ls "$out")"
    exit 1
  fi
  report=${reports[0]}
  folder=${report%.txt}
}

# The transcript embedded in the report between its markers, byte for byte.
embedded() {
  awk -v name="$1" '$0 == "----- end " name " -----" { inside = 0 }
                    inside { print }
                    $0 == "----- begin " name " -----" { inside = 1 }' "$report"
}

le_word() { od -An -tu4 -j "$2" -N4 --endian=little "$1" | tr -d ' '; }

if [ "$mode" = missing ]; then
  status=0
  timeout -k 5 60 bash "$script" --yes --tool "$tool" --out "$out" "$work/no-such-port" \
    >"$work/stdout" 2>&1 </dev/null || status=$?
  [ "$status" -ne 0 ] || problem "status 0 for a port that does not exist"
  [ "$status" -ne 124 ] || problem "the script did not end within 60 s"
  find_report
  grep -q '^Result: FAIL' "$report" || problem "no failing result line"
  grep -q '^Step 1: FAIL .*No such file or directory' "$report" ||
    problem "step 1 does not fail naming the missing port"
  grep -q '^Step 2: SKIP ' "$report" || problem "step 2 is not skipped"
  grep -q '^Step 7: FAIL .*it does not exist' "$report" || problem "step 7 does not say the port is missing"
  grep -q 'nothing was written' "$report" || problem "the report does not say that nothing was written"
  # The port never opened: no handshake failed, so no reset is blamed.
  grep -q 'probably not reset' "$report" && problem "a port that does not exist is blamed on a missing reset"
  sed -n '/^What the chip did$/,/^The chip now holds$/p' "$report" | grep -q '^  (probe: .*No such file or directory' ||
    problem "the probe section does not say the port is missing"
  grep -qF "Report: $report" "$work/stdout" || problem "the script does not name its report"
  [ "$failed" -eq 0 ] || { echo "--- stdout:"; cat "$work/stdout"; echo "--- report:"; cat "$report"; exit 1; }
  echo "ok: a missing port ends in a failing report with status $status"
  exit 0
fi

if [ "$mode" = notool ]; then
  # A PATH with the tools the script uses, but no flash810.
  mkdir "$work/nobin"
  for c in mkdir date uname cat sed awk grep wc tr cut dirname basename sha256sum timeout fold tail; do
    ln -s "$(command -v "$c")" "$work/nobin/$c"
  done
  bash=$(command -v bash)
  for tool_args in "" "--tool $work/nobin/flash810"; do
    status=0
    # shellcheck disable=SC2086 # the words of tool_args, on purpose
    timeout -k 5 60 env PATH="$work/nobin" "$bash" "$script" $tool_args --out "$out" "$work/port" \
      >"$work/stdout" 2>&1 </dev/null || status=$?
    what="with ${tool_args:-no --tool and no flash810 on PATH}"
    [ "$status" -eq 2 ] || problem "$what: status $status, want 2"
    [ "$(wc -l <"$work/stdout")" -eq 1 ] || problem "$what: not one line"
    grep -q '^board-test.sh: no flash810 to test: .*--tool\|^board-test.sh: no flash810 to test: .*not an executable' \
      "$work/stdout" || problem "$what: the line does not say what is missing"
    grep -qi 'eras\|report\|chip' "$work/stdout" && problem "$what: it spoke of the chip or a report"
    [ -z "$(ls -A "$out")" ] || problem "$what: it left files in $out: $(ls "$out")"
    [ "$failed" -eq 0 ] || { echo "--- output $what:"; cat "$work/stdout"; exit 1; }
  done
  echo "ok: without flash810 the script stops with one line, status 2, and no report"
  exit 0
fi

if [ "$mode" = noreset ]; then
  # One simulated chip for every run, never reset: it stays synchronized at 9600 baud.
  mkfifo "$work/sim.fifo"
  "$sim" --link "$work/ttyLPC" --sessions 10 --idle-timeout 60 >"$work/sim.fifo" 2>"$work/sim.err" &
  pids+=($!)
  exec 3<"$work/sim.fifo"
  read -r _ <&3 || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }
  cat <&3 >/dev/null &
  pids+=($!)
  exec 3<&-
  status=0
  timeout -k 5 100 bash "$script" --yes --tool "$tool" --out "$out" "$work/ttyLPC" \
    >"$work/stdout" 2>&1 </dev/null || status=$?
  [ "$status" -eq 1 ] || problem "status $status, want 1"
  find_report
  # Runs 1 and 2 at 9600 baud pass; run 3 (step 1) and run 5 (step 3) at 115200 baud
  # needed a reset.
  grep -q '^Step 1: FAIL  run 1 at 9600 baud: exit 0, "done!".*run 3 at 115200 baud: exit 1,.*the chip was probably not reset before this run: .*--reset-cmd' \
    "$report" || problem "step 1 does not blame run 3's failure on a missing reset"
  grep -q '^Step 3: FAIL  run 5 at 115200 baud: exit 1,.*the chip was probably not reset before this run: .*--reset-cmd' \
    "$report" || problem "step 3 does not blame run 5's failure on a missing reset"
  [ "$(grep -c 'probably not reset' "$report")" -eq 2 ] || problem "not exactly two runs blamed on a missing reset"
  [ "$failed" -eq 0 ] || { echo "--- output:"; cat "$work/stdout"; echo "--- report:"; cat "$report"; exit 1; }
  echo "ok: with --yes and a chip that nothing resets, the verdicts name --reset-cmd"
  exit 0
fi

if [ "$mode" = interrupt ]; then
  mkfifo "$work/in" "$work/said"
  # With job control on, the script keeps SIGINT as a terminal's Ctrl-C finds it (bash
  # starts a background job of a script with SIGINT ignored otherwise).
  set -m
  bash "$script" --tool "$tool" --out "$out" "$work/port" <"$work/in" >"$work/said" 2>&1 &
  pid=$!
  set +m
  pids+=("$pid")
  exec 5>"$work/in" 6<"$work/said"  # input stays open: no Enter, and no end of input
  prompts=0
  while :; do
    rc=0
    IFS= read -r -t 30 -u 6 line || rc=$?
    if [ $rc -gt 128 ]; then
      problem "silent for 30 s: the script did not stop at Ctrl-C"
      kill "$pid"
      break
    fi
    [ $rc -eq 0 ] || break  # the end of its output
    printf '%s\n' "$line" >>"$work/stdout"
    case $line in
      *"Press Enter when done"*)
        prompts=$((prompts + 1))
        [ $prompts -eq 1 ] && kill -INT "$pid"
        ;;
    esac
  done
  status=0
  wait "$pid" || status=$?
  exec 5>&- 6<&-
  [ "$status" -eq 130 ] || problem "status $status, want 130"
  [ $prompts -eq 1 ] || problem "$prompts reset prompts, want 1"
  grep -q '^Run 1 of' "$work/stdout" && problem "a run was made after Ctrl-C"
  find_report
  grep -q '^Result: FAIL.*stopped with Ctrl-C' "$report" || problem "the result does not say Ctrl-C stopped it"
  grep -q 'not made: the user stopped the test at the reset prompt' "$report" ||
    problem "run 1 does not say the user stopped the test at its prompt"
  grep -qF "Report: $report" "$work/stdout" || problem "the script does not name its report"
  [ "$failed" -eq 0 ] || { echo "--- output:"; cat "$work/stdout"; echo "--- report:"; cat "$report"; exit 1; }
  echo "ok: Ctrl-C at the reset prompt stopped the test at once, with a report and status 130"
  exit 0
fi

# Resets arrive on one FIFO and are answered on another. Each simulator serves the runs
# until the next reset: two at 9600 baud, then three at 115200, then the two probes.
mkfifo "$work/reset" "$work/resetDone"
sessions=(2 3 2)
link=$work/ttyLPC
remap=() pace=(--pace)
[ "$mode" = remap ] && remap=(--boot-remap) pace=()
(
  status=0
  timeout -k 5 120 bash "$script" --yes --tool "$tool" --out "$out" \
    --reset-cmd "echo reset >'$work/reset' && read -r answer <'$work/resetDone' && [ \"\$answer\" = ready ]" \
    "$link" </dev/null >"$work/stdout" 2>&1 || status=$?
  echo "end $status" >"$work/reset"
) &
pids+=($!)

resets=0 sim_pid='' status=''
while read -r request <"$work/reset"; do
  case $request in end*) status=${request#end }; break ;; esac
  if [ -n "$sim_pid" ]; then
    # It exits by itself once it has served its runs: a missing run would keep it
    # waiting until its idle time-out (status 3).
    sim_status=0
    wait "$sim_pid" || sim_status=$?
    [ "$sim_status" -eq 0 ] || problem "simulator $resets ended with status $sim_status"
  fi
  if [ $resets -ge ${#sessions[@]} ]; then
    problem "reset $((resets + 1)): more resets than expected"
    echo failed >"$work/resetDone"
    continue
  fi
  flash_in=()
  [ $resets -gt 0 ] && flash_in=(--flash-in "$work/flash$resets.bin")
  resets=$((resets + 1))
  mkfifo "$work/sim$resets.fifo"
  "$sim" "${remap[@]}" "${pace[@]}" --link "$link" --idle-timeout 10 --sessions "${sessions[resets - 1]}" \
    --report "$work/sim$resets.report" --flash-out "$work/flash$resets.bin" "${flash_in[@]}" \
    >"$work/sim$resets.fifo" 2>"$work/sim$resets.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  # Its first line is the device, printed once the link is there; the rest is drained.
  exec 3<"$work/sim$resets.fifo"
  if read -r _ <&3; then
    cat <&3 >"$work/sim$resets.out" &
    exec 3<&-
    echo ready >"$work/resetDone"
  else
    exec 3<&-
    problem "simulator $resets did not start: $(cat "$work/sim$resets.err")"
    echo failed >"$work/resetDone"
  fi
done
if [ -n "$sim_pid" ]; then
  sim_status=0
  wait "$sim_pid" || sim_status=$?
  [ "$sim_status" -eq 0 ] || problem "simulator $resets ended with status $sim_status"
fi

show() {
  echo "--- the script's output:"
  cat "$work/stdout"
  [ -z "${report:-}" ] || { echo "--- report:"; cat "$report"; }
  local f
  for f in "$work"/sim*.err; do [ -s "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  return 0
}

[ "$status" = 0 ] || problem "the script ended with status $status"
[ $resets -eq 3 ] || problem "$resets resets, expected 3 (before runs 1 and 3 and the probe)"
find_report

for step in 1 2 3 4 5 6 7; do
  grep -q "^Step $step: PASS " "$report" || problem "step $step did not pass"
done
grep -q '^Result: PASS: every step passed$' "$report" || problem "no passing result line"
for section in Verdicts Setup Images Runs Timing "What the chip did" "The chip now holds" Transcripts; do
  grep -qx "$section.*" "$report" || problem "no section $section"
done
for field in "Port:" "Version:  1.0.0 (the project version in the CMakeCache.txt" "OS:       Linux" \
  "Adapter:  port $link, a link to /dev/pts/" "a pseudo-terminal" "Binary:   sha256 "; do
  grep -qF "$field" "$report" || problem "no \"$field\" in the setup"
done
if [ "$mode" = remap ]; then
  grep -q '^Step 4: PASS  boot ROM: .*(runs 1, 2, 3, 4, 5 logged' "$report" ||
    problem "step 4 does not report the boot ROM in every run"
else
  grep -q '^Step 4: PASS  normal: .*(runs 1, 2, 3, 4, 5 verified' "$report" ||
    problem "step 4 does not report the normal view in every run"
fi
grep -qF "$(uname -n)" "$report" && problem "the report names the host"
[ -n "${USER:-}" ] && grep -qw "$USER" "$report" && problem "the report names the user"

# Every run's transcript kept, embedded byte for byte, with the path it had to take.
logs=(run1-step1-9600.log run2-step2-9600.log run3-step1-115200.log run4-step2-115200.log
  run5-step3-115200.log)
for log in "${logs[@]}"; do
  if [ ! -s "$folder/$log" ]; then
    problem "no transcript $log"
    continue
  fi
  embedded "$log" | cmp -s - "$folder/$log" || problem "$log is not embedded as it is"
  tail -n 1 "$folder/$log" | grep -q ' done!$' || problem "$log does not end in done!"
done
grep -qF 'recv: Synchronized<CR><LF>[Synchronized]' "$folder/run1-step1-9600.log" ||
  problem "run 1 did not meet a fresh chip"
grep -qF 'recv: Synchronized<CR><LF>[Synchronized]' "$folder/run3-step1-115200.log" ||
  problem "run 3 did not meet a fresh chip"
for log in run2-step2-9600.log run4-step2-115200.log run5-step3-115200.log; do
  grep -q 'the chip is still synchronized from an earlier run' "$folder/$log" ||
    problem "$log did not take the still-synchronized path"
done
grep -c ' send: C ' "$folder/run5-step3-115200.log" | grep -qx 64 || problem "run 5 did not write 64 blocks"
grep -q '^run  *step  *baud  *wall ms  *turns  *ms/turn' "$report" || problem "no timing table"
rows=$(sed -n '/^run  *step  *baud  *wall ms/,/^$/p' "$report" | sed '1d;/^$/d')
[ "$(grep -c '^[1-5] ' <<<"$rows")" -eq 5 ] || problem "the timing table has not one row a run: $rows"
grep -q -- '-[0-9]' <<<"$rows" && problem "a negative figure in the timing table: $rows"
if [ "$mode" = remap ]; then
  # Nothing paces the bytes: a run done in less than its wire time (the runs at 9600 baud
  # take a fraction of it, unless the machine is slow) shows it, and then no run's rest
  # is a figure.
  if grep -q ' unpaced$' <<<"$rows"; then
    [ "$(grep -c ' unpaced$' <<<"$rows")" -eq 5 ] || problem "not every run is marked unpaced: $rows"
    grep -q '^unpaced: run(s) [1-5].* took less time' "$report" || problem "no note on what unpaced means"
  else
    echo "note: every run took longer than its wire time, so none showed the link unpaced"
  fi
else
  grep -q 'unpaced' "$report" && problem "a run against the pacing simulator is marked unpaced"
fi

# What the chip did: here the chip is lpc810-sim too, so it must agree with itself on every
# answer, and the answers must be the simulator's own.
probe_section=$(sed -n '/^What the chip did$/,/^The chip now holds$/p' "$report")
grep -q '^    lpc810-sim: .*\[differs\]$' <<<"$probe_section" && problem "the probe found lpc810-sim differing from itself"
grep -qx 'What the chip did: recorded in the report; lpc810-sim differs in 0 answer(s).' "$work/stdout" ||
  problem "the script does not sum up the probe"
# expect_answer STATE QUESTION ANSWER: the chip's answer, under the heading for STATE.
expect_answer() {
  STATE=$1 Q="  $2" A="    chip:       $3" awk '
    /^The chip / { inside = ($0 == ENVIRON["STATE"]) }
    inside && $0 == ENVIRON["Q"] { getline; if (index($0, ENVIRON["A"]) == 1) found = 1 }
    END { exit !found }' <<<"$probe_section" || problem "$1 $2: not answered $3"
}
fresh="The chip freshly reset (first probe, after the reset):"
synced="The chip left synchronized (second probe, no reset after the first):"
expect_answer "$fresh" '?' '"Synchronized\r\n"'
expect_answer "$fresh" 'empty line while waiting for Synchronized' '"\r\n"'
expect_answer "$fresh" 'Synchronized, one byte at a time: echo' 'byte by byte'
expect_answer "$fresh" 'Synchronized: answer' '"OK\r\n"'
expect_answer "$fresh" 'clock line: answer' '"OK\r\n"'
expect_answer "$fresh" 'J after that ?, making the line ?J' '"J\r\n1\r\n"'
expect_answer "$fresh" 'part id' '33024 (0x8100)'
expect_answer "$fresh" 'boot code version' '1.0'
expect_answer "$fresh" 'empty line in command mode' '"\r\n"'
expect_answer "$synced" '?' '"?"'
expect_answer "$synced" 'the chip was' 'not waiting for "?"'
expect_answer "$synced" 'J after that ?, making the line ?J' '"J\r\n1\r\n"'
expect_answer "$synced" 'J' '"J\r\n0\r\n33024\r\n"'
expect_answer "$synced" 'J, one byte at a time: echo' 'byte by byte'
for f in probe-fresh.txt probe-synchronized.txt sim-fresh.txt sim-synchronized.txt; do
  [ -s "$folder/$f" ] || problem "no probe answers in $f"
done

# The chip ends holding the 4 KB image: valid, harmless, exactly the one in the folder.
image=$folder/full.bin
cmp -s "$work/flash3.bin" "$image" || problem "the simulated chip's flash is not full.bin"
grep -A3 '^The chip now holds$' "$report" | tr '\n' ' ' |
  grep -q 'full.bin (4096 bytes, sha256 .*written and verified *by run 5' ||
  problem "the report does not say the chip holds full.bin"
sum=0
for off in 0 4 8 12 16 20 24 28; do sum=$(((sum + $(le_word "$image" $off)) & 0xFFFFFFFF)); done
[ $sum -eq 0 ] || problem "words 0-7 of full.bin sum to $sum, not 0"
[ "$(le_word "$image" 0)" -eq $((0x10000400)) ] || problem "the stack pointer is not the top of RAM"
reset=$(le_word "$image" 4)
[ $((reset & 1)) -eq 1 ] || problem "the reset vector $reset is not a Thumb address"
code=$(od -An -tx1 -j $((reset & ~1)) -N2 "$image" | tr -d ' ')
[ "$code" = fee7 ] || problem "the reset handler is $code, not b . (fe e7)"
[ "$(le_word "$image" $((0x2FC)))" -eq $((0xFFFFFFFF)) ] || problem "the CRP word is not 0xFFFFFFFF"
for img in small-a.bin small-b.bin; do
  [ "$(wc -c <"$folder/$img")" -eq 256 ] || problem "$img is not 256 bytes"
  cmp -s -n 32 "$folder/$img" "$image" || problem "$img has another vector table than full.bin"
done
cmp -s "$folder/small-a.bin" "$folder/small-b.bin" && problem "the two small images are the same"

if [ "$failed" -ne 0 ]; then
  show
  exit 1
fi
echo "ok: every step passed against the simulated chip; the report is $(wc -l <"$report") lines"
