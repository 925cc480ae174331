#!/usr/bin/env bash
# The board owner's test script, run as a board owner would, against the simulated chip.
#   board_test.sh MODE BOARD_TEST FLASH810 LPC810_SIM
# rehearsal: --sim, as the README shows first: every step passes, the report holds every
#   section and transcript, and a result that skipped something names it.
# bootfail: resets by --reset-cmd (isp or run) restart lpc810-sim keeping its flash, with
#   --boot-remap --corrupt 16: flash810 cannot see byte 16 and passes; the boot check
#   finds the chip in the boot ROM and fails step 4. The port is a relative path.
# flashfail: the same with --corrupt 2000: the whole-flash run fails step 3, and no boot
#   check is made on a chip that holds no whole image.
# prompts: no --reset-cmd: each reset prompt is answered as a board owner would.
# missing: a port that does not exist: the runs fail naming it, the report is written.
# interrupt: Ctrl-C at the first reset prompt: no run, the report written, status 130.
# notool: an installed script with no flash810 on PATH (or a --tool that is not there)
#   stops with one line before it says anything of the chip, and writes no report.
# pins: --reset-pin/--isp-pin on a port without modem lines: every reset fails, said.
# noreset: --yes with a chip that nothing resets: the runs after the rate change fail on
#   the handshake, and their verdicts say the chip was probably not reset.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 MODE BOARD_TEST FLASH810 LPC810_SIM" >&2; exit 2; }
mode=$1
script=$(realpath "$2") tool=$(realpath "$3") sim=$(realpath "$4")

work=$(mktemp -d "${TMPDIR:-/tmp}/flash810-board-XXXXXX")
pids=()
# shellcheck disable=SC2317 # called by the trap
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
    echo "--- the script's output:"
    cat "$work/stdout"
    exit 1
  fi
  report=${reports[0]}
  folder=${report%.txt}
}

