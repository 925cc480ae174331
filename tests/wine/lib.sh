# Helpers for tests/wine/run.sh: bounded Wine runs, the simulated chip, checks.
# Expects exe, sim, work and WINEPREFIX to be set by the caller.

passed=0
failed=0
problems=()  # what went wrong in the current case
sim_pid=
sim_fd=

# How long one run of the tool may take under Wine before it is killed.
tool_limit=30
# How long the simulated chip may take to come up and to finish after the tool.
sim_limit=10

# Run on exit by the test shell only, never by a child it forked.
cleanup() {
  [ "$BASHPID" = "$$" ] || return 0
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}

# wait_bounded PID SECONDS SIGNAL: waits for PID (a child of this shell), sending it
# SIGNAL if it is still running after SECONDS. Sets $waited to its exit status.
wait_bounded() {
  local pid=$1 first=
  sleep "$2" </dev/null >/dev/null 2>&1 &
  local clock=$!
  waited=0
  wait -n -p first "$pid" "$clock" || waited=$?
  if [ "$first" = "$clock" ]; then
    kill "-$3" "$pid" 2>/dev/null || true
    waited=0
    wait "$pid" || waited=$?
  else
    # KILL: a clock caught before it became sleep would otherwise run the EXIT trap.
    kill -KILL "$clock" 2>/dev/null || true
    wait "$clock" 2>/dev/null || true
  fi
}

# run_tool ARGS...: runs flash810.exe under Wine, killed by its PID after tool_limit
# seconds. Sets $status, $elapsed_ms; its output is in $work/out and $work/err.
run_tool() {
  local start
  start=$(date +%s%N)
  wine "$exe" "$@" </dev/null >"$work/out" 2>"$work/err" &
  wait_bounded $! "$tool_limit" KILL
  status=$waited
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$status" -eq 137 ]; then problem "killed after $tool_limit s"; fi
}

# start_sim DOSNAME ARGS...: starts lpc810-sim with its link at dosdevices/DOSNAME (say
# com5) and waits for the line with its slave path.
start_sim() {
  local link=$WINEPREFIX/dosdevices/$1
  shift
  rm -f "$work/flash.bin" "$work/report.txt" "$work/sim.out"
  # Through a FIFO rather than a process substitution: the simulator stays a job of this
  # shell, so wait_bounded can wait for it.
  mkfifo "$work/sim.out"
  "$sim" --link "$link" --flash-out "$work/flash.bin" --report "$work/report.txt" \
    --idle-timeout 20 "$@" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec {sim_fd}<"$work/sim.out"
  local slave
  if ! read -r -t "$sim_limit" -u "$sim_fd" slave; then
    problem "the simulated chip did not start: $(cat "$work/sim.err")"
    stop_sim TERM
    return 1
  fi
}

# stop_sim [SIGNAL]: waits for the simulated chip, which ends when the tool closes the
# port; with SIGNAL, ends it at once. Sets $sim_status.
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  if [ $# -gt 0 ]; then kill "-$1" "$sim_pid" 2>/dev/null || true; fi
  wait_bounded "$sim_pid" "$sim_limit" TERM
  sim_status=$waited
  sim_pid=
  exec {sim_fd}<&-
}

problem() { problems+=("$1"); }

# expect_eq WHAT GOT WANT
expect_eq() {
  if [ "$2" != "$3" ]; then problem "$1: got '$2', want '$3'"; fi
}

# expect_prefix WHAT GOT PREFIX
expect_prefix() {
  case "$2" in
  "$3"*) ;;
  *) problem "$1: got '$2', want it to start with '$3'" ;;
  esac
}

# expect_same_file WHAT GOT WANT: byte for byte, with a diff of the lines when they differ.
expect_same_file() {
  if ! cmp -s "$2" "$3"; then
    problem "$1 differs (< got, > want):"$'\n'"$(diff "$2" "$3" | head -20)"
  fi
}

# Every log line starts with "YYYY/MM/DD HH:MM:SS ".
expect_stamps() {
  local stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
  if grep -Evq "$stamp" "$work/err"; then
    problem "log lines without a timestamp: $(grep -Ev "$stamp" "$work/err" | head -3)"
  fi
}

# The log without the 20-character timestamps.
untimed() { cut -c21- "$work/err"; }

# end_case NAME: counts the case and prints its problems, if any.
end_case() {
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
    printf '       %s\n' "${problems[@]}"
    echo "       log:"
    sed 's/^/         /' "$work/err" | tail -n 15
  fi
  problems=()
}

# The Windows form of an absolute path, through the prefix's Z: drive.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
