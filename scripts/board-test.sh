#!/usr/bin/env bash
# The board test: flash810 against a real LPC810 (or, with --sim, lpc810-sim), with a
# report to send back. It runs flash810 five times on images it makes itself (fresh and
# still-synchronized chips, at 9600 and at BAUD, a small image and the whole 4 KB flash),
# reads the flash back with lpc8xx, resets the chip to run the image and checks that it
# starts (the boot check), then probes what the chip does where the manuals are silent.
# What decides a verdict is in flash810-board (probe/board.cpp, unit-tested); this script
# asks for resets, runs the programs and writes the report.
# Kept to bash 3.2 (macOS's /bin/bash) and POSIX tools, with timeout(1) from coreutils.
set -u -o pipefail

me=flash810-board-test
# Filled in when the script is installed; in a checkout, the project's version is read
# from its CMakeLists.txt.
version='@PROJECT_VERSION@'

show_version() {
  local v=$version
  case $v in
    @*) v=$(sed -n 's/^project(flash810 VERSION \([0-9][0-9.]*\).*/\1/p' \
      "$(dirname "$0")/../CMakeLists.txt" 2>/dev/null)
      v="${v:-unknown} (from the checkout)" ;;
  esac
  echo "$me $v"
}

usage() {
  cat <<'EOF'
usage: flash810-board-test [OPTIONS] PORT [BAUD]
       flash810-board-test --sim [OPTIONS] [BAUD]
Tests flash810 against an LPC810 on PORT, wired as the README's ISP-mode section shows,
and writes a report to attach to an issue. BAUD (default 115200) is the rate of most
runs; two runs also go at 9600. It writes only images it makes itself (their code only
loops) and the chip ends holding the 4 KB one. It asks for four resets: into ISP mode
before runs 1 and 3 and before the probe, and one to run the image (the boot check);
three when BAUD is 9600; a failed run can change that by one. --sim rehearses all of it
against lpc810-sim, resets included, so no board is needed.
It needs flash810, lpc8xx and flash810-board: from the build it is run from (a checkout's
newest build/*/), beside --tool, from the package, or on PATH.
  --sim              rehearse against lpc810-sim (a reset restarts it keeping its flash)
  --yes              do not ask for resets: something else resets the chip
  --reset-cmd CMD    reset with CMD, given one more argument: isp (into ISP mode) or
                     run (to start the flash); CMD is a program's path, or a command
                     line with arguments of its own; it returns once the chip is reset
  --reset-pin L, --isp-pin L, --invert-pins
                     reset through the adapter's lines (dtr or rts), as lpc8xx does
  --out DIR          put the report and its folder in DIR (default: the current folder)
  --tool PATH        the flash810 to test (its helpers are looked for beside it)
  --version          the version
Exit status: 0 every step passed (the result names any part skipped), 1 a step failed or
was not made, 2 a wrong command line or a program missing, 130 stopped with Ctrl-C.
EOF
}

die_usage() {
  echo "$me: $*" >&2
  usage >&2
  exit 2
}

assume_yes=0 sim=0 out=. tool='' reset_cmd='' pins=() baud=115200 port=''
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --yes) assume_yes=1 ;;
    --sim) sim=1 ;;
    --invert-pins) pins+=("$1") ;;
    --out | --tool | --reset-cmd | --reset-pin | --isp-pin)
      [ $# -ge 2 ] || die_usage "$1 needs a value"
      case $1 in
        --out) out=$2 ;; --tool) tool=$2 ;; --reset-cmd) reset_cmd=$2 ;;
        *) pins+=("$1" "$2") ;;
      esac
      shift ;;
    --out=* | --tool=* | --reset-cmd=* | --reset-pin=* | --isp-pin=*)
      set -- "${1%%=*}" "${1#*=}" "${@:2}"
      continue ;;
    -h | --help) usage; exit 0 ;;
    --version) show_version; exit 0 ;;
    --) shift; positional+=("$@"); break ;;
    -?*) die_usage "unknown option $1" ;;
    *) positional+=("$1") ;;
  esac
  shift
done
if [ $sim = 1 ]; then
  [ ${#positional[@]} -le 1 ] || die_usage "with --sim give only the baud rate, if not 115200"
  [ ${#positional[@]} -eq 0 ] || baud=${positional[0]}
  if [ -n "$reset_cmd" ] || [ ${#pins[@]} -gt 0 ]; then die_usage "--sim does its own resets"; fi
else
  case ${#positional[@]} in
    1) port=${positional[0]} ;;
    2) port=${positional[0]} baud=${positional[1]} ;;
    *) die_usage "give the port, and the baud rate if not 115200" ;;
  esac
fi
case $baud in '' | *[!0-9]* | 0*) die_usage "the baud rate must be a positive decimal number: $baud" ;; esac
slow=9600

guard=
for t in timeout gtimeout; do
  "$t" --version >/dev/null 2>&1 && guard=$t && break
done
[ -n "$guard" ] || die_usage "timeout(1) is needed (GNU coreutils; gtimeout on macOS)"
# bounded SECONDS CMD...: CMD in the foreground (Ctrl-C reaches it), stopped after SECONDS.
bounded() { "$guard" --foreground -k 5 "$@"; }

# ---------------------------------------------------------------- where things are

abs_path() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }

# Paths in the report lose the home folder: the report names no user.
tidy_path() {
  local p=$1
  # shellcheck disable=SC2088 # a literal ~, for the reader
  [ -n "${HOME:-}" ] && [ "$HOME" != / ] && case $p in "$HOME"/*) p="~/${p#"$HOME"/}" ;; esac
  printf '%s\n' "$p"
}

here=$(cd "$(dirname "$0")" && pwd)
# A checkout's newest build, when the script runs from a checkout.
build=
if [ -f "$here/../CMakeLists.txt" ] && [ -z "$tool" ]; then
  # shellcheck disable=SC2012 # build folders have plain names
  b=$(ls -t "$here"/../build/*/app/flash810 "$here"/../build/app/flash810 2>/dev/null | head -n 1)
  [ -n "$b" ] && build=$(cd "${b%/app/flash810}" && pwd)
fi
[ -n "$tool" ] && [ -x "$tool" ] && [ ! -d "$tool" ] && tool_dir=$(cd "$(dirname "$tool")" && pwd) || tool_dir=

# find NAME SUBDIR: beside the tool or in its build, in the checkout's build, installed
# beside this script, on PATH.
find_prog() {
  local c
  for c in ${tool_dir:+"$tool_dir/$1" "$tool_dir/../$2/$1"} ${build:+"$build/$2/$1"} \
    "$here/../libexec/flash810/$1"; do
    [ -x "$c" ] && [ ! -d "$c" ] && { abs_path "$c"; return 0; }
  done
  command -v "$1" 2>/dev/null
}

if [ -n "$tool" ]; then
  tool_found="given with --tool as $(tidy_path "$tool")"
  [ -n "$tool_dir" ] && tool=$tool_dir/$(basename "$tool") || tool=
elif [ -n "$build" ]; then
  tool=$build/app/flash810 tool_found="from the build $(tidy_path "$build")"
elif tool=$(command -v flash810); then
  tool_found="found on PATH as $(tidy_path "$tool")"
else
  tool='' tool_found="not found: no build here and no flash810 on PATH (give it with --tool PATH)"
fi
[ -n "$tool" ] || { echo "$me: no flash810 to test: $tool_found" >&2; exit 2; }
board=$(find_prog flash810-board probe) ||
  { echo "$me: no flash810-board (it comes with flash810's package and build)" >&2; exit 2; }
lpc8xx=$(find_prog lpc8xx lpc8xx) || lpc8xx=
simulator=$(find_prog lpc810-sim sim) || simulator=
[ $sim = 0 ] || [ -n "$simulator" ] || { echo "$me: --sim needs lpc810-sim, which is not here" >&2; exit 2; }

# ---------------------------------------------------------------- the report folder

mkdir -p "$out" || { echo "$me: cannot make the folder $out" >&2; exit 2; }
out=$(cd "$out" && pwd)
base=flash810-board-report-$(date +%Y%m%d-%H%M%S)
n=1
while [ -e "$out/$base.txt" ] || [ -e "$out/$base" ]; do n=$((n + 1)) base=${base%-[0-9]}-$n; done
report=$out/$base.txt dir=$out/$base
mkdir -p "$dir" || { echo "$me: cannot make the folder $dir" >&2; exit 2; }
started=$(date '+%Y-%m-%d %H:%M:%S %z')
[ $sim = 1 ] && port=$dir/sim-tty
# The programs run in the report folder: a relative port must lead there too.
case $port in /* | COM[0-9]* | com[0-9]* | \\*) port_abs=$port ;; *) port_abs=$PWD/$port ;; esac

if ! { "$board" image "$dir/small-a.bin" 256 0x5A5A0001 && "$board" image "$dir/small-b.bin" 256 0xA5A50002 &&
  "$board" image "$dir/full.bin" 4096 0x3C3C0003; }; then
  echo "$me: cannot make the test images" >&2
  exit 2
fi

say() { printf '%s\n' "$@"; }

# ---------------------------------------------------------------- resets

interrupted=0 no_input=0 reader='' sim_pid=''
# At a prompt, Ctrl-C also ends the reader that waits for Enter (see wait_for_enter).
trap 'interrupted=1; [ -z "$reader" ] || kill "$reader" 2>/dev/null' INT

# wait_for_enter: status 0 for Enter, 1 for closed input, 130 for Ctrl-C. bash's read goes
# on after Ctrl-C until Enter comes, but wait returns at once, so the line is read in the
# background (<&0 keeps bash from giving it /dev/null).
wait_for_enter() {
  local rc=0
  read -r _ <&0 &
  reader=$!
  [ $interrupted -eq 1 ] || wait "$reader" || rc=$?
  [ $interrupted -eq 1 ] && { kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null; reader=''; return 130; }
  reader=''
  [ $rc -eq 0 ] || return 1
}

# The rehearsal's chip: a reset stops lpc810-sim (it saves its flash) and starts it again
# with that flash, running it (--boot-flash) for a reset to run.
sim_stop() {
  [ -n "$sim_pid" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=''
}
trap sim_stop EXIT
# sim_start LINK SWITCH...: lpc810-sim on LINK, back once the link is there; its pid in
# started.
sim_start() {
  local link=$1
  shift
  rm -f "$dir/sim.fifo" && mkfifo "$dir/sim.fifo" || return 1
  "$simulator" --link "$link" --pace --sessions 0 "$@" >"$dir/sim.fifo" 2>>"$dir/sim.err" &
  started=$!
  exec 3<"$dir/sim.fifo"
  read -r -t 10 _ <&3 || { exec 3<&-; echo "lpc810-sim did not start: $(tail -n 1 "$dir/sim.err")"; return 1; }
  cat <&3 >>"$dir/sim.out" &
  exec 3<&-
  rm -f "$dir/sim.fifo"
}
sim_reset() {
  local flash=$dir/sim-flash.bin extra=()
  sim_stop
  [ -s "$flash" ] && extra+=(--flash-in "$flash")
  [ "$1" = run ] && extra+=(--boot-flash)
  sim_start "$port" --idle-timeout 300 --flash-out "$flash" ${extra[@]+"${extra[@]}"} && sim_pid=$started
}

# reset isp|run WHO: puts the chip into ISP mode, or resets it to start its flash, before
# WHO; how tells how it went. Status 1 when it could not.
resets=0 how=''
reset() {
  local what rc msg
  resets=$((resets + 1))
  if [ $sim = 1 ]; then
    how="lpc810-sim restarted with the flash it had"
    [ "$1" = run ] && how="$how, and --boot-flash"
    sim_reset "$1" >"$dir/reset.msg" && return 0
    how=$(cat "$dir/reset.msg"); return 1
  fi
  if [ -n "$reset_cmd" ]; then
    # The word goes last whatever CMD is: a program's path (spaces and all) is run as it
    # is, and a command line is parsed by bash with the word as its own last argument.
    if [ -f "$reset_cmd" ] && [ -x "$reset_cmd" ]; then
      bounded 120 "$(abs_path "$reset_cmd")" "$1" >>"$dir/reset-cmd.out" 2>&1
    else
      bounded 120 bash -c "$reset_cmd \"\$1\"" reset-cmd "$1" >>"$dir/reset-cmd.out" 2>&1
    fi
    rc=$?
    how="by the reset command (--reset-cmd, given $1)"
    [ $rc -eq 0 ] || how="the reset command failed (status $rc, given $1)"
    return $((rc != 0))
  fi
  if [ ${#pins[@]} -gt 0 ]; then
    msg=$(bounded 30 "$board" reset "$1" "$port_abs" "${pins[@]}" 2>&1)
    rc=$?
    how="through the adapter's lines (${pins[*]})"
    [ $rc -eq 0 ] || how="the adapter's lines could not reset the chip: ${msg:-status $rc}"
    return $((rc != 0))
  fi
  [ $no_input = 1 ] && { how="no answer to the reset prompt (standard input is closed; use --yes)"; return 1; }
  [ $assume_yes = 1 ] && { how="not asked for (--yes): taken as done by something else"; return 0; }
  if [ "$1" = isp ]; then
    what="into ISP mode: hold PIO0_1 (pin 5) low, reset it (pull pin 1, RESET, low for
a moment, or power-cycle it), then release PIO0_1."
  else
    what="to run its flash: with PIO0_1 (pin 5) NOT held low, reset it (pull pin 1,
RESET, low for a moment, or power-cycle it)."
  fi
  say "" "$2 needs the chip reset $what" "Press Enter when done (Ctrl-C stops the test; the report is still written)."
  wait_for_enter
  case $? in
    0) how="by the user (asked, Enter pressed)" ;;
    1) no_input=1 how="no answer to the reset prompt (standard input is closed; use --yes)"; return 1 ;;
    *) how="the user stopped the test at the reset prompt"; return 1 ;;
  esac
}

# ---------------------------------------------------------------- the runs

# Microseconds since the epoch, from the finest clock there is.
if [ -n "${EPOCHREALTIME:-}" ]; then
  now_us() { printf '%s\n' "${EPOCHREALTIME/[.,]/}"; }
else
  now_us() { echo $(($(date +%s%N) / 1000)); }
fi

# field FILE NAME: the value of "NAME: value" in a flash810-board output.
field() { sed -n "s/^$2: //p" "$1" 2>/dev/null; }
# result FILE: its verdict word (PASS, FAIL), or SKIP when there is none.
result() { local r; r=$(head -n 1 "$1" 2>/dev/null | cut -d' ' -f1); echo "${r:-SKIP}"; }

# One run a line: step, rate, image, and what it needs: a reset, or the previous run's
# chip left synchronized (or else a reset).
plan="1 $slow small-a.bin reset
2 $slow small-b.bin previous"
[ "$baud" = "$slow" ] || plan="$plan
1 $baud small-a.bin reset
2 $baud small-b.bin previous"
plan="$plan
3 $baud full.bin previous-or-reset"
runs=$(echo "$plan" | wc -l | tr -d ' ')
step_name() { case $1 in 1) echo "a fresh chip" ;; 2) echo "the same again, no reset" ;; 3) echo "the whole 4 KB flash" ;; esac; }

say "flash810 board test on ${port}$([ $sim = 1 ] && echo " (lpc810-sim: a rehearsal)"): $runs runs of flash810 at $slow and $baud baud,"
say "a read-back, a boot check and a probe. It writes only images it makes itself, in"
say "$(tidy_path "$dir"): their code only loops. Whatever the flash holds now is erased."
say "flash810: $tool_found; lpc8xx: ${lpc8xx:-not found}."

# run_tool I STEP BAUD IMAGE: one flash810 run, timed and judged into runI.*.
run_tool() {
  local i=$1 b=$3 img=$4 start rc expect=fresh
  [ "$5" = reset ] || expect=resync
  say "" "Run $i of $runs ($(step_name "$2")): flash810 -port $port -baud $b -verify $img"
  start=$(now_us)
  (cd "$dir" && bounded $((60 + $(wc -c <"$dir/$img") * 60 / b)) "$tool" -port "$port_abs" -baud "$b" -verify "$img" >"run$i.log" 2>&1)
  rc=$?
  echo "wall: $(($(now_us) - start))" >"$dir/run$i.time"
  [ $rc -eq 124 ] && echo "(stopped by the script: it outlived its bound)" >>"$dir/run$i.log"
  "$board" run "$rc" "$expect" "$(wc -c <"$dir/$img")" "$dir/run$i.log" >"$dir/run$i.verdict" 2>&1
  say "  exit status $rc; $(head -n 1 "$dir/run$i.verdict")"
  grep -q 'interrupted by SIGINT' "$dir/run$i.log" && interrupted=1
}

i=0 prev=0
# The plan comes on its own descriptor: a reset prompt inside reads the user's input.
while read -r step b img needs <&4; do
  i=$((i + 1))
  echo "$step $b $img" >"$dir/run$i.plan"
  if [ $interrupted = 1 ]; then
    echo "the test was stopped (Ctrl-C)" >"$dir/run$i.skip"
    continue
  fi
  # A run that needs the chip left synchronized takes one that passed before it.
  if [ "$needs" = previous-or-reset ] && [ $prev = 1 ]; then
    needs=previous
  elif [ "$needs" = previous-or-reset ]; then
    needs=reset
  fi
  if [ "$needs" = previous ] && [ $prev = 0 ]; then
    echo "run $((i - 1)) did not pass, so no chip was left synchronized for it" >"$dir/run$i.skip"
    continue
  fi
  if [ "$needs" = reset ]; then
    reset isp "Run $i" || { echo "$how" >"$dir/run$i.skip"; prev=0; continue; }
  else
    how="no reset: the chip stayed synchronized after run $((i - 1))"
  fi
  echo "$how" >"$dir/run$i.reset"
  run_tool "$i" "$step" "$b" "$img" "$needs"
  prev=0
  [ "$(result "$dir/run$i.verdict")" = PASS ] && prev=1
done 4<<<"$plan"
last=$i

# ---------------------------------------------------------------- read-back, boot check, probe

# The flash as the chip shows it after the last run (which left the chip synchronized),
# passed or not.
if [ $interrupted = 1 ]; then
  echo "SKIP the test was stopped (Ctrl-C)" >"$dir/flash.verdict"
elif [ -z "$lpc8xx" ]; then
  echo "SKIP no lpc8xx here to read the flash back with (it comes with flash810's package and build)" >"$dir/flash.verdict"
elif [ ! -e "$dir/run$last.verdict" ]; then
  echo "SKIP the last run was not made, so nothing is read back" >"$dir/flash.verdict"
else
  say "" "Reading the flash back: lpc8xx --port $port --baud $baud read --size 4096 flash-read.bin"
  if bounded 120 "$lpc8xx" --port "$port_abs" --baud "$baud" read --size 4096 "$dir/flash-read.bin" >"$dir/flash-read.log" 2>&1; then
    "$board" flash "$dir/full.bin" "$dir/flash-read.bin" >"$dir/flash.verdict" 2>&1
  else
    echo "FAIL lpc8xx could not read the flash: $(tail -n 1 "$dir/flash-read.log")" >"$dir/flash.verdict"
  fi
  say "  $(head -n 1 "$dir/flash.verdict")"
fi

# The boot check: a reset without PIO0_1 held low, then "?": the image running says nothing.
if [ $interrupted = 1 ]; then
  echo "SKIP the test was stopped (Ctrl-C)" >"$dir/boot.verdict"
elif [ $prev = 0 ]; then
  echo "SKIP the last run did not pass, so the chip holds no test image to start" >"$dir/boot.verdict"
elif ! reset run "The boot check"; then
  echo "SKIP $how" >"$dir/boot.verdict"
else
  echo "$how" >"$dir/boot.reset"
  say "" "The boot check: \"?\" to a chip reset to run its flash"
  bounded 30 "$board" boot "$port_abs" "$baud" >"$dir/boot.verdict" 2>&1 ||
    [ "$(result "$dir/boot.verdict")" = FAIL ] || echo "FAIL the boot check could not ask: $(tail -n 1 "$dir/boot.verdict")" >"$dir/boot.verdict"
  say "  $(head -n 1 "$dir/boot.verdict")"
fi

# The probe asks what the manuals leave open, once freshly reset and once left
# synchronized; lpc810-sim (--pace) gets the same questions. It records; it never fails.
probe_with=$board
[ -n "$lpc8xx" ] && "$lpc8xx" --help 2>&1 | grep -qw probe && probe_with=$lpc8xx
# probe KIND PORT: one probe at 9600 baud into probe-KIND.txt (.err: what went wrong).
probe() {
  [ $interrupted = 1 ] && return
  if [ "$probe_with" = "$board" ]; then
    bounded 120 "$board" probe "$2" "$slow" >"$dir/probe-$1.txt" 2>"$dir/probe-$1.err"
  else
    bounded 120 "$lpc8xx" --port "$2" --baud "$slow" probe >"$dir/probe-$1.txt" 2>"$dir/probe-$1.err"
  fi
}
probe_why=
if [ $interrupted = 1 ]; then
  probe_why="the test was stopped (Ctrl-C)"
elif ! reset isp "The probe"; then
  probe_why=$how
else
  echo "$how" >"$dir/probe.reset"
  say "" "The probe: what the chip does where the manuals are silent, at $slow baud. It writes no flash."
  probe fresh "$port_abs"
  probe synchronized "$port_abs"
  if [ -z "$simulator" ]; then
    echo "lpc810-sim is not here (it is built on Linux only)" >"$dir/sim-probe.why"
  elif [ $interrupted = 1 ]; then
    echo "the test was stopped" >"$dir/sim-probe.why"
  elif sim_start "$dir/probe-tty" --idle-timeout 60 >"$dir/sim-probe.why"; then
    rm -f "$dir/sim-probe.why"
    probe sim-fresh "$dir/probe-tty"
    probe sim-synchronized "$dir/probe-tty"
    kill -TERM "$started" 2>/dev/null
    wait "$started" 2>/dev/null
  fi
fi
sim_stop

# ---------------------------------------------------------------- verdicts

# Worst of the results given: FAIL, then SKIP, then PASS.
worst() { case " $* " in *" FAIL "*) echo FAIL ;; *" SKIP "*) echo SKIP ;; *) echo PASS ;; esac; }
reset_hint="the chip was probably not reset before this run: --yes is for a board that something else resets; otherwise give --reset-cmd CMD, --reset-pin, or leave out --yes and reset it at the prompt"
skipped=() results=() texts=()
for step in 1 2 3; do
  seen='' rs=''
  for ((i = 1; i <= last; i++)); do
    read -r s b img <"$dir/run$i.plan"
    [ "$s" = "$step" ] || continue
    if [ -e "$dir/run$i.skip" ]; then
      r=SKIP t="not made: $(cat "$dir/run$i.skip")"
      skipped+=("run $i ($t)")
    else
      r=$(result "$dir/run$i.verdict") t=$(head -n 1 "$dir/run$i.verdict" | cut -d' ' -f2-)
      [ "$r" = FAIL ] && t="$t (flash810's last line: $(tail -n 1 "$dir/run$i.log" | cut -c21-))"
      [ "$r" = FAIL ] && [ "$(field "$dir/run$i.verdict" handshake)" = none ] &&
        [ "$(field "$dir/run$i.verdict" turns)" -gt 0 ] && grep -q -- '--yes' "$dir/run$i.reset" &&
        t="$t; $reset_hint"
    fi
    rs="$rs $r" seen="${seen:+$seen; }run $i at $b baud: $r $t"
  done
  if [ "$step" = 3 ]; then
    r=$(result "$dir/flash.verdict")
    [ "$r" = SKIP ] && skipped+=("the flash read-back ($(cut -d' ' -f2- "$dir/flash.verdict"))") && r=''
    rs="$rs $r" seen="$seen; read back: $(head -n 1 "$dir/flash.verdict")"
  fi
  # shellcheck disable=SC2086 # the words of rs, on purpose
  results[step]=$(worst $rs) texts[step]=$seen
done
results[4]=$(result "$dir/boot.verdict") texts[4]=$(head -n 1 "$dir/boot.verdict" | cut -d' ' -f2-)
[ "${results[4]}" = SKIP ] && skipped+=("the boot check (${texts[4]})")
[ -n "$probe_why" ] && skipped+=("the probe ($probe_why)")
[ -z "$probe_why" ] && [ -e "$dir/sim-probe.why" ] && skipped+=("lpc810-sim's answers to the probe ($(cat "$dir/sim-probe.why"))")

failed='' unmade=''
for step in 1 2 3 4; do
  [ "${results[step]}" = FAIL ] && failed="${failed:+$failed, }$step"
  [ "${results[step]}" = SKIP ] && unmade="${unmade:+$unmade, }$step"
done
skip_text=$(printf '%s; ' ${skipped[@]+"${skipped[@]}"})
skip_text=${skip_text%; }
if [ $interrupted = 1 ]; then
  result_line="STOPPED with Ctrl-C before the end${failed:+; step(s) $failed failed}${skip_text:+; skipped: $skip_text}"
elif [ -n "$failed" ]; then
  result_line="FAIL: step(s) $failed failed${skip_text:+; skipped: $skip_text}"
elif [ -n "$unmade" ]; then
  result_line="INCOMPLETE: step(s) $unmade not made; skipped: $skip_text"
elif [ -n "$skip_text" ]; then
  result_line="PASS of what ran; skipped: $skip_text"
else
  result_line="PASS: every step passed, the flash read back as written and the chip started the image"
fi

holds="nothing was written: the chip holds what it held before the test"
for ((i = last; i >= 1; i--)); do
  [ -e "$dir/run$i.verdict" ] || continue
  read -r s b img <"$dir/run$i.plan"
  if [ "$(result "$dir/run$i.verdict")" = PASS ]; then
    holds="$img, written by run $i$([ "${results[4]}" = PASS ] && echo ", and it starts at reset"). Its code only loops:
flash your own firmware to use the board again."
  else
    holds="unknown: run $i did not pass. To leave a harmless image in it, reset it into ISP
mode and run: flash810 -port $port -baud $slow -verify $(tidy_path "$dir")/full.bin"
  fi
  break
done

# ---------------------------------------------------------------- the report

sha256_of() { { sha256sum "$1" 2>/dev/null || shasum -a 256 "$1"; } | cut -d' ' -f1; }

os_name() {
  local s
  s=$(uname -srm)
  if [ -r /etc/os-release ]; then
    # shellcheck disable=SC1091
    s="$s; $(. /etc/os-release && printf '%s' "${PRETTY_NAME:-${NAME:-?}}")"
  elif command -v sw_vers >/dev/null; then
    s="$s; $(sw_vers -productName) $(sw_vers -productVersion)"
  fi
  echo "$s"
}

# Where flash810 came from: the package that installed it, or the build it sits in.
tool_version() {
  local pkg cache
  if command -v dpkg >/dev/null && pkg=$(dpkg -S "$tool" 2>/dev/null); then
    echo "$(dpkg-query -W -f='${Version}' "${pkg%%:*}") (the Debian package ${pkg%%:*})"
    return
  fi
  cache=$(dirname "$tool")/../CMakeCache.txt
  if [ -r "$cache" ]; then
    echo "$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$cache") (the project version in the CMakeCache.txt of its build)"
    return
  fi
  echo "unknown (not from a Debian package, not in a CMake build folder)"
}

# The adapter as the system names it (Linux's sysfs; elsewhere the port only).
adapter_info() {
  local dev sys d l
  [ $sim = 1 ] && { echo "none: lpc810-sim on a pseudo-terminal (a rehearsal)"; return; }
  [ -e "$port_abs" ] || { echo "port $port: it does not exist"; return; }
  dev=$(cd "$(dirname "$port_abs")" && pwd -P)/$(basename "$port_abs")
  [ -L "$port_abs" ] && dev=$(readlink -f "$port_abs" 2>/dev/null || echo "$dev")
  echo "port $port ($dev)"
  for l in /dev/serial/by-id/*; do [ -L "$l" ] && [ "$(readlink -f "$l")" = "$dev" ] && echo "by id: $l"; done
  case $dev in /dev/pts/*) echo "a pseudo-terminal: no serial hardware behind it"; return ;; esac
  sys=/sys/class/tty/$(basename "$dev")/device
  [ -e "$sys" ] || return 0
  [ -e "$sys/driver" ] && echo "driver: $(basename "$(readlink -f "$sys/driver")")"
  d=$(readlink -f "$sys")
  while [ "$d" != / ] && [ ! -r "$d/idVendor" ]; do d=$(dirname "$d"); done
  [ -r "$d/idVendor" ] && echo "USB $(cat "$d/idVendor"):$(cat "$d/idProduct"), $(cat "$d/manufacturer" 2>/dev/null) $(cat "$d/product" 2>/dev/null)"
  [ -r "$sys/latency_timer" ] && echo "latency timer: $(cat "$sys/latency_timer") ms"
  return 0
}

# probe_table CHIP SIM: each question, the chip's answer and lpc810-sim's, "[differs]"
# where the answers (not their timing) are not the same.
probe_table() {
  awk -F'\t' -v simfile="$2" '
    function timed(what, t) { return what (t != "" ? " (" t ")" : "") }
    BEGIN { while ((getline l < simfile) > 0) { split(l, f, "\t"); sq[++ns] = f[1]; sw[f[1]] = f[2]; st[f[1]] = f[3] } }
    {
      asked[$1] = 1
      print "  " $1
      print "    chip:       " timed($2, $3)
      if (!($1 in sw)) { print "    lpc810-sim: (not asked: it took the other path)"; next }
      print "    lpc810-sim: " timed(sw[$1], st[$1]) (sw[$1] == $2 ? "" : "  [differs]")
    }
    END {
      for (i = 1; i <= ns; i++) if (!(sq[i] in asked)) {
        print "  " sq[i]; print "    chip:       (not asked: it took the other path)"; print "    lpc810-sim: " timed(sw[sq[i]], st[sq[i]])
      }
    }' "$1"
}

write_report() {
  local i k s b img wall t sent heard
  echo "flash810 board test report"
  echo "==========================="
  echo ""
  echo "Made by flash810-board-test, started $started. Please attach this file to a new issue in"
  echo "the flash810 project's issue tracker; the folder $base/ beside it keeps the"
  echo "transcripts, the images and the flash read back as files."
  echo ""
  echo "Result: $result_line"
  echo ""
  echo "Verdicts"
  echo "--------"
  for step in 1 2 3 4; do echo "Step $step: ${results[step]}  ${texts[step]}"; done
  echo ""
  echo "What the steps check: 1 a freshly reset chip takes a small image (256 bytes) and"
  echo "verifies it, at $slow and at $baud baud; 2 the same again without a reset (the chip still"
  echo "synchronized); 3 the whole 4 KB flash, then read back with lpc8xx and compared byte for"
  echo "byte; 4 a reset without PIO0_1 held low starts the image (\"?\" gets no answer): the"
  echo "only proof of flash 0-63 on a chip that shows its boot ROM there. Runs are judged by"
  echo "flash810's exit status and its dialogue (every block erased, copied and read back,"
  echo "each answered 0), never by the wording of its messages."
  echo ""
  echo "Setup"
  echo "-----"
  echo "Port:      $port"
  echo "Rates:     $slow and $baud baud"
  echo "flash810:  $(tidy_path "$tool") ($tool_found); version $(tool_version)"
  echo "           sha256 $(sha256_of "$tool")"
  echo "lpc8xx:    ${lpc8xx:-not found}"
  echo "Helper:    $(tidy_path "$board")"
  echo "OS:        $(os_name); bash $BASH_VERSION"
  adapter_info | sed '1s/^/Adapter:   /; 2,$s/^/           /'
  if [ $sim = 1 ]; then echo "Resets:    $resets, each a restart of lpc810-sim keeping its flash (--sim)"
  elif [ -n "$reset_cmd" ]; then echo "Resets:    $resets, by the reset command (--reset-cmd)"
  elif [ ${#pins[@]} -gt 0 ]; then echo "Resets:    $resets, through the adapter's lines (${pins[*]}); runs 1 and 3 meeting a fresh chip and the boot check show whether they worked"
  elif [ $assume_yes = 1 ]; then echo "Resets:    not asked for (--yes)"
  else echo "Resets:    $resets, asked for at a prompt"; fi
  echo ""
  echo "Images"
  echo "------"
  echo "Made by this script, which writes no others:"
  for img in small-a.bin small-b.bin full.bin; do
    printf '%-12s %4s bytes  sha256 %s\n' "$img" "$(wc -c <"$dir/$img" | tr -d ' ')" "$(sha256_of "$dir/$img")"
  done
  echo "Each: a vector table with a valid checksum, every handler at 0x20 where \"b .\" loops;"
  echo "from 0xC0 on, a pattern that differs with the address and the image; no code read"
  echo "protection (0xFFFFFFFF at 0x2FC)."
  echo ""
  echo "Runs"
  echo "----"
  for ((i = 1; i <= last; i++)); do
    read -r s b img <"$dir/run$i.plan"
    echo "Run $i: step $s ($(step_name "$s")), $b baud, $img"
    if [ -e "$dir/run$i.skip" ]; then echo "  not made: $(cat "$dir/run$i.skip")"; echo ""; continue; fi
    echo "  command:    flash810 -port $port -baud $b -verify $img"
    echo "  before it:  $(cat "$dir/run$i.reset")"
    echo "  verdict:    $(head -n 1 "$dir/run$i.verdict")"
    echo "  dialogue:   handshake $(field "$dir/run$i.verdict" handshake), $(field "$dir/run$i.verdict" erased) sector(s) erased, $(field "$dir/run$i.verdict" copied) block(s) copied, $(field "$dir/run$i.verdict" read) read back"
    echo "  last line:  $(tail -n 1 "$dir/run$i.log" | cut -c21-)"
    echo ""
  done
  [ -e "$dir/boot.reset" ] && echo "Boot check: after a reset $(cat "$dir/boot.reset"); the chip's answer: $(field "$dir/boot.verdict" answer)" && echo ""
  echo "Timing"
  echo "------"
  echo "Wall time from just before flash810 starts to its exit; turns: the lines sent; wire:"
  echo "the bytes sent and heard (lines, and W's and R's data) at 10 bits a byte."
  printf '%-4s %-5s %7s %10s %6s %8s %7s %7s %9s\n' run step baud "wall ms" turns ms/turn sent heard "wire ms"
  for ((i = 1; i <= last; i++)); do
    [ -e "$dir/run$i.verdict" ] || continue
    read -r s b img <"$dir/run$i.plan"
    wall=$(field "$dir/run$i.time" wall) t=$(field "$dir/run$i.verdict" turns)
    sent=$(field "$dir/run$i.verdict" sent) heard=$(field "$dir/run$i.verdict" heard)
    awk -v r="$i" -v s="$s" -v b="$b" -v us="$wall" -v t="${t:-0}" -v sent="${sent:-0}" -v heard="${heard:-0}" 'BEGIN {
      per = "-"; if (t > 0) per = sprintf("%.2f", us / 1e3 / t)
      printf "%-4s %-5s %7s %10.1f %6d %8s %7d %7d %9.1f\n", r, s, b, us / 1e3, t, per, sent, heard, (sent + heard) * 10000 / b }'
  done
  echo ""
  echo "What the chip did"
  echo "-----------------"
  if [ -n "$probe_why" ]; then
    echo "Not probed: $probe_why."
  else
    echo "$(tidy_path "$probe_with") probe asked the chip, at $slow baud, what the manuals leave open,"
    echo "once freshly reset ($(cat "$dir/probe.reset")) and once left synchronized by that"
    echo "probe. Under each answer, lpc810-sim's to the same bytes; [differs] marks an answer"
    echo "(timing aside) where the simulator must change."
    for k in fresh synchronized; do
      echo ""
      [ $k = fresh ] && echo "The chip freshly reset (first probe, after the reset):"
      [ $k = synchronized ] && echo "The chip left synchronized (second probe, no reset after the first):"
      [ -s "$dir/probe-$k.err" ] && sed 's/^/  (probe: /; s/$/)/' "$dir/probe-$k.err"
      [ -s "$dir/probe-$k.txt" ] || { echo "  no answers recorded"; continue; }
      if [ -s "$dir/probe-sim-$k.txt" ]; then
        probe_table "$dir/probe-$k.txt" "$dir/probe-sim-$k.txt"
      else
        probe_table "$dir/probe-$k.txt" /dev/null | grep -v '^    lpc810-sim: '
      fi
    done
  fi
  echo ""
  echo "The chip now holds"
  echo "------------------"
  echo "$holds"
  echo ""
  echo "Transcripts"
  echo "-----------"
  echo "Each run's log exactly as flash810 wrote it, between the marker lines."
  for ((i = 1; i <= last; i++)); do
    [ -e "$dir/run$i.log" ] || continue
    printf '\n----- begin run%s.log -----\n' "$i"
    cat "$dir/run$i.log"
    printf -- '----- end run%s.log -----\n' "$i"
  done
}

write_report >"$report"

say ""
for step in 1 2 3 4; do say "Step $step: ${results[step]}"; done
differs=$(grep -c '\[differs\]$' "$report")
[ -n "$probe_why" ] || say "What the chip did: recorded in the report; lpc810-sim differs in $differs answer(s)."
say "Result: $result_line" "" "The chip now holds: $holds" "" "Report: $(tidy_path "$report")" \
  "Please attach it to a new issue in the flash810 project's issue tracker."
[ $interrupted = 1 ] && exit 130
[ -z "$failed$unmade" ] || exit 1
exit 0
