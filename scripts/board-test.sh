#!/usr/bin/env bash
# The board test: flash810 against a real LPC810, with a report to send back.
#   scripts/board-test.sh [--yes] [--out DIR] [--tool PATH] [--reset-cmd CMD] PORT [BAUD]
# It writes only images it makes itself (each one only loops), runs flash810 five times
# (fresh and still-synchronized chips, at 9600 and at BAUD, a small image and the whole
# 4 KB flash, always with -verify), then probes what the chip does where the manuals are
# silent (isp-probe, after one more reset), and writes flash810-board-report-<time>.txt
# with a verdict for every step, the timing, what the chip did beside what lpc810-sim does,
# the system and every transcript. Exit status 0 only when every step passed (the probe
# only records); 2 for a wrong command line or no flash810 to test, 130 when stopped
# with Ctrl-C.
# Kept to bash 3.2 (macOS's /bin/bash) and POSIX tools: no associative arrays.
set -u -o pipefail

usage() {
  cat <<'EOF'
usage: board-test.sh [--yes] [--out DIR] [--tool PATH] [--reset-cmd CMD] PORT [BAUD]
Tests flash810 against an LPC810 on PORT, wired as the README's ISP-mode section shows,
and writes a report to attach to an issue. BAUD (default 115200) is the rate of most
runs; two runs also go at 9600. It writes only images it makes itself: their code only
loops, and the chip ends holding the 4 KB one.
  --yes            do not ask for resets: the adapter's lines reset the chip
  --out DIR        put the report and its folder in DIR (default: the current folder)
  --tool PATH      the flash810 to test (default: flash810 on PATH)
  --reset-cmd CMD  run CMD (with bash) instead of asking whenever the chip must be reset
                   into ISP mode; it must return once the chip is in ISP mode
EOF
}

die_usage() {
  echo "board-test.sh: $*" >&2
  usage >&2
  exit 2
}

assume_yes=0 out=. tool='' reset_cmd='' port='' baud=115200
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --yes) assume_yes=1 ;;
    --out) [ $# -ge 2 ] || die_usage "--out needs a folder"; out=$2; shift ;;
    --out=*) out=${1#--out=} ;;
    --tool) [ $# -ge 2 ] || die_usage "--tool needs a path"; tool=$2; shift ;;
    --tool=*) tool=${1#--tool=} ;;
    --reset-cmd) [ $# -ge 2 ] || die_usage "--reset-cmd needs a command"; reset_cmd=$2; shift ;;
    --reset-cmd=*) reset_cmd=${1#--reset-cmd=} ;;
    -h | --help) usage; exit 0 ;;
    --) shift; positional+=("$@"); break ;;
    -?*) die_usage "unknown option $1" ;;
    *) positional+=("$1") ;;
  esac
  shift
done
case ${#positional[@]} in
  1) port=${positional[0]} ;;
  2) port=${positional[0]} baud=${positional[1]} ;;
  *) die_usage "give the port, and the baud rate if not 115200" ;;
esac
case $baud in
  '' | *[!0-9]* | 0*) die_usage "the baud rate must be a positive decimal number: $baud" ;;
esac
slow=9600

# ---------------------------------------------------------------- helpers

