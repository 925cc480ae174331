#!/usr/bin/env bash
# Runs the Windows build of flash810 under Wine: option errors and usage, an unreadable
# image, a missing port, and runs against lpc810-sim through a COM port that the
# temporary Wine prefix maps to the simulator's pseudo-terminal.
#   tests/wine/run.sh FLASH810_EXE LPC810_SIM FLASH810_ORACLE [LPC8XX_EXE]
# lpc8xx's cases run where LPC8XX_EXE is given, and are named skipped otherwise.
# Prints one line per case and closes with "N passed, N failed"; exits 1 on a failure.
#
# Left to the native tests, because Wine on a pseudo-terminal cannot show them: a busy
# port (Wine does not enforce exclusive opening), a non-standard baud rate (Wine turns
# it into 38400 without a word), and a device unplugged during a read (Wine's reads
# then come back empty for ever, so the run ends in the time-out instead).
set -euo pipefail

[ $# -eq 3 ] || [ $# -eq 4 ] ||
  { echo "usage: $0 FLASH810_EXE LPC810_SIM FLASH810_ORACLE [LPC8XX_EXE]" >&2; exit 2; }
exe=$(realpath "$1")
sim=$(realpath "$2")
oracle=$(realpath "$3")
lpc8xx_exe=
if [ $# -eq 4 ]; then lpc8xx_exe=$(realpath "$4"); fi
here=$(dirname "$(realpath "$0")")
. "$here/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/flash810-wine-XXXXXX")
export WINEDEBUG=-all WINEPREFIX=$work/prefix TMPDIR=$work/tmp
mkdir -p "$TMPDIR" "$WINEPREFIX"
trap cleanup EXIT

# The first start builds the prefix (several seconds). Their output goes nowhere: the
# server lives on and would otherwise hold the pipes of whatever test started it.
wineserver -p >/dev/null 2>&1 </dev/null || { echo "wineserver -p failed" >&2; exit 1; }
wine wineboot --init >/dev/null 2>&1 </dev/null || { echo "wineboot --init failed" >&2; exit 1; }

# Plays Windows' part when a console is closed: see console_event.cpp.
console_event=$work/console-event.exe
x86_64-w64-mingw32-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror -o "$console_event" \
  "$here/console_event.cpp"

. "$here/cases.sh"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
