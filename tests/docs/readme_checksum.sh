#!/bin/sh
# The README's checksum script does what it says: on images that flash810 warns about,
# it sets the word at 0x1C, after which flash810 has nothing to say about the image, and
# no other byte has changed.
#   sh readme_checksum.sh README.md path/to/flash810
set -eu
readme=$1
exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^# lpc8xx-checksum.sh FILE/ { take = 1 } take && /^```$/ { exit } take { print }' \
  "$readme" >"$work/lpc8xx-checksum.sh"
[ -s "$work/lpc8xx-checksum.sh" ] || { echo "no lpc8xx-checksum.sh block in $readme" >&2; exit 1; }

# The warnings flash810 logs for an image, before it fails to open a port that is not there.
warnings() { "$exe" -port "$work/no-such-port" "$1" 2>&1 | grep 'warning: ' || true; }

# make_image NAME SIZE SEED: bytes with high bits set, so the sum wraps past 32 bits.
make_image() {
  i=0
  while [ "$i" -lt "$2" ]; do
    printf "\\$(printf %03o $(((i * 37 + $3) % 256)))"
    i=$((i + 1))
  done >"$work/$1"
}

for image in "a 64 200" "b 32 7" "c 1024 255"; do
  set -- $image
  make_image "$1" "$2" "$3"
  cp "$work/$1" "$work/$1.before"
  case $(warnings "$work/$1") in
  *"vector table checksum"*) ;;
  *) echo "image $1: no checksum warning to begin with" >&2; exit 1 ;;
  esac
  sh "$work/lpc8xx-checksum.sh" "$work/$1"
  if [ -n "$(warnings "$work/$1")" ]; then
    echo "image $1 after the script: $(warnings "$work/$1")" >&2
    exit 1
  fi
  # cmp -l numbers bytes from 1: the word at 0x1C is bytes 29 to 32.
  changed=$(cmp -l "$work/$1.before" "$work/$1" | awk '$1 < 29 || $1 > 32' | wc -l)
  [ "$changed" -eq 0 ] || { echo "image $1: bytes outside 0x1C-0x1F changed" >&2; exit 1; }
  [ "$(wc -c <"$work/$1")" -eq "$2" ] || { echo "image $1: its size changed" >&2; exit 1; }
done
echo "the README's checksum script makes valid images"