# Paths in the report lose the home folder: the report names no user.
tidy_path() {
  local p=$1
  if [ -n "${HOME:-}" ] && [ "$HOME" != / ]; then
    # shellcheck disable=SC2088 # a literal ~, for the reader
    case $p in "$HOME"/*) p="~/${p#"$HOME"/}" ;; esac
  fi
  printf '%s\n' "$p"
}

abs_path() {
  local p=$1
  case $p in /*) ;; *) p=$PWD/$p ;; esac
  printf '%s\n' "$p"
}

# The file behind a link, without GNU readlink -f (macOS has it only lately).
resolve_path() {
  local p=$1 link n=0
  p=$(abs_path "$p")
  while [ -L "$p" ] && [ $n -lt 40 ]; do
    link=$(readlink "$p") || break
    case $link in /*) p=$link ;; *) p=$(dirname "$p")/$link ;; esac
    n=$((n + 1))
  done
  if [ -d "$(dirname "$p")" ]; then
    p=$(cd "$(dirname "$p")" && pwd -P)/$(basename "$p")
  fi
  printf '%s\n' "$p"
}

sha256_of() {
  if command -v sha256sum >/dev/null; then
    sha256sum "$1" | cut -d' ' -f1
  elif command -v shasum >/dev/null; then
    shasum -a 256 "$1" | cut -d' ' -f1
  else
    echo "(no sha256sum or shasum here)"
  fi
}

# Microseconds since the epoch, from the finest clock there is; clock_note names it.
if [ -n "${EPOCHREALTIME:-}" ]; then
  clock_note="microseconds, from bash's EPOCHREALTIME"
  now_us() { printf '%s\n' "${EPOCHREALTIME/[.,]/}"; }
elif date +%s%N | grep -q '^[0-9]*$'; then
  clock_note="microseconds, from date +%s%N"
  now_us() { echo $(($(date +%s%N) / 1000)); }
else
  clock_note="whole seconds only, from date +%s (this shell has no finer clock)"
  now_us() { echo $(($(date +%s) * 1000000)); }
fi

# bounded SECONDS CMD...: runs CMD in the foreground (Ctrl-C reaches it), stopped after
# SECONDS. Status 124 when it had to be stopped.
guard=
if timeout --foreground 1 true 2>/dev/null; then
  guard="timeout --foreground -k 5"
elif gtimeout --foreground 1 true 2>/dev/null; then
  guard="gtimeout --foreground -k 5"
fi
bounded() {
  local limit=$1
  shift
  if [ -n "$guard" ]; then
    $guard "$limit" "$@"
    return
  fi
  # No timeout program (macOS without coreutils): a watchdog of our own.
  local pid wd rc
  "$@" &
  pid=$!
  (
    sleep "$limit" &
    sp=$!
    trap 'kill $sp 2>/dev/null; exit 0' TERM
    wait $sp
    kill -TERM "$pid" 2>/dev/null && exit 124
  ) &
  wd=$!
  wait "$pid"
  rc=$?
  kill -TERM "$wd" 2>/dev/null
  wait "$wd" 2>/dev/null
  [ $? -eq 124 ] && rc=124
  return $rc
}

interrupted=0 no_input=0 reader=''
# At a prompt, Ctrl-C also ends the reader that waits for Enter (see wait_for_enter).
trap 'interrupted=1; [ -z "$reader" ] || kill "$reader" 2>/dev/null' INT

# ---------------------------------------------------------------- images

# make_image FILE SIZE SEED: a Cortex-M0+ vector table that passes the boot ROM's check,
# with every handler at 0x20, where the halfwords 0xE7FE (b .) loop for ever: the code
# sits in the first block, so even a write cut short after it leaves nothing to run
# but the loop. Slot 8 is reserved on the M0+, so no exception ever fetches it. The
# rest is a fixed pattern that differs from address to address and from image to image,
# so a block in the wrong place fails the verify. The word at 0x2FC stays 0xFFFFFFFF:
# no code read protection, ever.
make_image() {
  local file=$1 size=$2 seed=$3
  local words=$((size / 4)) i sum=0 w s=
  local loop=$((0x20 | 1))
  local v=()
  v[0]=$((0x10000400))
  v[1]=$loop v[2]=$loop v[3]=$loop v[4]=0 v[5]=0 v[6]=0
  for i in 0 1 2 3 4 5 6; do sum=$(((sum + v[i]) & 0xFFFFFFFF)); done
  v[7]=$(((0x100000000 - sum) & 0xFFFFFFFF))
  v[8]=$((0xE7FEE7FE))
  for ((i = 9; i < 48 && i < words; i++)); do
    case $i in 9 | 10 | 12 | 13) v[i]=0 ;; *) v[i]=$loop ;; esac
  done
  for ((i = 48; i < words; i++)); do
    v[i]=$(((i * 4 * 0x9E3779B1 + seed) & 0xFFFFFFFF))
  done
  [ "$words" -gt $((0x2FC / 4)) ] && v[0x2FC / 4]=$((0xFFFFFFFF))
  for ((i = 0; i < words; i++)); do
    w=${v[i]}
    printf -v s '%s\\x%02x\\x%02x\\x%02x\\x%02x' "$s" $((w & 255)) $(((w >> 8) & 255)) \
      $(((w >> 16) & 255)) $(((w >> 24) & 255))
  done
  printf '%b' "$s" >"$file"
}

image_layout="initial stack pointer 0x10000400 (the top of the 1 KB RAM); the reset,
NMI, HardFault, SVCall, PendSV and SysTick vectors and all 32 interrupt vectors hold
0x00000021, the Thumb address of 0x20, where the halfwords 0xE7FE (b ., a branch to
itself) loop for ever (0x20 is a vector slot the Cortex-M0+ reserves, so the code lies
in the first 64-byte block); reserved vectors 0; the word at 0x1C makes words 0-7 sum
to 0 (valid user code for the boot ROM); from 0xC0 on, the word at address a is
(a * 0x9E3779B1 + seed) mod 2^32, different in each image; the word at 0x2FC is
0xFFFFFFFF (no code read protection)."

# ---------------------------------------------------------------- the system

os_name() {
  local s
  s=$(uname -srm 2>/dev/null || echo "unknown (uname failed)")
  if [ -r /etc/os-release ]; then
    # shellcheck disable=SC1091
    s="$s; $(. /etc/os-release && printf '%s' "${PRETTY_NAME:-${NAME:-?} ${VERSION:-}}")"
  elif command -v sw_vers >/dev/null; then
    s="$s; $(sw_vers -productName) $(sw_vers -productVersion)"
  fi
  printf '%s\n' "$s"
}

# Where the tool came from and which version it is: flash810 prints no version, so take
# the package that installed it, the build it sits in, or the simulator beside it.
tool_version() {
  local real=$1 dir pkg v cache src commit sim
  dir=$(dirname "$real")
  if command -v dpkg >/dev/null && pkg=$(dpkg -S "$real" 2>/dev/null); then
    pkg=${pkg%%:*}
    v=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null)
    echo "$v (the version of the Debian package $pkg, which installed it)"
    return 0
  fi
  for cache in "$dir/../CMakeCache.txt" "$dir/CMakeCache.txt"; do
    [ -r "$cache" ] || continue
    v=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$cache")
    [ -n "$v" ] || continue
    src=$(sed -n 's/^flash810_SOURCE_DIR:STATIC=//p' "$cache")
    commit=
    if [ -n "$src" ] && command -v git >/dev/null; then
      commit=$(git -C "$src" describe --always --dirty --abbrev=12 2>/dev/null)
    fi
    echo "$v (the project version in the CMakeCache.txt of the build it comes from${commit:+; source commit $commit})"
    return 0
  done
  for sim in "$dir/lpc810-sim" "$dir/../sim/lpc810-sim"; do
    if [ -x "$sim" ] && v=$("$sim" --version 2>/dev/null); then
      echo "${v#lpc810-sim } (from lpc810-sim --version of the simulator installed beside it)"
      return 0
    fi
  done
  echo "unknown (not from a Debian package, not in a CMake build folder, no lpc810-sim beside it)"
  return 1
}

sysfs_attr() {
  local v
  [ -r "$1/$2" ] && v=$(cat "$1/$2" 2>/dev/null) && [ -n "$v" ] && printf '%s\n' "$v"
}

# The adapter as the system names it; status 1 when the port cannot be found.
adapter_info() {
  local dev name sys d driver l ids
  if [ "$(uname -s)" != Linux ]; then
    if [ -e "$port" ]; then
      echo "port $port (on $(uname -s) the script names the port only)"
      return 0
    fi
    case $port in
      COM[0-9]* | com[0-9]* | [\\]*) echo "port $port (on $(uname -s) the script names the port only)"; return 0 ;;
    esac
    echo "port $port: it does not exist"
    return 1
  fi
  if [ ! -e "$port" ]; then
    echo "port $port: it does not exist"
    return 1
  fi
  dev=$(resolve_path "$port")
  name=$(basename "$dev")
  if [ "$dev" != "$(abs_path "$port")" ]; then echo "port $port, a link to $dev"; else echo "port $dev"; fi
  for l in /dev/serial/by-id/*; do
    [ -L "$l" ] && [ "$(resolve_path "$l")" = "$dev" ] && echo "by id: $l"
  done
  case $dev in
    /dev/pts/*)
      echo "a pseudo-terminal: no serial hardware behind it (a simulated chip or a network bridge)"
      return 0
      ;;
  esac
  sys=/sys/class/tty/$name
  if [ ! -e "$sys/device" ]; then
    echo "sysfs has no device for $name"
    return 0
  fi
  [ -e "$sys/device/driver" ] && driver=$(basename "$(resolve_path "$sys/device/driver")") &&
    echo "driver: $driver"
  d=$(resolve_path "$sys/device")
  while [ "$d" != / ] && [ "$d" != /sys ] && [ ! -r "$d/idVendor" ]; do d=$(dirname "$d"); done
  if [ -r "$d/idVendor" ]; then
    ids="USB $(sysfs_attr "$d" idVendor):$(sysfs_attr "$d" idProduct)"
    echo "$ids, device release $(sysfs_attr "$d" bcdDevice || echo ?)"
    echo "manufacturer: $(sysfs_attr "$d" manufacturer || echo '(none given)')"
    echo "product: $(sysfs_attr "$d" product || echo '(none given)')"
    echo "USB $(sysfs_attr "$d" version || echo ?), $(sysfs_attr "$d" speed || echo ?) Mbit/s"
  else
    echo "not a USB device"
  fi
  if l=$(sysfs_attr "$sys/device" latency_timer); then echo "latency timer: $l ms"; fi
  return 0
}

# ---------------------------------------------------------------- the runs

# One entry per run, by index: the step it serves, its rate and image, and what it needs
# before it: a reset, or the previous run's synchronized chip (or else a reset).
R_STEP=() R_BAUD=() R_IMAGE=() R_NEEDS=()
add_run() {
  R_STEP+=("$1") R_BAUD+=("$2") R_IMAGE+=("$3") R_NEEDS+=("$4")
}
add_run 1 "$slow" small-a.bin reset
add_run 2 "$slow" small-b.bin previous
if [ "$baud" != "$slow" ]; then
  add_run 1 "$baud" small-a.bin reset
  add_run 2 "$baud" small-b.bin previous
fi
add_run 3 "$baud" full.bin previous-or-reset
runs=${#R_STEP[@]}

# What each run did (filled as it goes).
R_MADE=() R_WHY=() R_RESET=() R_STATUS=() R_WALL=() R_LOG=() R_LAST=() R_STATS=() R_OK=()
R_ASSUMED=()  # 1 where a reset was due and --yes took it for done

step_name() {
  case $1 in
    1) echo "step 1, fresh chip" ;;
    2) echo "step 2, same again without a reset" ;;
    3) echo "step 3, the whole 4 KB flash" ;;
  esac
}

say() { printf '%s\n' "$*"; }

# reset_chip I [WHO]: gets the chip freshly into ISP mode before run I (or for WHO, which
# needs it then); R_RESET[I] tells how.
reset_chip() {
  local i=$1 rc
  if [ -n "$reset_cmd" ]; then
    say "Resetting the chip into ISP mode with the reset command."
    bounded 120 bash -c "$reset_cmd"
    rc=$?
    if [ $rc -ne 0 ]; then
      R_RESET[i]="the reset command failed (status $rc)"
      return 1
    fi
    R_RESET[i]="reset by the reset command (--reset-cmd)"
    return 0
  fi
  if [ $no_input -eq 1 ]; then
    R_RESET[i]="no answer to the reset prompt (standard input is closed; use --yes)"
    return 1
  fi
  if [ $assume_yes -eq 1 ]; then
    R_RESET[i]="a reset was due; with --yes the script assumed it happened by itself"
    R_ASSUMED[i]=1
    return 0
  fi
  say ""
  say "${2:-Run $((i + 1))} needs a freshly reset chip. Put the chip into ISP mode: hold PIO0_1"
  say "(pin 5) low, reset it (pull pin 1, RESET, low for a moment, or power-cycle it), then"
  say "release PIO0_1. Press Enter when done (Ctrl-C stops the test; the report is still written)."
  wait_for_enter
  case $? in
    0) R_RESET[i]="reset by the user (asked, Enter pressed)" ;;
    1)
      no_input=1
      R_RESET[i]="no answer to the reset prompt (standard input is closed; use --yes)"
      return 1 ;;
    *)
      R_RESET[i]="the user stopped the test at the reset prompt"
      return 1 ;;
  esac
  return 0
}

# wait_for_enter: status 0 for Enter, 1 for closed input, 130 for Ctrl-C. bash's read
# goes on reading after Ctrl-C until Enter comes, but wait returns at once, so the line
# is read in the background (from our own input: <&0 keeps bash from giving it
# /dev/null). A Ctrl-C that comes before the wait begins ends the reader (the trap).
wait_for_enter() {
  local rc=0
  read -r _ <&0 &
  reader=$!
  [ $interrupted -eq 1 ] || wait "$reader" || rc=$?
  if [ $interrupted -eq 1 ]; then
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    reader=''
    return 130
  fi
  reader=''
  [ $rc -eq 0 ] || return 1
  return 0
}

# Counts in a run's log: command turns (send: lines), bytes on the wire (lines, plus the
# data blocks of W and R), blocks copied, erased and read, and which handshake and view
# of flash 0-63 it shows.
log_stats() {
  LC_ALL=C awk '
    { body = $0 }
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] / { body = substr($0, 21) }
    body ~ /^send: / {
      turns++
      s = substr(body, 7)
      if (s == "?") { sent += 1; next }
      sub(/<CR><LF>$/, "", s)
      sent += length(s) + 2
      n = split(s, a, " ")
      if (a[1] == "W" && n == 3) sent += a[3]
      if (a[1] == "R" && n == 3) { recvd += a[3]; reads++ }
      if (a[1] == "C") copies++
      if (a[1] == "E") erases++
      next
    }
    body ~ /^recv: / {
      r = substr(body, 7)
      i = index(r, "<LF>[")
      if (i) r = substr(r, 1, i + 3)
      gsub(/<CR>|<LF>|<[0-9A-F][0-9A-F]>/, "x", r)
      recvd += length(r)
      if (body ~ /^recv: Synchronized<CR><LF>\[Synchronized\]$/) fresh = 1
      next
    }
    index(body, "the chip is still synchronized from an earlier run") == 1 { resync = 1 }
    index(body, "verify: flash 0x00-0x3F cannot be read back in ISP mode") == 1 { bootrom = 1 }
    END { printf "%d %d %d %d %d %d %d %d %d\n", turns, sent, recvd, copies, erases, reads, fresh, resync, bootrom }
  ' "$1"
}

# run_tool I DIR: one flash810 run, timed, its log kept.
run_tool() {
  local i=$1 dir=$2 img=${R_IMAGE[$1]} b=${R_BAUD[$1]} log start end rc size limit
  log=run$((i + 1))-step${R_STEP[$1]}-$b.log
  size=$(wc -c <"$dir/$img" | tr -d ' ')
  # Far above the tool's own bounds: 3 s a wait, and the wire time of everything.
  limit=$((60 + size * 60 / b))
  say ""
  say "Run $((i + 1)) of $runs ($(step_name "${R_STEP[$1]}")): flash810 -port $port -baud $b -verify $img"
  start=$(now_us)
  (cd "$dir" && bounded "$limit" "$tool_abs" -port "$port_arg" -baud "$b" -verify "$img" >"$log" 2>&1)
  rc=$?
  end=$(now_us)
  R_MADE[i]=1 R_STATUS[i]=$rc R_WALL[i]=$((end - start)) R_LOG[i]=$log
  R_LAST[i]=$(tail -n 1 "$dir/$log" | sed 's/^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9:]* //')
  [ $rc -eq 124 ] && R_LAST[i]="(stopped by the script after $limit s) ${R_LAST[i]}"
  R_STATS[i]=$(log_stats "$dir/$log")
  R_OK[i]=0
  [ $rc -eq 0 ] && [ "${R_LAST[i]}" = "done!" ] && R_OK[i]=1
  say "  exit status $rc, last line: ${R_LAST[i]}"
  case ${R_LAST[i]} in *"interrupted by SIGINT"*) interrupted=1 ;; esac
}

stat_of() { # stat_of I FIELD: one of the log_stats numbers
  local a
  read -r -a a <<<"${R_STATS[$1]}"
  case $2 in
    turns) echo "${a[0]}" ;; sent) echo "${a[1]}" ;; recvd) echo "${a[2]}" ;;
    copies) echo "${a[3]}" ;; erases) echo "${a[4]}" ;; reads) echo "${a[5]}" ;;
    fresh) echo "${a[6]}" ;; resync) echo "${a[7]}" ;; bootrom) echo "${a[8]}" ;;
  esac
}

handshake_of() {
  if [ "$(stat_of "$1" resync)" = 1 ]; then
    echo "still synchronized (no answer to \"?\"; \"J\" twice got 1, then 0 and the part id; handshake skipped)"
  elif [ "$(stat_of "$1" fresh)" = 1 ]; then
    echo "fresh (the chip answered \"?\" with Synchronized)"
  else
    echo "none completed"
  fi
}

view_of() { # normal, bootrom or unknown
  if [ "$(stat_of "$1" bootrom)" = 1 ]; then
    echo bootrom
  elif [ "${R_OK[$1]}" = 1 ] && [ "$(stat_of "$1" reads)" -gt 0 ]; then
    echo normal
  else
    echo unknown
  fi
}

# What a run did, in one line.
run_seen() {
  local i=$1 s
  if [ "${R_MADE[$i]:-0}" != 1 ]; then
    echo "run $((i + 1)) at ${R_BAUD[$i]} baud not made: ${R_WHY[$i]}"
    return
  fi
  s="run $((i + 1)) at ${R_BAUD[$i]} baud: exit ${R_STATUS[$i]}, \"${R_LAST[$i]}\""
  s="$s, handshake $(handshake_of "$i" | cut -d' ' -f1-2 | sed 's/ (.*//')"
  s="$s, $(stat_of "$i" copies) blocks written, $(stat_of "$i" reads) read back"
  echo "$s, $(awk -v us="${R_WALL[$i]}" 'BEGIN { printf "%.2f s", us / 1e6 }')"
}

