#!/usr/bin/env bash
# Times flash810 and lpc8xx beside the other LPC ISP programmers installed here (lpc21isp,
# lpcprog), each run as a black-box client of lpc810-sim --pace, which answers no faster than a real
# chip and measures every turn the client takes. A 4096-byte program (random bytes behind a
# valid vector table) at 115200 and 9600 baud. First the working day, with no adapter
# latency and with 16 ms USB bursts: the first load onto a fresh chip whose flash holds
# something else ("verify"), the same image again onto a fresh chip that already holds it
# ("same"), the same image again onto a chip left synchronized by the run before it, which
# nobody reset ("synced"; lpc21isp waits for "Synchronized" and gives up there), and an
# image that differs from the flash in sector 2 only ("sector"); each client with its
# verify where it has one. Then flash only (no client verifies), also with 1 ms bursts. The
# runs are interleaved round by round. Prints two tables on stdout (the working day, then
# every run's figures), progress on stderr, and exits 0 when every run succeeded: the
# client exited 0 and the simulated flash holds the image. lpc8xx is named skipped where
# the build has none.
#   ./bench.sh [--rounds N] [--client NAME] [--build DIR]
# --build DIR runs the programs already built in DIR instead of building its own.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh

usage() {
  echo "usage: ./bench.sh [--rounds N] [--client flash810|lpc8xx|lpc21isp|lpcprog] [--build DIR]" >&2
  exit 2
}

rounds=3
only=
build=
while [ $# -gt 0 ]; do
  case $1 in
  --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
  --rounds=*) rounds=${1#*=}; shift ;;
  --client) [ $# -ge 2 ] || usage; only=$2; shift 2 ;;
  --client=*) only=${1#*=}; shift ;;
  --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
  --build=*) build=${1#*=}; shift ;;
  *) usage ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || usage
case $only in '' | flash810 | lpc8xx | lpc21isp | lpcprog) ;; *) usage ;; esac

# A failed install or build ends with one line that names it (scripts/sim.sh takes over
# the exit trap afterwards; the runs report their own failures).
current="install the packages"
trap 'rc=$?; [ $rc -eq 0 ] || echo "== bench.sh: FAILED in \"$current\" (status $rc)" >&2' EXIT
if [ -n "$build" ]; then
  need_packages time
  current="check the build"
  for p in app/flash810 sim/lpc810-sim; do
    [ -x "$build/$p" ] || { echo "$build/$p is not there: build it first" >&2; exit 1; }
  done
else
  need_packages "${bench_packages[@]}"
  current=build
  build=build/bench
  # The build's own progress lines, on stderr with the rest; the configure chatter only
  # when it fails.
  echo "building flash810 and the simulated chip in $build" >&2
  built=$EPOCHREALTIME
  mkdir -p build
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$build.configure.log" ||
    { cat "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j2 >&2
  echo "built in $(awk -v a="$built" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s" >&2
fi

. scripts/sim.sh

# The image: a program's start (stack pointer, odd reset vector, as lpc8xx takes a raw file
# only then), random bytes, and the vector checksum at 0x1C, so that every client writes the
# same bytes. The old flash contents every client must erase (no read protection at 0x2FC;
# lpcprog skips sectors that are already blank), and the image with sector 2 changed.
{ printf '\0\4\0\20\301\0\0\0'; head -c 4088 /dev/urandom; } >"$work/image.bin"
le_word() { printf "\\x%02x\\x%02x\\x%02x\\x%02x" $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
sum=0
for w in $(od -An -v -t u4 -N 28 "$work/image.bin"); do sum=$(((sum + w) % 4294967296)); done
# shellcheck disable=SC2059
printf "$(le_word $(((4294967296 - sum) % 4294967296)))" |
  dd of="$work/image.bin" bs=1 seek=28 conv=notrunc status=none
head -c 4096 /dev/urandom >"$work/old.bin"
printf '\377\377\377\377' | dd of="$work/old.bin" bs=1 seek=764 conv=notrunc status=none
cp "$work/image.bin" "$work/sector.bin"
head -c 16 /dev/urandom | dd of="$work/sector.bin" bs=1 seek=2500 conv=notrunc status=none

clients=()
for c in flash810 lpc8xx lpc21isp lpcprog; do
  [ -z "$only" ] || [ "$only" = "$c" ] || continue
  if [ "$c" = flash810 ]; then
    clients+=("$c")
  elif [ "$c" = lpc8xx ]; then
    if [ -x "$build/lpc8xx/lpc8xx" ]; then
      clients+=("$c")
    else
      echo "lpc8xx: skipped, $build/lpc8xx/lpc8xx is not built" >&2
    fi
  elif command -v "$c" >/dev/null; then
    clients+=("$c")
  else
    echo "$c is not installed: left out" >&2
  fi
done
[ ${#clients[@]} -gt 0 ] || { echo "no client to run" >&2; exit 1; }

# client_argv CLIENT RATE RUN: the client's command line into argv; false when it cannot
# do that run. Each client verifies in every run but "flash": lpc8xx with its default
# verify (the echo of the data and a compare in the chip), and --no-verify in the flash
# group, where nobody else checks anything. lpcprog cannot verify, so it runs only where
# it can do the job (flash, and a load onto flash that holds the image); its -b sets no
# valid rate on the port (the line ends up at 0 baud), so it runs at its default 115200
# only. lpc21isp cannot find a chip left synchronized.
client_argv() {
  local tty=$work/tty image=$work/image.bin
  case $1 in
  flash810)
    argv=("$build/app/flash810" -port "$tty" -baud "$2")
    if [ "$3" != flash ]; then argv+=(-verify); fi
    argv+=("$image")
    ;;
  lpc8xx)
    argv=("$build/lpc8xx/lpc8xx" -p "$tty" -b "$2" load)
    [ "$3" != flash ] || argv+=(--no-verify)
    argv+=("$image")
    ;;
  lpc21isp)
    [ "$3" != synced ] || return 1
    argv=(lpc21isp -bin)
    [ "$3" = flash ] || argv+=(-verify)
    argv+=(-donotstart "$image" "$tty" "$2" 12000)
    ;;
  lpcprog)
    [ "$2" = 115200 ] && [ "$3" != verify ] && [ "$3" != sector ] || return 1
    argv=(lpcprog -d "$tty" -c flash "$image")
    ;;
  esac
}

