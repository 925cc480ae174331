# Sourced by demo.sh and bench.sh: a temporary folder, $work, removed at exit, and the
# simulated chip, started on demand and stopped at exit if it is still running.

work=$(mktemp -d)
sim_pid=
_sim_cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap _sim_cleanup EXIT

# start_sim BUILD ARGS...: starts BUILD/sim/lpc810-sim with ARGS, its standard output on
# descriptor 3 and its standard error in $work/sim.log, and waits for the device line it
# prints once its link is there (into $slave). Exits when it does not come up.
start_sim() {
  local build=$1
  shift
  exec 3< <(exec "$build/sim/lpc810-sim" "$@" 2>"$work/sim.log")
  sim_pid=$!
  if ! read -r -t 10 -u 3 slave; then
    echo "the simulated chip did not start:" >&2
    cat "$work/sim.log" >&2
    exit 1
  fi
}