# ---------------------------------------------------------------- what the chip did

# After the runs, isp-probe asks the chip what the manuals leave open: once freshly reset,
# once left synchronized by that first probe. lpc810-sim answers the same bytes, so the
# report shows where the simulator must change. This step records; it never fails.
P_WHY='' P_RESET='' P_SIM_WHY='' probe_tool='' sim_tool=''

# find_helper NAME FOLDER: NAME beside the tool, in the build's FOLDER for it, or on PATH.
find_helper() {
  local d c
  if [ -n "$tool_abs" ]; then
    d=$(dirname "$(resolve_path "$tool_abs")")
    for c in "$d/$1" "$d/../$2/$1"; do
      if [ -x "$c" ] && [ ! -d "$c" ]; then
        resolve_path "$c"
        return 0
      fi
    done
  fi
  command -v "$1" 2>/dev/null
}

# probe_once FILE PORT: one probe, its answers in FILE, what went wrong in FILE.err.
probe_once() {
  local rc
  bounded 120 "$probe_tool" "$2" "$slow" >"$1" 2>"$1.err"
  rc=$?
  [ $rc -eq 124 ] && echo "stopped by the script after 120 s" >>"$1.err"
  [ $rc -eq 0 ] || echo "isp-probe ended with status $rc" >>"$1.err"
}

