#!/usr/bin/env bash
# bench.sh believes only the flash: a stand-in `lpcprog` on PATH that always exits 0 gets
# one round (lpcprog runs at 115200, flash only, at the three adapter latencies: three
# runs; then onto a chip left synchronized, twice each at two latencies: four more), and
# does something else in each run:
#   1. sends "?" and nothing else (no turn to measure, nothing flashed);
#   2. flashes only the image's first 64 bytes (with flash810);
#   3. flashes the whole image with its vector checksum word (0x1C-0x1F) set, as the
#      third-party clients do (with flash810);
#   4-7. opens the port and closes it again.
# Runs 1 and 2 must be failed runs, run 3 a good one, the two synced runs failed, and
# bench.sh must exit non-zero.
# Then flash810 itself, which writes the image as it is, may not do what run 3 did: a
# stand-in build whose flash810 sets the checksum word in its first run (and fails every
# other at once) gets that run failed. And lpc8xx, not in that build, is named skipped.
#   bench_test.sh BENCH BUILD
# BENCH: bench.sh; BUILD: the build folder with app/flash810 and sim/lpc810-sim.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BENCH BUILD" >&2; exit 2; }
bench=$(realpath "$1") build=$(realpath "$2")
# bench.sh reads each client's CPU time and memory with GNU time.
[ -x /usr/bin/time ] || { echo "SKIP: GNU time (package time) is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/flash810-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
echo 0 >"$work/count"
# set_checksum IN OUT: OUT is IN with the word at 0x1C set so that words 0-7 sum to 0.
cat >"$work/set_checksum" <<'END_SET_CHECKSUM'
sum=0
for w in $(od -An -v -t u4 -N 28 "$1"); do sum=$(((sum + w) % 4294967296)); done
c=$(((4294967296 - sum) % 4294967296))
cp "$1" "$2"
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((c % 256)) $((c / 256 % 256)) \
  $((c / 65536 % 256)) $((c / 16777216)))" | dd of="$2" bs=1 seek=28 conv=notrunc status=none
END_SET_CHECKSUM
cat >"$work/bin/lpcprog" <<'END_LPCPROG'
#!/usr/bin/env bash
# lpcprog -d TTY -c flash IMAGE, as bench.sh calls it; exits 0 whatever happened.
set -u
tty=$2 image=$5
n=$(($(cat "$FAKE_DIR/count") + 1))
echo "$n" >"$FAKE_DIR/count"
case $n in
1)
  printf '?' >"$tty"
  ;;
2)
  head -c 64 "$image" >"$FAKE_DIR/part.bin"
  "$FAKE_FLASH810" -port "$tty" -baud 115200 "$FAKE_DIR/part.bin"
  ;;
3)
  sh "$FAKE_DIR/set_checksum" "$image" "$FAKE_DIR/patched.bin"
  "$FAKE_FLASH810" -port "$tty" -baud 115200 "$FAKE_DIR/patched.bin"
  ;;
*)
  : <>"$tty" # the simulated chip's session ends when the port is closed
  ;;
esac
exit 0
END_LPCPROG
chmod +x "$work/bin/lpcprog"

status=0
FAKE_DIR=$work FAKE_FLASH810=$build/app/flash810 PATH=$work/bin:$PATH \
  "$bench" --rounds 1 --client lpcprog --build "$build" >"$work/table" 2>"$work/progress" ||
  status=$?

failed=0
problem() {
  echo "FAIL: $*"
  failed=1
}
[ "$status" -ne 0 ] || problem "bench.sh exited 0 with failed runs"
[ "$(cat "$work/count")" -eq 7 ] || problem "the client ran $(cat "$work/count") times, not 7"
# The table's last column for each run and adapter latency.
for row in "flash none 1/1" "flash 1 ms 1/1" "flash 16 ms 0/1" "synced none 1/1" "synced 16 ms 1/1"; do
  run=${row%% *} lat=${row#* } want=${row##* }
  lat=${lat% *}
  got=$(awk -F ' *[|] *' -v run="$run" -v lat="$lat" '$2 == "lpcprog" && $4 == run && $5 == lat { print $(NF - 1) }' "$work/table")
  [ "$got" = "$want" ] || problem "$run, latency $lat: failed \"$got\", expected \"$want\""
done
flashFails=$(grep -c "simulated flash does not hold the image" "$work/progress" || true)
[ "$flashFails" -eq 4 ] || problem "$flashFails runs failed for their flash, expected 4"
# One client in each group: its good run is the group's fastest.
grep -q "| wall/fastest |" "$work/table" || problem "no wall/fastest column"
got=$(awk -F ' *[|] *' '$2 == "lpcprog" && $4 == "flash" && $5 == "16 ms" { print $7 }' "$work/table")
[ "$got" = 1.00 ] || problem "latency 16 ms: wall/fastest \"$got\", expected 1.00"
show() {
  echo "--- table"
  cat "$work/table"
  echo "--- progress"
  cat "$work/progress"
}
if [ "$failed" -ne 0 ]; then show; exit 1; fi

# ---- flash810 must leave the checksum word as the image has it ----
fake=$work/build
mkdir -p "$fake/app"
ln -s "$build/sim" "$fake/sim"
echo 0 >"$work/count"
cat >"$fake/app/flash810" <<'END_FLASH810'
#!/usr/bin/env bash
# flash810 -port TTY -baud RATE [-verify] IMAGE, as bench.sh calls it.
set -u
tty=$2 image=${!#}
n=$(($(cat "$FAKE_DIR/count") + 1))
echo "$n" >"$FAKE_DIR/count"
if [ "$n" -eq 1 ]; then
  sh "$FAKE_DIR/set_checksum" "$image" "$FAKE_DIR/patched.bin"
  exec "$FAKE_FLASH810" -port "$tty" -baud 115200 "$FAKE_DIR/patched.bin"
fi
: <>"$tty" # the simulated chip's session ends when the port is closed
exit 1
END_FLASH810
chmod +x "$fake/app/flash810"
status=0
FAKE_DIR=$work FAKE_FLASH810=$build/app/flash810 \
  "$bench" --rounds 1 --client flash810 --build "$fake" >"$work/table" 2>"$work/progress" ||
  status=$?
[ "$status" -ne 0 ] || problem "flash810's stand-in: bench.sh exited 0"
grep -qF "flash810 115200 flash latency none: FAILED (client status 0, but the simulated flash does not hold the image)" \
  "$work/progress" || problem "flash810's run with the checksum word set was not failed for its flash"
if [ "$failed" -ne 0 ]; then show; exit 1; fi

# ---- lpc8xx, where the build has none ----
status=0
"$bench" --rounds 1 --client lpc8xx --build "$fake" >"$work/table" 2>"$work/progress" || status=$?
[ "$status" -ne 0 ] || problem "bench.sh --client lpc8xx without lpc8xx exited 0"
grep -qF "lpc8xx: skipped, $fake/lpc8xx/lpc8xx is not built" "$work/progress" ||
  problem "lpc8xx not named skipped"
if [ "$failed" -ne 0 ]; then show; exit 1; fi
echo "bench.sh failed the runs that left the flash without the image (flash810's with the" \
  "checksum word set among them), and named lpc8xx skipped"