show() {
  echo "--- the script's output:"
  cat "$work/stdout"
  [ -z "${report:-}" ] || { echo "--- report:"; cat "$report"; }
  local f
  for f in "$work"/sim*.err; do [ -s "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  return 0
}

finish() {
  if [ "$failed" -ne 0 ]; then
    show
    exit 1
  fi
  echo "ok: $*"
  exit 0
}

step_is() { # step_is N RESULT [PATTERN]: the verdict line of step N
  grep -q "^Step $1: $2 .*${3:-}" "$report" || problem "step $1 is not $2 ${3:+matching \"$3\"}: $(grep "^Step $1:" "$report")"
}

# The transcript embedded in the report between its markers, byte for byte.
embedded() {
  awk -v name="$1" '$0 == "----- end " name " -----" { inside = 0 }
                    inside { print }
                    $0 == "----- begin " name " -----" { inside = 1 }' "$report"
}

# Checks every complete report shares: sections, transcripts embedded, no names.
common_checks() {
  local section log
  for section in Verdicts Setup Images Runs Timing "What the chip did" "The chip now holds" Transcripts; do
    grep -qx "$section" "$report" || problem "no section $section"
  done
  for log in "$folder"/run*.log; do
    embedded "$(basename "$log")" | cmp -s - "$log" || problem "$(basename "$log") is not embedded as it is"
  done
  grep -qF "$(uname -n)" "$report" && problem "the report names the host"
  [ -n "${USER:-}" ] && grep -qw "$USER" "$report" && problem "the report names the user"
  grep -qF "Report: $report" "$work/stdout" || problem "the script does not name its report"
}

# The result line never says a bare PASS when something was skipped.
result_checks() {
  local line
  line=$(grep '^Result: ' "$report")
  if grep -q 'skipped' <<<"$line"; then
    grep -q '^Result: PASS of what ran; skipped: ' <<<"$line" || problem "a skip is not named: $line"
  else
    [ "$line" = "Result: PASS: every step passed, the flash read back as written and the chip started the image" ] ||
      problem "not a full pass: $line"
  fi
}

# restart_sim isp|run: a reset as the board test asks for it, on the simulated chip: the
# running simulator stops (saving its flash) and a new one starts with that flash, with
# --boot-flash for a reset to run, and the switches of the mode. Status 1 if it did not.
resets=() sim_pid='' switches=()
restart_sim() {
  local n
  resets+=("$1")
  n=${#resets[@]}
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid"
    wait "$sim_pid" || problem "simulator $((n - 1)) ended with status $?"
  fi
  flash_in=()
  [ -e "$work/flash.bin" ] && flash_in=(--flash-in "$work/flash.bin")
  boot=()
  [ "$1" = run ] && boot=(--boot-flash)
  mkfifo "$work/sim$n.fifo"
  "$sim" ${switches[@]+"${switches[@]}"} "${boot[@]}" --link "$work/ttyLPC" --idle-timeout 60 --sessions 0 \
    --report "$work/sim$n.report" --flash-out "$work/flash.bin" "${flash_in[@]}" \
    >"$work/sim$n.fifo" 2>"$work/sim$n.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  exec 3<"$work/sim$n.fifo"
  if read -r _ <&3; then
    cat <&3 >"$work/sim$n.out" &
    exec 3<&-
    return 0
  fi
  exec 3<&-
  problem "simulator $n did not start: $(cat "$work/sim$n.err")"
  return 1
}

case $mode in
rehearsal)
  status=0
  (cd "$work" && timeout -k 5 200 bash "$script" --sim --tool "$tool" --out "$out" </dev/null >"$work/stdout" 2>&1) || status=$?
  [ "$status" -eq 0 ] || problem "status $status, want 0"
  find_report
  for step in 1 2 3 4; do step_is $step PASS; done
  result_checks
  common_checks
  grep -qx 'Resets:    4, each a restart of lpc810-sim keeping its flash (--sim)' "$report" || problem "not four resets by restarts"
  step_is 4 PASS 'no answer to "?" after a reset without PIO0_1 held low'
  grep -q '^Adapter:   none: lpc810-sim' "$report" || problem "the adapter is not said to be none"
  grep -A3 '^Run 1:' "$report" | grep -q 'before it:  lpc810-sim restarted' || problem "run 1 was not preceded by a restart"
  # The probe: the chip is lpc810-sim too, so it agrees with itself.
  grep -q '\[differs\]$' "$report" && problem "the probe found lpc810-sim differing from itself"
  for q in '"xU" at 115200 baud before "?": answer at that rate' 'J ended by CR alone' \
    'W data, one byte at a time: echo' 'G 0 T' 'J after G 0 T' 'part id'; do
    grep -qxF "  $q" "$report" || problem "the probe did not ask: $q"
  done
  cmp -s "$folder/sim-flash.bin" "$folder/full.bin" || problem "the simulated chip's flash is not full.bin"
  grep -A2 '^The chip now holds$' "$report" | grep -q 'full.bin, written by run 5, and it starts at reset' ||
    problem "the report does not say the chip holds full.bin and starts it"
  [ -e "$work/ttyLPC" ] && problem "a link left in the working folder"
  # The simulators it started (the chip, and the one the probe compares with) are gone.
  pgrep -f -- "--link $folder/" >/dev/null && problem "a simulator outlived the script: $(pgrep -af -- "--link $folder/")"
  finish "the rehearsal passes every step ($(grep '^Result:' "$report"))"
  ;;
bootfail | flashfail)
  # Resets arrive on one FIFO and are answered on another; each restarts the simulator
  # with the flash the last one left, and with --boot-flash for a reset to run.
  mkfifo "$work/reset" "$work/resetDone"
  switches=(--boot-remap --corrupt 16)
  [ "$mode" = flashfail ] && switches=(--corrupt 2000)
  # A reset script as a board owner writes it from the help text: the word (isp or run)
  # is its last argument. bootfail gives it as a plain path, flashfail as a command line
  # with an argument of its own.
  cat >"$work/reset.sh" <<EOF