# flash_ok: the flash holds the image byte for byte (its vector checksum is set already, so
# the clients that set it write the same word).
flash_ok() { cmp -s -n 4096 "$work/image.bin" "$work/flash.bin"; }

# run_once CLIENT RATE RUN LATENCY: one run; appends a record to $work/runs. A synced run
# is the second of two on one chip: the first, untimed, leaves the chip synchronized.
run_once() {
  local client=$1 rate=$2 run=$3 lat=$4 extra=() old slave summary t0 t1 status=0 simok=1 why=
  local warm=0 line
  [ "$lat" = none ] || extra=(--usb-latency "$lat")
  [ "$run" != synced ] || extra+=(--sessions 2)
  case $run in
  same) old=image.bin ;;
  sector) old=sector.bin ;;
  *) old=old.bin ;;
  esac
  rm -f "$work/flash.bin"
  start_sim "$build" --link "$work/tty" --pace "${extra[@]}" \
    --flash-in "$work/$old" --flash-out "$work/flash.bin" --idle-timeout 30
  if [ "$run" = synced ]; then
    timeout -k 5 300 "${argv[@]}" >"$work/client.log" 2>&1 || warm=$?
    # The first session's turns and the chip's reset verdict after it.
    read -r -t 30 -u 3 line || true
    read -r -t 30 -u 3 line || true
  fi
  t0=$EPOCHREALTIME
  # A client that hangs is stopped after five minutes: a failed run, not a hung bench.
  /usr/bin/time -o "$work/time" -f "%U %S %M" timeout -k 5 300 "${argv[@]}" \
    >"$work/client.log" 2>&1 || status=$?
  t1=$EPOCHREALTIME
  read -r -t 30 -u 3 summary || summary=
  wait "$sim_pid" || simok=0
  sim_pid=
  exec 3<&-
  local wall cpu rss turns median sum modelled
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  # A run without figures (a client that said nothing has no turns) reads nothing here.
  read -r cpu rss < <(tail -n 1 "$work/time" | awk '{ printf "%.2f %d\n", $1 + $2, $3 }') || true
  read -r turns median sum modelled < <(sed -nE 's/^([0-9]+) turns?, turnaround median ([0-9.]+) ms, p99 [0-9.]+ ms, sum ([0-9.]+) ms; modelled ([0-9.]+) s.*/\1 \2 \3 \4/p' <<<"$summary") || true
  # The first reason that applies; a run counts only when there is none.
  if [ "$warm" -ne 0 ]; then
    why="the first run, which leaves the chip synchronized, ended with status $warm"
  elif [ "$status" -ne 0 ]; then
    why="client status $status"
  elif [ "$simok" -ne 1 ]; then
    why="the simulated chip failed: $(tail -n 1 "$work/sim.log")"
  elif ! flash_ok; then
    why="client status 0, but the simulated flash does not hold the image"
  elif [ -z "${turns:-}" ]; then
    why="no turn figures from the simulated chip: ${summary:-nothing}"
  fi
  [ -n "${turns:-}" ] || { turns=0 median=0 sum=0 modelled=0; }
  echo "$client $rate $run $lat $wall $modelled $turns $median $sum $cpu $rss $([ -z "$why" ] && echo 1 || echo 0)" >>"$work/runs"
  if [ -z "$why" ]; then
    echo "  $client $rate $run latency $lat: $wall s, $turns turn$([ "$turns" = 1 ] || echo s), turnaround median $median ms" >&2
  else
    echo "  $client $rate $run latency $lat: FAILED ($why); its output:" >&2
    tail -n 5 "$work/client.log" >&2
  fi
}

