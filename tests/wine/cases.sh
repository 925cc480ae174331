# The cases of tests/wine/run.sh, sourced after lib.sh and the prefix are ready.

# The usage text as the README's usage block writes it down, with the name Wine calls
# the tool by.
usage="Usage of $(winpath "$exe"):
$(awk '/^```$/ && take { exit } take { print } /^Usage of flash810:$/ { take = 1 }' \
  "$here/../../README.md")"
[ "$(wc -l <<<"$usage")" -gt 1 ] || { echo "no usage block in README.md" >&2; exit 1; }

# ---- Option errors: status 2, the error line and the usage, byte for byte with LF ----

# usage_case ERROR ARGS...: ERROR is the line before the usage, or "" for none.
usage_case() {
  local error=$1
  shift
  run_tool "$@"
  expect_eq "exit status" "$status" 2
  { if [ -n "$error" ]; then printf '%s\n' "$error"; fi; printf '%s\n' "$usage"; } >"$work/want"
  expect_same_file "standard error" "$work/err" "$work/want"
  expect_eq "standard output" "$(cat "$work/out")" ""
  end_case "usage: ${*:-no arguments}"
}

usage_case "missing the image file to write"
usage_case "" -h
usage_case "invalid value \"abc\" for flag -baud: parsing \"abc\": invalid syntax" -baud abc x.bin
usage_case "flag needs an argument: -port" -port
usage_case "flag provided but not defined: -Port" -Port=COM3 x.bin
usage_case "invalid boolean value \"maybe\" for -verify: parsing \"maybe\": invalid syntax" \
  -verify=maybe x.bin

# ---- The image and the port: one fatal line naming the object, status 1 ----

mkdir -p "$work/images/folder"
# 257 bytes: every byte value once (CR, LF, XON, XOFF, Ctrl-Z, 0xFF among them), then one
# more, so that no two 64-byte blocks of a 4 KB image are alike.
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done >"$work/images/pattern"
printf 'x' >>"$work/images/pattern"
for i in $(seq 16); do cat "$work/images/pattern"; done >"$work/images/long"

# make_image SIZE: writes $work/images/SIZE.bin and prints its Windows path.
make_image() {
  head -c "$1" "$work/images/long" >"$work/images/$1.bin"
  winpath "$work/images/$1.bin"
}

# fatal_case NAME WANT_LINES LAST_LINE_PREFIX ARGS...: status 1, WANT_LINES log lines.
fatal_case() {
  local name=$1 lines=$2 last=$3
  shift 3
  run_tool "$@"
  expect_eq "exit status" "$status" 1
  expect_stamps
  expect_eq "log lines" "$(untimed | wc -l)" "$lines"
  expect_prefix "last line" "$(untimed | tail -n 1)" "$last"
  # The system's reason follows the colon, without the CR LF Windows ends it with.
  if untimed | tail -n 1 | grep -Eq ': $|'$'\r'; then problem "no clean reason in the last line"; fi
  end_case "$name"
}

missing=$(winpath "$work/images/missing.bin")
folder=$(winpath "$work/images/folder")
image100=$(make_image 100)
fatal_case "image that does not exist" 1 "open $missing: " "$missing"
fatal_case "image that is a folder" 1 "open $folder: " "$folder"
# Three lines: the image, its checksum warning (the pattern has none), the port.
fatal_case "port that does not exist" 3 "open COM9: " -port COM9 "$image100"
fatal_case "port that is not a comm device" 3 "configure NUL: not a serial port: " \
  -port NUL "$image100"
fatal_case "device path that does not exist" 3 'open \\.\COM9: ' -port '\\.\COM9' "$image100"
# The line goes on to name the ports the registry lists (Wine lists its own COM1), or
# says there are none.
run_tool -port COM9 "$image100"
expect_eq "exit status" "$status" 1
case "$(untimed | tail -n 1)" in
"open COM9: "*" (serial ports here: "*")" | "open COM9: "*" (no serial port found here)") ;;
*) problem "the line names no serial ports: $(untimed | tail -n 1)" ;;
esac
end_case "port that does not exist: the ports that do"

# ---- Against the simulated chip ----