#!/usr/bin/env bash
for word; do :; done
echo "\$word" >'$work/reset' && read -r answer <'$work/resetDone' && [ "\$answer" = ready ]
EOF
  chmod +x "$work/reset.sh"
  reset_cmd=./reset.sh
  [ "$mode" = flashfail ] && reset_cmd="bash ./reset.sh --board=sim"
  (
    status=0
    cd "$work" && timeout -k 5 200 bash "$script" --tool "$tool" --out "$out" \
      --reset-cmd "$reset_cmd" ttyLPC </dev/null >"$work/stdout" 2>&1 || status=$?
    echo "end $status" >"$work/reset"
  ) &
  pids+=($!)
  while read -r request <"$work/reset"; do
    case $request in end*) status=${request#end }; break ;; esac
    if restart_sim "$request"; then echo ready >"$work/resetDone"; else echo failed >"$work/resetDone"; fi
  done
  [ -z "$sim_pid" ] || { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" || true; }
  [ "$status" = 1 ] || problem "the script ended with status $status, want 1"
  find_report
  common_checks
  step_is 1 PASS
  step_is 2 PASS
  if [ "$mode" = bootfail ]; then
    [ "${resets[*]}" = "isp isp run isp" ] || problem "resets: ${resets[*]}, want isp isp run isp"
    step_is 3 PASS
    step_is 4 FAIL 'answered "?" with Synchronized .*did not accept the image'
    grep -q '^boot no valid user code: the chip enters ISP' "$work/sim3.report" ||
      problem "the reset to run did not find the checksum broken"
    grep -q '^Result: FAIL: step(s) 4 failed' "$report" || problem "the result does not name step 4"
    # With lpc8xx here, the read-back shows the boot ROM at 0-63 and says it proves nothing there.
    grep -q '^lpc8xx:    not found' "$report" ||
      step_is 3 PASS "read back: PASS bytes 0x40-0xFFF read back equal to the image; 0-63 show the boot ROM's vector table, so only the boot check proves them"
  else
    [ "${resets[*]}" = "isp isp isp" ] || problem "resets: ${resets[*]}, want isp isp isp (no reset to run)"
    step_is 3 FAIL 'run 5 at 115200 baud: FAIL flash810 ended with status 1'
    step_is 4 SKIP 'the last run did not pass'
    # With lpc8xx here, the flash read back shows the byte that differs.
    grep -q '^lpc8xx:    not found' "$report" || step_is 3 FAIL 'read back: FAIL flash byte 0x7D0 reads'
    grep -q '^Result: FAIL: step(s) 3 failed' "$report" || problem "the result does not name step 3"
    grep -A2 '^The chip now holds$' "$report" | grep -q 'unknown: run 5 did not pass' ||
      problem "the report claims to know what the chip holds"
  fi
  finish "$mode: $(grep '^Result:' "$report")"
  ;;
prompts)
  # A board owner at the prompts: each reset the script asks for is done (a restart of the
  # simulator), then Enter pressed.
  mkfifo "$work/in" "$work/said"
  bash "$script" --tool "$tool" --out "$out" "$work/ttyLPC" <"$work/in" >"$work/said" 2>&1 &
  pid=$!
  pids+=("$pid")
  exec 5>"$work/in" 6<"$work/said"
  while :; do
    rc=0
    IFS= read -r -t 120 -u 6 line || rc=$?
    [ $rc -le 128 ] || { problem "silent for 120 s"; kill "$pid"; break; }
    [ $rc -eq 0 ] || break
    printf '%s\n' "$line" >>"$work/stdout"
    case $line in
      *"needs the chip reset into ISP mode"*) restart_sim isp ;;
      *"needs the chip reset to run its flash"*) restart_sim run ;;
      *"Press Enter when done"*) echo >&5 ;;
    esac
  done
  status=0
  wait "$pid" || status=$?
  exec 5>&- 6<&-
  [ -z "$sim_pid" ] || { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" || true; }
  [ "$status" -eq 0 ] || problem "status $status, want 0"
  [ "${resets[*]}" = "isp isp run isp" ] || problem "prompts: ${resets[*]}, want isp isp run isp"
  find_report
  for step in 1 2 3 4; do step_is $step PASS; done
  result_checks
  common_checks
  grep -qx 'Resets:    4, asked for at a prompt' "$report" || problem "the report does not count four prompts"
  grep -A3 '^Run 3:' "$report" | grep -q 'before it:  by the user (asked, Enter pressed)' || problem "run 3 does not say the user reset the chip"
  finish "every prompt answered, every step passed"
  ;;
missing)
  status=0
  timeout -k 5 60 bash "$script" --yes --tool "$tool" --out "$out" "$work/no-such-port" \
    >"$work/stdout" 2>&1 </dev/null || status=$?
  [ "$status" -eq 1 ] || problem "status $status for a port that does not exist, want 1"
  find_report
  grep -q '^Result: FAIL' "$report" || problem "no failing result line"
  step_is 1 FAIL 'No such file or directory'
  step_is 2 SKIP 'not made: run 1 did not pass'
  grep -q '^Adapter:   port .*: it does not exist' "$report" || problem "the adapter line does not say the port is missing"
  grep -q 'nothing was written\|unknown: run' "$report" || problem "the report does not say what the chip holds"
  grep -q 'probably not reset' "$report" && problem "a port that does not exist is blamed on a missing reset"
  sed -n '/^What the chip did$/,/^The chip now holds$/p' "$report" | grep -q '^  (probe: .*No such file or directory' ||
    problem "the probe section does not say the port is missing"
  finish "a missing port ends in a failing report with status $status"
  ;;
interrupt)
  mkfifo "$work/in" "$work/said"
  # With job control on, the script keeps SIGINT as a terminal's Ctrl-C finds it.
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
    [ $rc -eq 0 ] || break
    printf '%s\n' "$line" >>"$work/stdout"
    case $line in *"Press Enter when done"*)
      prompts=$((prompts + 1))
      [ $prompts -eq 1 ] && kill -INT "$pid" ;;
    esac
  done
  status=0
  wait "$pid" || status=$?
  exec 5>&- 6<&-
  [ "$status" -eq 130 ] || problem "status $status, want 130"
  [ $prompts -eq 1 ] || problem "$prompts reset prompts, want 1"
  grep -q '^Run 1 of' "$work/stdout" && problem "a run was made after Ctrl-C"
  find_report
  grep -q '^Result: STOPPED with Ctrl-C' "$report" || problem "the result does not say Ctrl-C stopped it"
  grep -q 'not made: the user stopped the test at the reset prompt' "$report" ||
    problem "run 1 does not say the user stopped the test at its prompt"
  finish "Ctrl-C at the reset prompt stopped the test at once, with a report and status 130"
  ;;
