#!/usr/bin/env bash
# bench.sh believes only the flash and the chip's own count of turns: a stand-in `lpcprog`
# on PATH that always exits 0 gets one round (lpcprog runs at 115200 only, where it can do
# the job: the same image again onto a fresh chip, then onto a chip left synchronized by a
# first, untimed run, each without and with 16 ms bursts; then flash only at the three
# adapter latencies: nine runs) and does something else in each:
#   1. (same, none) sends "?" and nothing else: no turn, though the flash holds the image;
#   2-3. (synced, none) flashes the image, then only opens and closes the port;
#   4. (same, 16 ms) flashes the image (with flash810): a good run;
#   5-6. (synced, 16 ms) opens and closes the port, twice;
#   7. (flash, none) flashes only the image's first 64 bytes (with flash810);
#   8. (flash, 1 ms) flashes the image: a good run;
#   9. (flash, 16 ms) opens and closes the port.
# Only runs 4 and 8 may count, and bench.sh must exit non-zero. And lpc8xx, not in a
# build without it, is named skipped.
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
2 | 4 | 8)
  "$FAKE_FLASH810" -port "$tty" -baud 115200 "$image"
  ;;
7)
  head -c 64 "$image" >"$FAKE_DIR/part.bin"
  "$FAKE_FLASH810" -port "$tty" -baud 115200 "$FAKE_DIR/part.bin"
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
[ "$(cat "$work/count")" -eq 9 ] || problem "the client ran $(cat "$work/count") times, not 9"
# The table's last column for each run and adapter latency.
# (failed runs/runs)
for row in "same none 1/1" "synced none 1/1" "same 16 ms 0/1" "synced 16 ms 1/1" \
  "flash none 1/1" "flash 1 ms 0/1" "flash 16 ms 1/1"; do
  run=${row%% *} lat=${row#* } want=${row##* }
  lat=${lat% *}
  got=$(awk -F ' *[|] *' -v run="$run" -v lat="$lat" '$2 == "lpcprog" && $4 == run && $5 == lat { print $(NF - 1) }' "$work/table")
  [ "$got" = "$want" ] || problem "$run, latency $lat: failed \"$got\", expected \"$want\""
done
flashFails=$(grep -c "simulated flash does not hold the image" "$work/progress" || true)
[ "$flashFails" -eq 3 ] || problem "$flashFails runs failed for their flash, expected 3 (runs 6, 7 and 9)"
turnFails=$(grep -c "no turn figures from the simulated chip" "$work/progress" || true)
[ "$turnFails" -eq 2 ] || problem "$turnFails runs failed for want of turns, expected 2 (runs 1 and 3)"
# The working day's table: a row per client, rate and latency, a time only for a good run.
grep -qF "| lpcprog | 115200 | none | - | - | - | - |" "$work/table" ||
  problem "the working day's row without latency is not all \"-\""
grep -qE '^\| lpcprog \| 115200 \| 16 ms \| - \| [0-9]+\.[0-9]{3} s \| - \| - \|$' "$work/table" ||
  problem "the working day's row with 16 ms bursts does not show the good run alone"
# One client in each group: its good run is the group's fastest.
grep -q "| wall/fastest |" "$work/table" || problem "no wall/fastest column"
got=$(awk -F ' *[|] *' '$2 == "lpcprog" && $4 == "flash" && $5 == "1 ms" { print $7 }' "$work/table")
[ "$got" = 1.00 ] || problem "latency 1 ms: wall/fastest \"$got\", expected 1.00"
show() {
  echo "--- table"
  cat "$work/table"
  echo "--- progress"
  cat "$work/progress"
}
if [ "$failed" -ne 0 ]; then show; exit 1; fi

# ---- lpc8xx, where the build has none ----
fake=$work/build
mkdir -p "$fake/app"
ln -s "$build/sim" "$fake/sim"
ln -s "$build/app/flash810" "$fake/app/flash810"
status=0
"$bench" --rounds 1 --client lpc8xx --build "$fake" >"$work/table" 2>"$work/progress" || status=$?
[ "$status" -ne 0 ] || problem "bench.sh --client lpc8xx without lpc8xx exited 0"
grep -qF "lpc8xx: skipped, $fake/lpc8xx/lpc8xx is not built" "$work/progress" ||
  problem "lpc8xx not named skipped"
if [ "$failed" -ne 0 ]; then show; exit 1; fi
echo "bench.sh failed the runs that left the flash without the image or had no turns," \
  "and named lpc8xx skipped"