# The line settings the chip sees on its side of the pseudo-terminal: raw 8N1.
raw8n1="databits=8 parity=none stopbits=1 crtscts=0 ixon=0 ixoff=0 ixany=0 icanon=0 echo=0"
raw8n1+=" isig=0 opost=0 icrnl=0 inlcr=0 igncr=0 istrip=0"

# flash_case NAME DOSNAME PORT SIZE BAUD VERIFY FALLBACK SIM_ARGS...
flash_case() {
  local name=$1 dosname=$2 port=$3 size=$4 baud=$5 verify=$6 fallback=$7
  shift 7
  local image args=()
  image=$(make_image "$size")
  [ "$baud" = 9600 ] || args+=(-baud "$baud")
  [ "$verify" = 0 ] || args+=(-verify)
  if start_sim "$dosname" "$@"; then
    run_tool -port "$port" "${args[@]}" "$image"
    stop_sim
    expect_eq "exit status" "$status" 0
    expect_eq "simulated chip's exit status" "$sim_status" 0
    expect_eq "standard output" "$(cat "$work/out")" ""
    expect_stamps
    "$oracle" untimed <"$work/err" >"$work/got"
    "$oracle" log "$image" "$work/images/$size.bin" "$verify" \
      "$([ "$fallback" = yes ] && echo 1 || echo 0)" >"$work/want"
    expect_same_file "transcript" "$work/got" "$work/want"
    "$oracle" flash "$work/images/$size.bin" >"$work/want"
    expect_same_file "simulated flash" "$work/flash.bin" "$work/want"
    # Wine applies a DCB to the tty in steps; the last settings are the ones in force.
    expect_prefix "settings the chip saw" "$(grep '^settings ' "$work/report.txt" | tail -n 1)" \
      "settings baud=$baud $raw8n1"
    expect_eq "chip's complaints" "$(grep -E '^(warning|violation) ' "$work/report.txt")" ""
  fi
  end_case "flash $name"
}

# name                           dosname port        size baud   verify fallback sim switches
flash_case "empty image" com5 COM5 0 115200 1 yes
flash_case "100 bytes, device path" com5 '\\.\COM5' 100 9600 0 no --unlock-code 31705
flash_case "1100 bytes, COM12, chunked" com12 COM12 1100 115200 1 yes --chunked
flash_case "4096 bytes" com5 COM5 4096 115200 1 no --unlock-code 31705