notool)
  # Installed as a package installs it (no checkout around it), with a PATH that has
  # the tools the script uses but no flash810.
  mkdir "$work/nobin" "$work/bin"
  cp "$script" "$work/bin/board-test.sh"
  for c in mkdir date uname cat sed awk grep wc tr cut dirname basename sha256sum timeout tail head ls rm mkfifo; do
    ln -s "$(command -v "$c")" "$work/nobin/$c"
  done
  bash=$(command -v bash)
  for tool_args in "" "--tool $work/nobin/flash810"; do
    status=0
    # shellcheck disable=SC2086 # the words of tool_args, on purpose
    timeout -k 5 60 env PATH="$work/nobin" "$bash" "$work/bin/board-test.sh" $tool_args --out "$out" "$work/port" \
      >"$work/stdout" 2>&1 </dev/null || status=$?
    what="with ${tool_args:-no --tool and no flash810 on PATH}"
    [ "$status" -eq 2 ] || problem "$what: status $status, want 2"
    [ "$(wc -l <"$work/stdout")" -eq 1 ] || problem "$what: not one line"
    grep -q '^flash810-board-test: no flash810 to test: .*--tool' "$work/stdout" || problem "$what: the line does not say what is missing"
    grep -qi 'eras\|report\|chip' "$work/stdout" && problem "$what: it spoke of the chip or a report"
    [ -z "$(ls -A "$out")" ] || problem "$what: it left files in $out: $(ls "$out")"
  done
  finish "without flash810 the script stops with one line, status 2, and no report"
  ;;
pins)
  # Resets through the adapter's lines, on a port that has none (a pseudo-terminal): each
  # reset fails with the port's own reason, nothing is written, and the report says how
  # the resets were asked for.
  mkfifo "$work/sim.fifo"
  "$sim" --link "$work/ttyLPC" --sessions 0 --idle-timeout 60 >"$work/sim.fifo" 2>"$work/sim.err" &
  pids+=($!)
  exec 3<"$work/sim.fifo"
  read -r _ <&3 || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }
  cat <&3 >/dev/null &
  pids+=($!)
  exec 3<&-
  status=0
  timeout -k 5 100 bash "$script" --reset-pin dtr --isp-pin=rts --tool "$tool" --out "$out" "$work/ttyLPC" \
    >"$work/stdout" 2>&1 </dev/null || status=$?
  [ "$status" -eq 1 ] || problem "status $status, want 1: no step was made"
  find_report
  grep -q "^Resets:    [0-9]*, through the adapter's lines (--reset-pin dtr --isp-pin rts)" "$report" ||
    problem "the report does not say the resets went through the adapter's lines"
  step_is 1 SKIP "not made: the adapter's lines could not reset the chip: .*no modem-control lines"
  grep -q '^Result: INCOMPLETE: step(s) 1, 2, 3, 4 not made; skipped: run 1 (not made: ' "$report" ||
    problem "the result does not name what was not made"
  grep -q '^Run 1 of' "$work/stdout" && problem "a run was made without a reset"
  finish "resets through lines the port lacks: $(grep '^Result:' "$report" | cut -c1-100)..."
  ;;
noreset)
  # One simulated chip for every run, never reset: it stays synchronized at 9600 baud.
  mkfifo "$work/sim.fifo"
  "$sim" --link "$work/ttyLPC" --sessions 0 --idle-timeout 60 >"$work/sim.fifo" 2>"$work/sim.err" &
  pids+=($!)
  exec 3<"$work/sim.fifo"
  read -r _ <&3 || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }
  cat <&3 >/dev/null &
  pids+=($!)
  exec 3<&-
  status=0
  timeout -k 5 150 bash "$script" --yes --tool "$tool" --out "$out" "$work/ttyLPC" \
    >"$work/stdout" 2>&1 </dev/null || status=$?
  [ "$status" -eq 1 ] || problem "status $status, want 1"
  find_report
  # Runs 1 and 2 at 9600 baud pass; run 3 (step 1) and run 5 (step 3) needed a reset.
  step_is 1 FAIL 'run 1 at 9600 baud: PASS .*run 3 at 115200 baud: FAIL .*the chip was probably not reset before this run: .*--reset-cmd'
  step_is 3 FAIL 'run 5 at 115200 baud: FAIL .*the chip was probably not reset before this run'
  [ "$(grep -c 'probably not reset' "$report")" -eq 2 ] || problem "not exactly two runs blamed on a missing reset"
  finish "with --yes and a chip that nothing resets, the verdicts name --reset-cmd"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
