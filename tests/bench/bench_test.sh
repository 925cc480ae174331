#!/usr/bin/env bash
# bench.sh believes only the flash: a stand-in `lpcprog` on PATH that always exits 0 gets
# one round (lpcprog runs at 115200, flash only, at the three adapter latencies: three
# runs), and does something else in each run:
#   1. sends "?" and nothing else (no turn to measure, nothing flashed);
#   2. flashes only the image's first 64 bytes (with flash810);
#   3. flashes the whole image, its vector checksum word (0x1C-0x1F) changed, as the
#      third-party clients do (with flash810).
# Runs 1 and 2 must be failed runs, run 3 a good one, and bench.sh must exit non-zero.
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
cat >"$work/bin/lpcprog" <<'EOF'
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
  cp "$image" "$FAKE_DIR/patched.bin"
  printf '\001\002\003\004' | dd of="$FAKE_DIR/patched.bin" bs=1 seek=28 conv=notrunc status=none
  "$FAKE_FLASH810" -port "$tty" -baud 115200 "$FAKE_DIR/patched.bin"
  ;;
esac
exit 0
EOF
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
[ "$(cat "$work/count")" -eq 3 ] || problem "the client ran $(cat "$work/count") times, not 3"
# The table's last column for each adapter latency.
for row in "none 1/1" "1 ms 1/1" "16 ms 0/1"; do
  lat=${row% *} want=${row##* }
  got=$(awk -F ' *[|] *' -v lat="$lat" '$2 == "lpcprog" && $5 == lat { print $(NF - 1) }' "$work/table")
  [ "$got" = "$want" ] || problem "latency $lat: failed \"$got\", expected \"$want\""
done
flashFails=$(grep -c "simulated flash does not hold the image" "$work/progress" || true)
[ "$flashFails" -eq 2 ] || problem "$flashFails runs failed for their flash, expected 2"
if [ "$failed" -ne 0 ]; then
  echo "--- table"
  cat "$work/table"
  echo "--- progress"
  cat "$work/progress"
  exit 1
fi
echo "bench.sh failed the two runs that left the flash without the image, and exited $status"
