#!/usr/bin/env bash
# Builds flash810 and the simulated LPC810, then flashes and verifies the sample
# image into the simulated chip over a pseudo-terminal, at real wire speed.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${build_packages[@]}"

build=build/demo
# The build's own progress lines; the configure chatter only when it fails.
echo "== building flash810 and the simulated chip in $build"
mkdir -p build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$build.configure.log" ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j2
echo "== flashing the sample image into the simulated chip"

. scripts/sim.sh
image=$build/sample/blinky.bin
# --pace: the chip answers no faster than a real one at the port's baud rate.
start_sim "$build" --link "$work/ttyLPC810" --pace --flash-out "$work/flash.bin" --idle-timeout 30
echo "simulated LPC810 on $slave, linked as $work/ttyLPC810"
echo "\$ flash810 -port $work/ttyLPC810 -baud 115200 -verify $image"

status=0
"$build/app/flash810" -port "$work/ttyLPC810" -baud 115200 -verify "$image" || status=$?
wait "$sim_pid" || true
sim_pid=
echo "flash810 exit status: $status"
[ "$status" -eq 0 ] || exit "$status"

# The chip's flash must hold the image, the zero bytes that filled up its last
# 64-byte block, and erased bytes (0xFF) after that.
size=$(stat -c %s "$image")
"$build/tests/support/flash810-oracle" flash "$image" >"$work/expected.bin"
if cmp -s "$work/expected.bin" "$work/flash.bin"; then
  echo "simulated flash matches $image ($size bytes)"
else
  echo "simulated flash differs from $image" >&2
  exit 1
fi
# Last, what the simulated chip said at the end of the session: its pace summary, then
# what it makes of its flash: would it start the program at reset?
verdict=
while read -r -u 3 line; do
  echo "lpc810-sim: $line"
  verdict=$line
done
[[ "$verdict" == *"would start the flash"* ]] || exit 1

# The loop a board owner goes round all day: build, load, start, see what the program says.
# The same sample as the ELF file a build makes, loaded with lpc8xx into a simulated chip
# whose program says hello when it starts; the terminal ends after 1 s of silence.
elf=$build/sample/blinky.elf
echo "== the same sample as an ELF file: load, start, and the program's first words"
start_sim "$build" --link "$work/ttyLPC810" --pace --idle-timeout 30 \
  --program-says $'hello from the LPC810\r\n'
echo "\$ lpc8xx -p $work/ttyLPC810 load $elf --go --term --term-timeout 1"
status=0
"$build/lpc8xx/lpc8xx" -p "$work/ttyLPC810" load "$elf" --go --term --term-timeout 1 \
  </dev/null | tee "$work/term.out" || status=$?
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" || true
sim_pid=
echo "lpc8xx exit status: $status"
[ "$status" -eq 0 ] || exit "$status"
grep -q "hello from the LPC810" "$work/term.out" || { echo "the program's hello did not come" >&2; exit 1; }