configs=()
for rate in 115200 9600; do
  for lat in none 16; do
    for run in verify same synced sector; do configs+=("$rate $run $lat"); done
  done
  for lat in none 1 16; do configs+=("$rate flash $lat"); done
done

for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds" >&2
  for cfg in "${configs[@]}"; do
    read -r rate run lat <<<"$cfg"
    for client in "${clients[@]}"; do
      client_argv "$client" "$rate" "$run" || continue
      run_once "$client" "$rate" "$run" "$lat"
    done
  done
done

# One table row per client, rate, run and latency: medians over the rounds that succeeded
# (the largest peak RSS), with the least and the most beside the wall time and the
# turnaround, and the runs that failed.
awk '
function sorted(list, v,   n, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n
}
function median(list,   v, n) {
  n = sorted(list, v)
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# "median unit (min-max)", or the one value when there is only one.
function spread(list, format, unit,   v, n, s) {
  n = sorted(list, v)
  s = sprintf(format " %s", median(list), unit)
  if (n > 1) s = s sprintf(" (" format "-" format ")", v[1], v[n])
  return s
}
{
  key = $1 " " $2 " " $3 " " $4
  if (!(key in n)) { order[++keys] = key; n[key] = 0; failed[key] = 0 }
  n[key]++
  if ($12 == 1) {
    wall[key] = wall[key] " " $5; model[key] = model[key] " " $6; turns[key] = turns[key] " " $7
    med[key] = med[key] " " $8; sum[key] = sum[key] " " $9; cpu[key] = cpu[key] " " $10
    if ($11 + 0 > rss[key] + 0) rss[key] = $11
  } else failed[key]++
}
# The median wall time of a row, or "-" where the client did not or could not run it.
function cell(key) {
  if (!(key in n) || failed[key] == n[key]) return "-"
  return sprintf("%.3f s", median(wall[key]))
}
END {
  # The working day: one row per client, rate and latency.
  print "| client | rate | adapter latency | first load | same image again | same image, chip left synchronized | one sector changed |"
  print "|---|---|---|---|---|---|---|"
  for (k = 1; k <= keys; k++) {
    split(order[k], f, " ")
    if (f[3] != "verify" && f[3] != "same" && f[3] != "synced" && f[3] != "sector") continue
    row = f[1] " " f[2] " " f[4]
    if (row in shown) continue
    shown[row] = 1
    base = f[1] " " f[2] " "
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", f[1], f[2], (f[4] == "none" ? "none" : f[4] " ms"),
      cell(base "verify " f[4]), cell(base "same " f[4]), cell(base "synced " f[4]), cell(base "sector " f[4])
  }
  print ""
  # The fastest client of each group (rate, run, latency), by median wall time.
  for (k = 1; k <= keys; k++) {
    key = order[k]
    if (failed[key] == n[key]) continue
    split(key, f, " ")
    group = f[2] " " f[3] " " f[4]
    w = median(wall[key])
    if (!(group in fastest) || w < fastest[group]) fastest[group] = w
  }
  print "| client | rate | run | adapter latency | wall median (min-max) | wall/fastest | modelled | wall/modelled | turns | turnaround median (min-max) | turnaround sum (min-max) | CPU | peak RSS | failed |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for (k = 1; k <= keys; k++) {
    key = order[k]
    split(key, f, " ")
    lat = f[4] == "none" ? "none" : f[4] " ms"
    if (failed[key] == n[key]) {
      printf "| %s | %s | %s | %s | - | - | - | - | - | - | - | - | - | %d/%d |\n", f[1], f[2], f[3], lat, failed[key], n[key]
      continue
    }
    w = median(wall[key]); m = median(model[key]); best = fastest[f[2] " " f[3] " " f[4]]
    printf "| %s | %s | %s | %s | %s | %.2f | %.3f s | %.2f | %d | %s | %s | %.2f s | %d KB | %d/%d |\n",
      f[1], f[2], f[3], lat, spread(wall[key], "%.3f", "s"), (best > 0 ? w / best : 0), m, (m > 0 ? w / m : 0),
      median(turns[key]), spread(med[key], "%.3f", "ms"), spread(sum[key], "%.1f", "ms"),
      median(cpu[key]), rss[key], failed[key], n[key]
  }
}' "$work/runs"

if awk '$12 != 1 { bad = 1 } END { exit !bad }' "$work/runs"; then
  echo "some runs failed" >&2
  exit 1
fi