# failure_case NAME SIZE LAST_LINE_PREFIX MIN_MS MAX_MS TOOL_ARGS -- SIM_ARGS...
failure_case() {
  local name=$1 size=$2 last=$3 min_ms=$4 max_ms=$5
  shift 5
  local image args=()
  while [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  shift
  image=$(make_image "$size")
  if start_sim com5 "$@"; then
    run_tool -port COM5 "${args[@]}" "$image"
    stop_sim TERM
    expect_eq "exit status" "$status" 1
    expect_stamps
    expect_prefix "last line" "$(untimed | tail -n 1)" "$last"
    if ((elapsed_ms < min_ms || elapsed_ms > max_ms)); then
      problem "took $elapsed_ms ms, want $min_ms to $max_ms ms"
    fi
  fi
  end_case "$name"
}

# A silent chip is given up after the 3 s bound (plus Wine's start-up), not later.
failure_case "silent chip" 10 'timeout on COM5 after 3.0 s: no "Synchronized" from the chip' \
  3000 6000 -baud 115200 -- --silent
failure_case "refused command" 1100 '"P 0 0" refused by the chip: 7 INVALID_SECTOR' \
  0 "$((tool_limit * 1000))" -verify -- --refuse P:3:7
failure_case "flash that reads back wrong" 1100 "verify error" \
  0 "$((tool_limit * 1000))" -verify -- --corrupt 1099
failure_case "baud rate 0" 100 "set baud rate 0 on COM5: not a rate a serial port can run at" \
  0 "$((tool_limit * 1000))" -baud 0 --

# ---- Ctrl-C: one line saying so, then the end Windows gives a program stopped by it ----

# run_watched TRIGGER ACTION TOOL_ARGS...: runs the tool in the background with its log
# read line by line into $work/err; the first line that ends with TRIGGER runs ACTION
# once and sets seen. Ends when the log does; the tool's pid is in $tool.
run_watched() {
  local trigger=$1 action=$2 line err_fd
  shift 2
  seen=
  rm -f "$work/err.fifo"
  mkfifo "$work/err.fifo"
  wine "$exe" "$@" </dev/null >"$work/out" 2>"$work/err.fifo" &
  tool=$!
  exec {err_fd}<"$work/err.fifo"
  : >"$work/err"
  while read -r -t "$tool_limit" -u "$err_fd" line; do
    printf '%s\n' "$line" >>"$work/err"
    if [ -z "$seen" ] && [[ "$line" == *"$trigger" ]]; then
      seen=yes
      "$action"
    fi
  done
  exec {err_fd}<&-
}

# The tool's standard error comes through a FIFO, so the Ctrl-C goes in as soon as the
# handshake has begun: the chip stays silent, and the tool waits for it.
send_ctrl_c() { kill -INT "$tool"; }  # Wine hands it to the program as CTRL_C_EVENT

interrupt_case() {
  local seen= tool
  if start_sim com5 --silent; then
    run_watched " send: ?" send_ctrl_c -port COM5 -baud 115200 "$image100"
    wait_bounded "$tool" "$tool_limit" KILL
    status=$waited
    stop_sim TERM
    expect_eq "handshake begun before the Ctrl-C" "$seen" yes
    # STATUS_CONTROL_C_EXIT, 0xC000013A, of which Wine passes on the low byte.
    expect_eq "exit status" "$status" 58
    expect_stamps
    expect_eq "last line" "$(untimed | tail -n 1)" \
      "interrupted by Ctrl-C: the run stopped part-way, so the chip's flash may hold only part of the image"
  fi
  end_case "Ctrl-C during the handshake"
}
interrupt_case

# ---- Closing the console: the run unwinds and puts the port back before the end ----

# Windows ends a program once its handler for closing the console returns (or after
# about 5 s); console-event plays that part. The port starts at 2400 baud and must be
# back at 2400 afterwards, with the run's own last line in the log. The port is held
# open to read its rate after the tool has gone (the simulated chip then goes too).
close_console() {
  took=$(wine "$console_event" flash810.exe 2 </dev/null 2>>"$work/event.err")  # CTRL_CLOSE_EVENT
  took=${took%$'\r'}  # printed in text mode
}

close_case() {
  local seen= watch_fd tool took=
  local image4096
  image4096=$(make_image 4096)
  if start_sim com5 --pace; then
    exec {watch_fd}<>"$WINEPREFIX/dosdevices/com5"
    stty 2400 <&"$watch_fd"
    run_watched " send: C 1024 268436224 64<CR><LF>" close_console -port COM5 "$image4096"
    wait_bounded "$tool" "$tool_limit" KILL
    status=$waited
    expect_eq "the port's rate afterwards" "$(stty speed <&"$watch_fd")" 2400
    exec {watch_fd}<&-
    stop_sim TERM
    expect_eq "second sector begun before the close" "$seen" yes
    if ! [[ "$took" =~ ^[0-9]+$ ]] || ((took >= 5000)); then
      problem "the close handler took '$took' ms, want under 5000: $(cat "$work/event.err")"
    fi
    expect_eq "exit status" "$status" 58
    expect_stamps
    # A close that lands between a W line and the chip's answer to the next command also
    # says that the chip may be waiting for the rest of that data block.
    local last stopped="interrupted by closing the console: the run stopped part-way, so the chip's flash may hold only part of the image"
    local block='; the chip (is|may still be) waiting for the rest of the 64-byte data block of "W 268436224 64" and takes what comes next as data: reset it into ISP mode \(hold its ISP pin low while resetting it: PIO0_1 on the LPC810, PIO0_12 on the LPC811/812/82x\) before the next run'
    last=$(untimed | tail -n 1)
    if [ "$last" != "$stopped" ] && ! [[ ${last#"$stopped"} =~ ^$block$ && $last == "$stopped"* ]]; then
      expect_eq "last line" "$last" "$stopped"
    fi
  fi
  end_case "closing the console mid-run (the handler held it ${took:-?} ms)"
}
close_case

# ---- lpc8xx.exe, where it is built ----
# Its command line, the checksum command on a file (no chip needed), and a missing port.

if [ -z "${lpc8xx_exe:-}" ]; then
  echo "skip lpc8xx: lpc8xx.exe is not built"
else
  # run_lpc8xx ARGS...: as run_tool, for lpc8xx.exe.
  run_lpc8xx() {
    local flash810_exe=$exe
    exe=$lpc8xx_exe
    run_tool "$@"
    exe=$flash810_exe
  }
  # vector_sum FILE: the 32-bit sum of the first eight little-endian words.
  vector_sum() {
    local sum=0 w
    for w in $(od -An -v -t u4 -N 32 "$1"); do sum=$(((sum + w) % 4294967296)); done
    echo "$sum"
  }

  run_lpc8xx --help
  expect_eq "exit status" "$status" 0
  help=$(cat "$work/out" "$work/err")
  for word in info load read erase go checksum --port --baud --reset-pin --isp-pin; do
    case $help in *"$word"*) ;; *) problem "--help does not mention $word" ;; esac
  done
  end_case "lpc8xx --help"

  run_lpc8xx --no-such-option info
  expect_eq "exit status" "$status" 2
  expect_eq "standard output" "$(cat "$work/out")" ""
  case "$(head -n 1 "$work/err")" in
  *--no-such-option*) ;;
  *) problem "the first line does not name the option: $(head -n 1 "$work/err")" ;;
  esac
  [ "$(wc -l <"$work/err")" -gt 1 ] || problem "no usage after the error line"
  end_case "lpc8xx: a bad option"

  run_lpc8xx frobnicate
  expect_eq "exit status" "$status" 2
  case "$(head -n 1 "$work/err")" in
  *frobnicate*) ;;
  *) problem "the first line does not name the command: $(head -n 1 "$work/err")" ;;
  esac
  end_case "lpc8xx: a wrong command"

  # A vector table whose checksum word is wrong: a stack pointer, a reset handler, zeros.
  { printf '\0\4\0\20\101\0\0\0'; head -c 56 /dev/zero; } >"$work/images/vectors.bin"
  cp "$work/images/vectors.bin" "$work/images/before.bin"
  vectors=$(winpath "$work/images/vectors.bin")
  run_lpc8xx checksum --check "$vectors"
  expect_eq "exit status of --check on a wrong checksum" "$status" 1
  expect_same_file "the file after --check" "$work/images/vectors.bin" "$work/images/before.bin"
  run_lpc8xx checksum "$vectors"
  expect_eq "exit status" "$status" 0
  expect_eq "sum of words 0-7 afterwards" "$(vector_sum "$work/images/vectors.bin")" 0
  cmp -l "$work/images/before.bin" "$work/images/vectors.bin" | awk '$1 < 29 || $1 > 32' |
    grep -q . && problem "bytes outside 0x1C-0x1F changed"
  run_lpc8xx checksum --check "$vectors"
  expect_eq "exit status of --check afterwards" "$status" 0
  end_case "lpc8xx checksum on a file"

  run_lpc8xx -p COM9 info
  expect_eq "exit status" "$status" 1
  # (A CR at the end is the console's line end; one inside is the system's reason with
  # the CR LF Windows ends it with.)
  last=$(sed 's/\r$//' "$work/err" | grep -v '^$' | tail -n 1)
  case $last in
  *COM9*) ;;
  *) problem "the last line does not name COM9: $last" ;;
  esac
  if [ "$(sed 's/\r$//' "$work/err" | grep -c $'\r')" -ne 0 ]; then
    problem "a CR inside a line (the system's reason unstripped)"
  fi
  end_case "lpc8xx: a port that does not exist"

  # The terminal after the load, with standard input not a terminal: the program's first
  # words reach standard output, and its silence ends the run.
  if start_sim com5 --program-says $'hello\r\n'; then
    run_lpc8xx -p COM5 load --term --term-timeout 1 "$vectors"
    stop_sim TERM
    expect_eq "exit status" "$status" 0
    expect_eq "standard output" "$(od -An -c "$work/out" | tr -s ' ')" " h e l l o \r \n"
    case $(cat "$work/err") in
    *"terminal on COM5 at 115200 baud"*) ;;
    *) problem "no line saying the terminal is on COM5" ;;
    esac
  fi
  end_case "lpc8xx load --term: the program's first words"
fi
