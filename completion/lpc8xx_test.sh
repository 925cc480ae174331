#!/usr/bin/env bash
# Drives lpc8xx's bash completion as bash would on <Tab>, in a non-interactive shell, as
# completion_test.sh does for the other programs: the words typed so far go into
# COMP_WORDS, the function `complete -p lpc8xx` names runs, and COMPREPLY is compared. The
# serial ports come from a folder of our own. With LPC8XX given, every option its --help
# lists must be offered.
#   lpc8xx_test.sh COMPLETION_DIR [LPC8XX]
set -uo pipefail
dir=$1
exe=${2:-}
case $exe in '' | /*) ;; *) exe=$PWD/$exe ;; esac  # the cases below run in other folders
# Only this file: it must find the ports on its own (from flash810's, beside it).
# shellcheck source=lpc8xx
. "$dir/lpc8xx"

failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# offers WORD...: what <Tab> offers after lpc8xx WORD... (the last word is the one being
# completed), sorted, one a line.
offers() {
    local fn
    fn=$(complete -p lpc8xx | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    COMP_WORDS=(lpc8xx "$@")
    COMP_CWORD=$#
    COMP_LINE="lpc8xx $*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn" lpc8xx "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

# expect "WANTED" WORD...: WANTED is the sorted offer, one a line.
expect() {
    local want=$1 got
    shift
    got=$(offers "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: lpc8xx $* <Tab>" >&2
        echo "  want: ${want//$'\n'/ }" >&2
        echo "  got:  ${got//$'\n'/ }" >&2
        failures=$((failures + 1))
    fi
}

lines() { printf '%s\n' "$@" | sort -u; }

global=(-p --port -b --baud --reset-pin --isp-pin --invert-pins --wait -v --verbose -q --quiet
    --version -h --help)
commands=(info load read erase go checksum probe term)
terminal=(--term-baud --term-log --term-crlf --term-timeout)
loadOptions=(--no-verify --verify=read --keep-checksum --full --allow-crp --go --go=check --go=jump --raw --addr --term
  "${terminal[@]}" --all --repeat --log --log-format --serial-at --serial-file --serial-format)

# ---- the ports, by flash810's rule ----
dev=$work/dev
mkdir -p "$dev"
touch "$dev/ttyUSB0" "$dev/ttyACM1" "$dev/ttyS0"
export FLASH810_DEV_DIR=$dev FLASH810_SYS_DIR=$work/sys
OSTYPE=linux-gnu
ports=$(lines "$dev/ttyACM1" "$dev/ttyUSB0")
expect "$ports" -p ""
expect "$ports" --port ""
expect "$ports" --port = ""
expect "$ports" load app.hex -b 9600 --port ""
expect "$dev/ttyUSB0" -p "$dev/ttyU"

mkdir -p "$work/files/build"
touch "$work/files/app.elf" "$work/files/app.hex" "$work/files/-odd.bin"
cd "$work/files" || exit 1
# No port fits: the simulator's link or another device file.
expect "$(lines app.elf app.hex)" -p app

# ---- commands, options, values ----
expect "$(lines "${commands[@]}")" ""
expect "$(lines "${commands[@]}")" -p "$dev/ttyUSB0" --reset-pin dtr ""
expect "$(lines "${commands[@]}")" --baud=115200 --invert-pins ""
expect "$(lines erase)" e
expect "$(lines "${global[@]}")" -
expect "$(lines "${global[@]}" "${loadOptions[@]}")" load -
expect "$(lines "${global[@]}" "${loadOptions[@]}")" load app.elf -
expect "$(lines "${global[@]}" --reset "${terminal[@]}")" term -
expect "$(lines 9600)" load --term --term-baud 96
expect "$(lines app.elf app.hex)" term --term-log app
expect "" load --addr ""
expect "$(lines --no-verify)" load --no
expect "$(lines "${global[@]}" --size)" read -
expect "$(lines "${global[@]}" --check -o --out)" checksum -
expect "$(lines --reset-pin)" --res
expect "$(lines dtr none rts)" --reset-pin ""
expect "$(lines rts)" --isp-pin r
expect "$(lines dtr none rts)" --isp-pin = ""
expect "$(lines 115200)" -b 11
expect "$(lines 115200)" load --baud = 11
expect "$(lines read)" load --verify = ""
expect "" read --size ""
expect "$(lines json csv)" load --log-format ""
expect "" load --serial-at ""
expect "$(lines u32 dec:8 hex:8)" load --serial-format ""
expect "$(lines app.elf app.hex)" load --log app
# The files a command takes, wherever the options are.
expect "$(lines -odd.bin app.elf app.hex build)" load ""
expect "$(lines -odd.bin app.elf app.hex build)" -p "$dev/ttyUSB0" load --go ""
expect "$(lines app.elf app.hex)" --reset-pin dtr load --no-verify app
expect "$(lines app.elf app.hex)" read --size 4096 app
expect "$(lines app.elf app.hex)" checksum -o out.bin app
expect "$(lines app.elf app.hex)" checksum --check -o app
expect "-odd.bin" load -- -
# Nothing after the one file, nor for the commands that take none or a number.
expect "" load app.elf ""
expect "" erase ""
expect "" info ""
expect "" go ""
expect "" term ""
# An option's value is taken as its value even when it looks like a command or a dash.
expect "$(lines "${commands[@]}")" -o load ""
expect "" -p -b 1

# The rates in numeric order, kept so: bash would sort them as text.
# shellcheck disable=SC2317 # called by the completion function, in place of the builtin
compopt() { compopt_args="$*"; }
compopt_args=
COMP_WORDS=(lpc8xx -b "") COMP_CWORD=2 COMPREPLY=()
_lpc8xx lpc8xx "" -b
got="${COMPREPLY[*]} ($compopt_args)"
if [ "$got" != "9600 19200 38400 57600 115200 (-o nosort)" ]; then
    echo "FAIL: lpc8xx -b <Tab>: not the rates in numeric order, unsorted: $got" >&2
    failures=$((failures + 1))
fi
unset -f compopt

# ---- every option the program lists ----
if [ -n "$exe" ]; then
    help=$("$exe" --help 2>&1)
    mapfile -t listed < <(grep -oE -- '(^|[ ,[])--?[a-z][a-z-]*(=[a-z]+)?' <<<"$help" |
        sed 's/^[ ,[]*//' | sort -u)
    [ ${#listed[@]} -gt 5 ] || { echo "FAIL: only ${#listed[@]} options in $exe --help" >&2; exit 1; }
    offered=" $(offers load -) $(offers read -) $(offers checksum -) $(offers term -) "
    offered=${offered//$'\n'/ }
    for option in "${listed[@]}"; do
        case $offered in
        *" $option "*) ;;
        *)
            echo "FAIL: $exe --help lists $option, completion does not offer it" >&2
            failures=$((failures + 1))
            ;;
        esac
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures lpc8xx completion cases failed" >&2
    exit 1
fi
echo "lpc8xx completion: all cases passed"
