#!/usr/bin/env bash
# Drives the bash completion of both programs as bash would on <Tab>, in a
# non-interactive shell: the words typed so far go into COMP_WORDS, the function that
# `complete -p` names for the program runs, and COMPREPLY is compared. The serial ports
# come from a folder of our own (FLASH810_DEV_DIR), so the machine's devices do not
# matter. The simulator's switches are checked against its --help.
#   completion_test.sh COMPLETION_DIR LPC810_SIM
set -uo pipefail
dir=$1
sim=$2
case $sim in /*) ;; *) sim=$PWD/$sim ;; esac  # the cases below run in other folders
# shellcheck source=flash810
. "$dir/flash810"
# shellcheck source=lpc810-sim
. "$dir/lpc810-sim"

failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# offers PROGRAM WORD...: what <Tab> offers after PROGRAM WORD... (the last word is the
# one being completed), sorted, one a line.
offers() {
    local fn
    fn=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

# expect "WANTED" PROGRAM WORD...: WANTED is the sorted offer, one a line.
expect() {
    local want=$1 got
    shift
    got=$(offers "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: $* <Tab>" >&2
        echo "  want: ${want//$'\n'/ }" >&2
        echo "  got:  ${got//$'\n'/ }" >&2
        failures=$((failures + 1))
    fi
}

lines() { printf '%s\n' "$@" | sort -u; }

# ---- flash810: the ports ----
dev=$work/dev
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyUSB0" "$dev/ttyACM1" "$dev/ttyS0" "$dev/cu.usbserial-A1" "$dev/tty.usbserial-A1"
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0"
ln -s ../../ttyUSB7 "$dev/serial/by-id/usb-gone-if00-port0"  # unplugged: a dangling link
export FLASH810_DEV_DIR=$dev FLASH810_SYS_DIR=$work/sys
byid=$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0
# A by-id link offers the device behind it, as the tool's error line names it.
linux_ports=$(lines "$(readlink -f "$dev/ttyUSB0")" "$(readlink -f "$dev/ttyACM1")")

OSTYPE=linux-gnu
expect "$linux_ports" flash810 -port ""
expect "$linux_ports" flash810 --port ""
expect "$linux_ports" flash810 -port = ""
expect "$linux_ports" flash810 -port =
expect "$(readlink -f "$dev/ttyUSB0")" flash810 -port "$(readlink -f "$dev")/ttyU"
expect "$(readlink -f "$dev/ttyUSB0")" flash810 -port = "$(readlink -f "$dev")/ttyU"
expect "$byid" flash810 -port "$dev/serial/by-id/usb-F"
expect "$linux_ports" flash810 -baud 115200 -verify -port ""
OSTYPE=darwin22
expect "$dev/cu.usbserial-A1" flash810 -port ""
OSTYPE=linux-gnu
rm -r "$dev/serial"
expect "$linux_ports" flash810 -port ""

# A PC's one real UART among the 8250 driver's placeholders (type 0, or no type at all),
# a Raspberry Pi's UARTs with their links, and a FreeBSD USB adapter with its settings
# devices: the same list as the tool's (tests/link/ports_posix_test.cpp).
rm -r "$dev"
mkdir -p "$dev"
for name in ttyS0 ttyS1 ttyS2 ttyS3 ttyS4 ttyS31 ttyAMA0 ttyAMA1 cuaU0 cuaU0.init cuaU0.lock cuau0 ttyU0; do
    touch "$dev/$name"
done
for t in ttyS0:0 ttyS1:4 ttyS2:0 ttyS4:4; do
    mkdir -p "$work/sys/class/tty/${t%:*}"
    echo "${t#*:}" >"$work/sys/class/tty/${t%:*}/type"
done
mkdir -p "$work/sys/class/tty/ttyS3"
ln -s ttyS1 "$dev/serial0"
ln -s ttyAMA0 "$dev/serial1"
expect "$(lines "$dev/cuaU0" "$dev/serial0" "$dev/serial1" "$dev/ttyAMA1" "$dev/ttyS4")" flash810 -port ""

# ---- flash810: options, rates, files ----
mkdir -p "$work/files/images"
touch "$work/files/app.bin" "$work/files/-odd.bin"
cd "$work/files" || exit 1
expect "$(lines -baud -h -help -port -verify)" flash810 -
expect "$(lines -port)" flash810 -verify -baud 9600 -p
expect "$(lines 115200)" flash810 -baud 11
expect "$(lines 115200)" flash810 -port x -baud = 11
expect "$(lines 1200 115200 19200)" flash810 -baud 1
# The rates in numeric order, kept so: bash would sort them as text (115200 before 1200).
# shellcheck disable=SC2317 # called by the completion function, in place of the builtin
compopt() { compopt_args="$*"; }
compopt_args=
fn=$(complete -p flash810 | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
COMP_WORDS=(flash810 -baud "") COMP_CWORD=2 COMPREPLY=()
"$fn" flash810 "" -baud
got="${COMPREPLY[*]} ($compopt_args)"
if [ "$got" != "1200 2400 4800 9600 19200 38400 57600 115200 (-o nosort)" ]; then
    echo "FAIL: flash810 -baud <Tab>: not the rates in numeric order, unsorted: $got" >&2
    failures=$((failures + 1))
fi
unset -f compopt
expect "$(lines true false)" flash810 -verify =
expect "$(lines -odd.bin app.bin images)" flash810 ""
expect "$(lines -odd.bin app.bin images)" flash810 -verify ""
expect "$(lines -odd.bin app.bin images)" flash810 -port "$dev/ttyUSB0" -baud 9600 ""
expect "app.bin" flash810 -verify=false a
expect "app.bin" flash810 -verify = false a
# No port fits: the simulator's link or another device file.
expect "app.bin" flash810 -port a
# After the image only files: the tool ignores what follows it.
expect "-odd.bin" flash810 app.bin -
expect "-odd.bin" flash810 -- -
# -port takes the next word as its value even when it starts with a dash.
expect "" flash810 -port -baud 1
expect "-verify" flash810 -port -baud -v
cd / || exit 1

# ---- lpc810-sim: its switches, as its --help lists them ----
help=$("$sim" --help 2>&1)
mapfile -t switches < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
[ ${#switches[@]} -gt 0 ] || { echo "FAIL: no switch in $sim --help" >&2; exit 1; }
expect "$(lines "${switches[@]}" --help -h --version)" lpc810-sim ""
expect "$(lines "${switches[@]}" --help -h)" lpc810-sim --pace ""
expect "$(lines --noise-before-sync --noise-handshake)" lpc810-sim --no
# The parts, as --help names them.
parts=$(sed -n '/--part NAME/,/^  --[a-o]/p' <<<"$help" | grep -oE 'lpc8[0-9a-z]+' | sort -u)
expect "$parts" lpc810-sim --part ""
expect "$parts" lpc810-sim --link x --part = ""
expect "$(lines lpc812 lpc812m101jd20 lpc812m101jdh16 lpc812m101jdh20 lpc812m101jtb16)" \
    lpc810-sim --part lpc812
expect "$(lines lpc812m101jd20 lpc812m101jdh16 lpc812m101jdh20)" lpc810-sim --part lpc812m101jd
# A switch that --help shows with a value (--link PATH) is followed by its value, not
# a switch; one shown alone is followed by the next switch.
while read -r switch value; do
    case $value in
    [A-Z]*) got=$(offers lpc810-sim "$switch" --) ;;
    *) got=$(offers lpc810-sim "$switch" --pa) ;;
    esac
    case $value in
    [A-Z]*) want="" ;;
    *) want=$(lines --pace --part) ;;
    esac
    if [ "$got" != "$want" ]; then
        echo "FAIL: lpc810-sim $switch: --help shows \"$value\" after it, completion offers: ${got//$'\n'/ }" >&2
        failures=$((failures + 1))
    fi
done < <(grep -oE -- '--[a-z][a-z-]*( [A-Z][A-Z:]*)?' <<<"$help" | sort -u)
mkdir -p "$work/files2"
touch "$work/files2/flash.bin"
cd "$work/files2" || exit 1
for switch in --link --flash-in --flash-out --report; do
    expect "flash.bin" lpc810-sim "$switch" f
done

if [ "$failures" -gt 0 ]; then
    echo "$failures completion cases failed" >&2
    exit 1
fi
echo "completion: all cases passed"