probe_chip() {
  probe_tool=$(find_helper isp-probe probe)
  if [ -z "$probe_tool" ]; then
    P_WHY="no isp-probe here: it is built with flash810 (cmake --build BUILD) and looked for beside the tool, in BUILD/probe/ and on PATH"
    return
  fi
  if [ $interrupted -eq 1 ]; then
    P_WHY="the test was stopped (Ctrl-C)"
    return
  fi
  if ! reset_chip "$runs" "The last step, the probe,"; then
    P_WHY=${R_RESET[runs]}
    return
  fi
  P_RESET=${R_RESET[runs]}
  say ""
  say "The probe: what the chip does with the bytes the manuals say nothing of, at $slow baud;"
  say "once freshly reset, once left synchronized. It changes nothing in the flash."
  probe_once "$dir/probe-fresh.txt" "$port_arg"
  [ $interrupted -eq 1 ] || probe_once "$dir/probe-synchronized.txt" "$port_arg"
  [ $interrupted -eq 1 ] || probe_sim
}

# lpc810-sim (--pace, at the same rate) probed the same way: a fresh chip, then again.
probe_sim() {
  local link=$dir/sim-tty n=0 pid
  sim_tool=$(find_helper lpc810-sim sim)
  if [ -z "$sim_tool" ]; then
    P_SIM_WHY="lpc810-sim is not here (it is built on Linux only)"
    return
  fi
  "$sim_tool" --link "$link" --pace --sessions 2 --idle-timeout 30 \
    >"$dir/sim-probe.out" 2>"$dir/sim-probe.err" &
  pid=$!
  while [ ! -s "$dir/sim-probe.out" ] && kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  if [ -s "$dir/sim-probe.out" ]; then
    probe_once "$dir/sim-fresh.txt" "$link"
    [ $interrupted -eq 1 ] || probe_once "$dir/sim-synchronized.txt" "$link"
  else
    P_SIM_WHY="lpc810-sim did not start: $(head -n 1 "$dir/sim-probe.err")"
  fi
  # It ends by itself after the two probes; never wait for it long.
  n=0
  while kill -0 "$pid" 2>/dev/null && [ $n -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# probe_table CHIP SIM: each question, what the chip answered and what lpc810-sim did;
# "[differs]" where the answers (not their timing) are not the same.
probe_table() {
  awk -F'\t' -v simfile="$2" '
    function timed(what, t) { return what (t != "" ? " (" t ")" : "") }
    BEGIN {
      while ((getline l < simfile) > 0) {
        split(l, f, "\t"); sq[++ns] = f[1]; sw[f[1]] = f[2]; st[f[1]] = f[3]
      }
    }
    {
      asked[$1] = 1
      print "  " $1
      print "    chip:       " timed($2, $3)
      if (!($1 in sw)) { print "    lpc810-sim: (not asked: it took the other path)"; next }
      print "    lpc810-sim: " timed(sw[$1], st[$1]) (sw[$1] == $2 ? "" : "  [differs]")
    }
    END {
      for (i = 1; i <= ns; i++) {
        if (sq[i] in asked) continue
        print "  " sq[i]
        print "    chip:       (not asked: it took the other path)"
        print "    lpc810-sim: " timed(sw[sq[i]], st[sq[i]])
      }
    }' "$1"
}

# probe_diffs CHIP SIM: how many answers differ.
probe_diffs() {
  probe_table "$1" "$2" | grep -c '\[differs\]$'
}

write_probe_section() {
  local kind chip sim n
  echo "What the chip did"
  echo "-----------------"
  if [ -n "$P_WHY" ]; then
    echo "Not probed: $P_WHY."
    return
  fi
  {
    echo "isp-probe ($(tidy_path "$probe_tool")) sent the chip, at $slow baud, the bytes whose answers"
    echo "the manuals leave open: \"?\", an empty line while the chip waits for \"Synchronized\","
    echo "\"Synchronized\" and the clock line one byte at a time (each byte awaited 0.5 s, as some"
    echo "clients do: byte echo or line echo), \"?J\" and \"J\", J one byte at a time (the part id),"
    echo "K (the boot code version) and an empty line in command mode; once on a freshly reset"
    echo "chip, once on the chip that probe left synchronized. Before the first: $P_RESET."
    if [ -n "$P_SIM_WHY" ]; then
      echo "lpc810-sim was not asked: $P_SIM_WHY."
    else
      echo "Under each answer, what lpc810-sim ($(tidy_path "$sim_tool") --pace) answered to the same"
      echo "bytes; [differs] marks an answer (timing aside) where the simulator must change."
    fi
  } | tr '\n' ' ' | fold -s -w 88 | sed 's/ *$//'
  echo ""
  for kind in fresh synchronized; do
    chip=$dir/probe-$kind.txt sim=$dir/sim-$kind.txt
    echo ""
    # Headed by when it ran: whether the chip was fresh then, its first answer tells.
    if [ "$kind" = fresh ]; then
      echo "The chip freshly reset (first probe, after the reset):"
    else
      echo "The chip left synchronized (second probe, no reset after the first):"
    fi
    [ -s "$chip.err" ] && sed 's/^/  (probe: /; s/$/)/' "$chip.err"
    if [ ! -s "$chip" ]; then
      echo "  no answers recorded"
      continue
    fi
    [ -s "$sim" ] || sim=/dev/null
    probe_table "$chip" "$sim"
    if [ "$sim" != /dev/null ]; then
      n=$(probe_diffs "$chip" "$sim")
      echo "  lpc810-sim differs in $n answer(s) here."
    fi
  done
  echo ""
  echo "The probes' answers as isp-probe printed them: $base/probe-fresh.txt, probe-synchronized.txt"
  [ -n "$P_SIM_WHY" ] || echo "and lpc810-sim's: sim-fresh.txt, sim-synchronized.txt."
}

probe_summary() {
  local n=0 k
  if [ -n "$P_WHY" ]; then
    say "What the chip did: not probed ($P_WHY)."
    return
  fi
  if [ -n "$P_SIM_WHY" ]; then
    say "What the chip did: recorded in the report (lpc810-sim not asked)."
    return
  fi
  for k in fresh synchronized; do
    [ -s "$dir/probe-$k.txt" ] && [ -s "$dir/sim-$k.txt" ] &&
      n=$((n + $(probe_diffs "$dir/probe-$k.txt" "$dir/sim-$k.txt")))
  done
  say "What the chip did: recorded in the report; lpc810-sim differs in $n answer(s)."
}

# ---------------------------------------------------------------- start

if [ -n "$tool" ]; then
  tool_found="given with --tool as $(tidy_path "$tool")"
elif tool=$(command -v flash810); then
  tool_found="found on PATH as $(tidy_path "$tool")"
else
  tool=
  tool_found="not found: flash810 is not on PATH (give it with --tool PATH)"
fi
tool_abs=
if [ -n "$tool" ] && [ -x "$tool" ] && [ ! -d "$tool" ]; then
  tool_abs=$(abs_path "$tool")
elif [ -n "$tool" ]; then
  tool_found="$tool_found, which is not an executable file"
fi
# Nothing to test: stop before the chip is mentioned and before a report asks to be sent.
if [ -z "$tool_abs" ]; then
  echo "board-test.sh: no flash810 to test: $tool_found" >&2
  exit 2
fi
# The runs start in the report folder; a relative port path must still lead to the port.
port_arg=$port
case $port in /*) ;; *) [ -e "$port" ] && port_arg=$(abs_path "$port") ;; esac

mkdir -p "$out" || { echo "board-test.sh: cannot make the folder $out" >&2; exit 2; }
out=$(cd "$out" && pwd)
stamp=$(date +%Y%m%d-%H%M%S)
base=flash810-board-report-$stamp
n=1
while [ -e "$out/$base.txt" ] || [ -e "$out/$base" ]; do
  n=$((n + 1))
  base=flash810-board-report-$stamp-$n
done
report=$out/$base.txt
dir=$out/$base
mkdir -p "$dir" || { echo "board-test.sh: cannot make the folder $dir" >&2; exit 2; }
started=$(date '+%Y-%m-%d %H:%M:%S %z')

make_image "$dir/small-a.bin" 256 $((0x5A5A0001))
make_image "$dir/small-b.bin" 256 $((0xA5A50002))
make_image "$dir/full.bin" 4096 $((0x3C3C0003))

if [ "$baud" = "$slow" ]; then
  say "flash810 board test on $port: $runs runs of flash810, all at $slow baud."
else
  say "flash810 board test on $port: $runs runs of flash810, at $slow baud and at $baud baud."
fi
say "It writes only images it makes itself, in $(tidy_path "$dir"):"
say "small-a.bin and small-b.bin (256 bytes) and full.bin (4096 bytes, the whole flash)."
say "Their code only loops (b .): the chip drives no pin. Whatever the chip's flash holds now"
say "is erased. The chip ends holding full.bin. Tool: $tool_found."
case $port in
  /*) [ -e "$port" ] || say "Note: $port does not exist (yet)." ;;
esac

adapter=
adapter_ok=0
for ((i = 0; i < runs; i++)); do
  if [ $interrupted -eq 1 ]; then
    R_WHY[i]="the test was stopped (Ctrl-C)"
    continue
  fi
  prev_ok=0
  [ $i -gt 0 ] && [ "${R_OK[i - 1]:-0}" = 1 ] && prev_ok=1
  case ${R_NEEDS[i]} in
    reset)
      reset_chip "$i" || { R_WHY[i]=${R_RESET[i]}; continue; } ;;
    previous)
      if [ $prev_ok -ne 1 ]; then
        R_WHY[i]="run $i did not end in done!, so no chip was left synchronized for it"
        continue
      fi
      R_RESET[i]="no reset: the chip stayed synchronized after run $i" ;;
    previous-or-reset)
      if [ $prev_ok -eq 1 ]; then
        R_RESET[i]="no reset: the chip stayed synchronized after run $i"
      else
        reset_chip "$i" || { R_WHY[i]=${R_RESET[i]}; continue; }
      fi ;;
  esac
  # The port exists once the chip is in ISP mode (an adapter may appear with the board).
  if [ -z "$adapter" ]; then
    adapter=$(adapter_info) && adapter_ok=1
  fi
  run_tool "$i" "$dir"
done
[ -n "$adapter" ] || { adapter=$(adapter_info) && adapter_ok=1; }
probe_chip

# ---------------------------------------------------------------- verdicts

V_RESULT=() V_SEEN=()
verdict() { V_RESULT[$1]=$2 V_SEEN[$1]=$3; }

# Steps 1-3: every run of the step made and as expected.
for step in 1 2 3; do
  result=PASS seen=
  for ((i = 0; i < runs; i++)); do
    [ "${R_STEP[i]}" = "$step" ] || continue
    s=$(run_seen "$i")
    if [ "${R_MADE[i]:-0}" != 1 ]; then
      [ $result = PASS ] && result=SKIP
    elif [ "${R_OK[i]}" != 1 ]; then
      result=FAIL
      # Failed on the handshake, after --yes took the reset for done: a chip that nothing
      # resets is still synchronized at the last run's rate.
      if [ "${R_ASSUMED[i]:-0}" = 1 ] && [ "$(stat_of "$i" turns)" -gt 0 ] &&
        [ "$(handshake_of "$i")" = "none completed" ]; then
        s="$s; the chip was probably not reset before this run: --yes is for an adapter whose lines reset it; otherwise give --reset-cmd CMD, or leave out --yes and reset it at the prompt"
      fi
    elif [ "$step" = 1 ] && [ "$(stat_of "$i" fresh)" != 1 ]; then
      result=FAIL s="$s; the chip was still synchronized, so it was not freshly reset"
    elif [ "$step" = 2 ] && [ "$(stat_of "$i" resync)" != 1 ]; then
      result=FAIL s="$s; the chip answered \"?\" with Synchronized: it was reset between the runs (adapter lines wired to RESET?) or did not stay synchronized when the port closed"
    elif [ "$step" = 3 ] && { [ "$(stat_of "$i" copies)" != 64 ] || [ "$(stat_of "$i" reads)" != 64 ]; }; then
      result=FAIL s="$s; expected 64 blocks written and 64 read back"
    fi
    seen="${seen:+$seen; }$s"
  done
  verdict "$step" $result "$seen"
done

# Step 4: flash 0-63 as every verifying run saw it.
normal='' bootrom=''
for ((i = 0; i < runs; i++)); do
  [ "${R_MADE[i]:-0}" = 1 ] || continue
  case $(view_of "$i") in
    normal) normal="${normal:+$normal, }$((i + 1))" ;;
    bootrom) bootrom="${bootrom:+$bootrom, }$((i + 1))" ;;
  esac
done
if [ -n "$normal" ] && [ -n "$bootrom" ]; then
  verdict 4 FAIL "the runs disagree: flash 0-63 read back as programmed in runs $normal, showed the boot ROM in runs $bootrom"
elif [ -n "$bootrom" ]; then
  verdict 4 PASS "boot ROM: flash 0-63 shows the boot ROM's vector table in ISP mode (runs $bootrom logged \"verify: flash 0x00-0x3F cannot be read back in ISP mode\")"
elif [ -n "$normal" ]; then
  verdict 4 PASS "normal: flash 0-63 read back as programmed (runs $normal verified their first block)"
else
  verdict 4 SKIP "no run got as far as verifying flash 0-63"
fi

# Step 5: a transcript of every run made, kept and embedded below.
made=0 seen='' result=PASS
for ((i = 0; i < runs; i++)); do
  [ "${R_MADE[i]:-0}" = 1 ] || continue
  made=$((made + 1))
  lines=$(wc -l <"$dir/${R_LOG[i]}" | tr -d ' ')
  [ "$lines" -gt 0 ] || result=FAIL
  seen="${seen:+$seen, }${R_LOG[i]} ($lines lines)"
done
if [ $made -eq 0 ]; then
  verdict 5 SKIP "no run was made"
else
  verdict 5 $result "in $base/ and below: $seen"
fi

# Step 6: a wall time and a turn count for every run made, and every run made.
made=0 seen='' result=PASS
for ((i = 0; i < runs; i++)); do
  if [ "${R_MADE[i]:-0}" != 1 ]; then
    result=SKIP
    continue
  fi
  made=$((made + 1))
  t=$(stat_of "$i" turns)
  if [ "$t" -eq 0 ]; then
    result=FAIL
    seen="${seen:+$seen; }run $((i + 1)) sent nothing, so it has no turn time"
    continue
  fi
  seen="${seen:+$seen; }run $((i + 1)): $(awk -v us="${R_WALL[i]}" -v t="$t" 'BEGIN { printf "%.3f s / %d turns = %.2f ms", us / 1e6, t, us / 1e3 / t }')"
done
[ $made -eq 0 ] && seen="no run was made"
verdict 6 $result "$seen"

# Step 7: the adapter, the OS and the tool's version, all named.
os=$(os_name)
version="unknown (no flash810 to look at)"
version_ok=0
tool_sha=
if [ -n "$tool_abs" ]; then
  tool_real=$(resolve_path "$tool_abs")
  version=$(tool_version "$tool_real") && version_ok=1
  tool_sha=$(sha256_of "$tool_real")
fi
missing=
[ $adapter_ok = 1 ] || missing="${missing:+$missing, }the adapter"
[ $version_ok = 1 ] || missing="${missing:+$missing, }the tool's version"
adapter_line=$(printf '%s' "$adapter" | tr '\n' ';' | sed 's/;/; /g')
if [ -z "$missing" ]; then
  verdict 7 PASS "adapter: $adapter_line; OS: $os; flash810 $version"
else
  verdict 7 FAIL "could not name $missing; adapter: $adapter_line; OS: $os; flash810 $version"
fi

failed='' skipped=''
for step in 1 2 3 4 5 6 7; do
  case ${V_RESULT[step]} in
    FAIL) failed="${failed:+$failed, }$step" ;;
    SKIP) skipped="${skipped:+$skipped, }$step" ;;
  esac
done
if [ -z "$failed$skipped" ] && [ $interrupted -eq 0 ]; then
  result_line="PASS: every step passed"
else
  result_line="FAIL:${failed:+ failed step(s) $failed}${skipped:+${failed:+;} skipped step(s) $skipped}"
  [ $interrupted -eq 1 ] && result_line="$result_line; stopped with Ctrl-C"
fi

# What the chip holds now: the image of the last run that wrote anything.
holds="nothing was written: the chip holds what it held before the test"
holds_ok=1
for ((i = runs - 1; i >= 0; i--)); do
  [ "${R_MADE[i]:-0}" = 1 ] || continue
  if [ "${R_OK[i]}" = 1 ]; then
    img=${R_IMAGE[i]}
    holds="$img ($(wc -c <"$dir/$img" | tr -d ' ') bytes, sha256 $(sha256_of "$dir/$img")),
written and verified by run $((i + 1)). Its code only loops: reset the chip without holding
PIO0_1 low and it sits in that loop. Flash your own firmware to use the board again."
    [ "$img" = full.bin ] || holds="$holds
That run wrote sector 0 only; sectors 1-3 hold what they held before."
    break
  fi
  if [ "$(stat_of "$i" erases)" -gt 0 ]; then
    holds_ok=0
    holds="unknown: run $((i + 1)) stopped after it had begun erasing and writing ${R_IMAGE[i]}.
To leave a harmless image in it, put the chip into ISP mode and run:
  flash810 -port $port -baud $slow -verify $(tidy_path "$dir")/full.bin"
    break
  fi
done

# ---------------------------------------------------------------- the report

fmt_ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1e3 }'; }

write_report() {
  local i step t sent recvd
  echo "flash810 board test report"
  echo "==========================="
  echo ""
  echo "Made by scripts/board-test.sh, started $started."
  echo "Please attach this file to a new issue in the flash810 project's issue tracker: it"
  echo "holds every transcript too. The folder $base/ beside it keeps the"
  echo "transcripts and the images as files."
  echo ""
  echo "Result: $result_line"
  echo ""
  echo "Verdicts"
  echo "--------"
  for step in 1 2 3 4 5 6 7; do
    echo "Step $step: ${V_RESULT[step]}  ${V_SEEN[step]}"
  done
  echo ""
  echo "What the steps check: 1 a freshly reset chip takes a small image and verifies it, at"
  echo "$slow baud and at $baud baud; 2 the same again without a reset (the chip still"
  echo "synchronized, so the tool must notice and skip the handshake); 3 the whole 4 KB flash"
  echo "with -verify; 4 what flash 0-63 shows in ISP mode, from the tool's -verify log;"
  echo "5 the transcript of every run; 6 the time of every run; 7 the adapter, OS and version."
  echo ""
  echo "Setup"
  echo "-----"
  echo "Port:     $port (as given)"
  echo "Rates:    $slow baud and $baud baud"
  echo "Tool:     flash810 $tool_found"
  echo "Version:  $version"
  [ -n "$tool_sha" ] && echo "Binary:   sha256 $tool_sha"
  echo "OS:       $os"
  echo "Shell:    bash $BASH_VERSION"
  printf '%s\n' "$adapter" | sed '1s/^/Adapter:  /; 2,$s/^/          /'
  if [ -n "$reset_cmd" ]; then
    echo "Resets:   by a command (--reset-cmd)"
  elif [ $assume_yes = 1 ]; then
    echo "Resets:   not asked for (--yes): the board resets itself, or nothing does"
  else
    echo "Resets:   asked for at a prompt (each run says how it went)"
  fi
  echo "Guard:    the script stops a run that outlives its bound (${guard:-with a watchdog, as no timeout program is here}); the tool's own bounds end it long before"
  echo ""
  echo "Images (made by this script; written only these)"
  echo "------"
  for img in small-a.bin small-b.bin full.bin; do
    printf '%-12s %4s bytes  sha256 %s\n' "$img" "$(wc -c <"$dir/$img" | tr -d ' ')" "$(sha256_of "$dir/$img")"
  done
  echo "Each: $image_layout" | fold -s -w 88
  echo ""
  echo "Runs"
  echo "----"
  for ((i = 0; i < runs; i++)); do
    echo "Run $((i + 1)): $(step_name "${R_STEP[i]}"), ${R_BAUD[i]} baud, ${R_IMAGE[i]}"
    if [ "${R_MADE[i]:-0}" != 1 ]; then
      echo "  not made: ${R_WHY[i]}"
      echo ""
      continue
    fi
    echo "  command:    flash810 -port $port -baud ${R_BAUD[i]} -verify ${R_IMAGE[i]}"
    echo "  before it:  ${R_RESET[i]}"
    echo "  exit:       ${R_STATUS[i]}; last line: ${R_LAST[i]}"
    echo "  handshake:  $(handshake_of "$i")"
    echo "  flash:      $(stat_of "$i" erases) sector(s) erased, $(stat_of "$i" copies) block(s) copied, $(stat_of "$i" reads) block(s) read back"
    case $(view_of "$i") in
      normal) echo "  flash 0-63: read back as programmed" ;;
      bootrom) echo "  flash 0-63: shows the boot ROM (the tool left it unverified)" ;;
      *) echo "  flash 0-63: not seen (the run did not verify it)" ;;
    esac
    echo "  wall time:  $(fmt_ms "${R_WALL[i]}") ms for $(stat_of "$i" turns) turns"
    echo "  transcript: $base/${R_LOG[i]} ($(wc -l <"$dir/${R_LOG[i]}" | tr -d ' ') lines), also below"
    echo ""
  done
  echo "Timing"
  echo "------"
  echo "Wall time: from just before flash810 starts to its exit, measured by the script"
  echo "($clock_note)."
  echo "Turns: the number of send: lines in the run's log (every command line, the"
  echo "handshake's lines and the \"?\" byte; W's and R's data blocks belong to their"
  echo "command's turn). ms/turn = wall time / turns."
  echo "Wire: an estimate from the log, of the bytes sent and received (every line with its"
  echo "line end, plus the 64-byte data blocks of W and R) at 10 bits a byte and the run's rate."
  echo "Rest/turn = (wall - wire) / turns: the adapter's latency, the chip's own work (about"
  echo "100 ms a sector erase, 1 ms a block), and the tool's start, port opening and end;"
  echo "on a chip still synchronized, also the tool's wait for an answer to \"?\" that never comes."
  echo ""
  printf '%-4s %-5s %7s %10s %6s %8s %7s %7s %9s %10s\n' run step baud "wall ms" turns ms/turn sent recvd "wire ms" rest/turn
  # A run done in less than its wire time shows that the link does not pace its bytes:
  # then no run's rest is a figure (it would come out negative, or mean nothing).
  local fast=''
  for ((i = 0; i < runs; i++)); do
    [ "${R_MADE[i]:-0}" = 1 ] || continue
    awk -v b="${R_BAUD[i]}" -v us="${R_WALL[i]}" -v n=$(($(stat_of "$i" sent) + $(stat_of "$i" recvd))) \
      'BEGIN { exit !(us / 1e3 < n * 10 * 1000 / b) }' && fast="${fast:+$fast, }$((i + 1))"
  done
  for ((i = 0; i < runs; i++)); do
    [ "${R_MADE[i]:-0}" = 1 ] || continue
    t=$(stat_of "$i" turns) sent=$(stat_of "$i" sent) recvd=$(stat_of "$i" recvd)
    awk -v r=$((i + 1)) -v s="${R_STEP[i]}" -v b="${R_BAUD[i]}" -v us="${R_WALL[i]}" -v t="$t" \
      -v sent="$sent" -v recvd="$recvd" -v unpaced="${fast:+1}" 'BEGIN {
        wall = us / 1e3; wire = (sent + recvd) * 10 * 1000 / b
        if (t > 0) { per = sprintf("%.2f", wall / t); rest = sprintf("%.2f", (wall - wire) / t) }
        else { per = "-"; rest = "-" }
        if (unpaced) rest = "unpaced"
        printf "%-4s %-5s %7s %10.1f %6d %8s %7d %7d %9.1f %10s\n", r, s, b, wall, t, per, sent, recvd, wire, rest
      }'
  done
  if [ -n "$fast" ]; then
    echo "unpaced: run(s) $fast took less time than their bytes need on the wire at their rate,"
    echo "so the link does not pace its bytes (a simulated chip without --pace, or a bridge that"
    echo "ignores the rate): the wire time is no lower bound here, and rest/turn no figure."
  fi
  echo ""
  write_probe_section
  echo ""
  echo "The chip now holds"
  echo "------------------"
  echo "$holds"
  echo ""
  echo "Transcripts"
  echo "-----------"
  echo "Each run's log exactly as flash810 wrote it, between the marker lines."
  for ((i = 0; i < runs; i++)); do
    [ "${R_MADE[i]:-0}" = 1 ] || continue
    echo ""
    echo "----- begin ${R_LOG[i]} -----"
    cat "$dir/${R_LOG[i]}"
    echo "----- end ${R_LOG[i]} -----"
  done
}

write_report >"$report"

say ""
for step in 1 2 3 4 5 6 7; do
  say "Step $step: ${V_RESULT[step]}"
done
say "Result: $result_line"
probe_summary
say ""
say "The chip now holds: $holds"
say ""
say "Report: $(tidy_path "$report")"
say "Please attach it to a new issue in the flash810 project's issue tracker."
if [ $interrupted -eq 1 ]; then exit 130; fi
[ -z "$failed$skipped" ] && [ $holds_ok = 1 ] || exit 1
exit 0
