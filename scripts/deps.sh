# Sourced by the top-level scripts: makes sure the Debian packages a job needs are
# there, installing them when we are root and telling the user otherwise.

# need_packages [--no-install-recommends] PKG...: installs the missing ones (as root) or
# exits with the command to run.
need_packages() {
  local missing=() opts=()
  local p
  if [ "${1:-}" = --no-install-recommends ]; then
    opts=("$1")
    shift
  fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}" >&2
    # Another install running (unattended upgrades, a second script) holds the package
    # manager's lock: wait for it (up to 10 minutes) instead of failing at once.
    local lock=(-o DPkg::Lock::Timeout=600)
    DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q "${opts[@]}" "${missing[@]}" >/dev/null ||
      { apt-get "${lock[@]}" update -q >/dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q "${opts[@]}" "${missing[@]}" >/dev/null; } ||
      { echo "could not install ${missing[*]}" >&2; exit 1; }
    return 0
  fi
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${opts[*]} ${missing[*]}" >&2
  exit 1
}

# What each script needs from Debian, in one place; the README quotes these lists.
# demo.sh: build the tool, the simulator and the sample, and run them.
build_packages=(cmake g++ make)
# test.sh: the suites (GoogleTest, groff for the manual pages), the two third-party
# ISP programmers that the simulator's tests run as black-box clients, GNU time for
# bench.sh's test, and the ARM binutils that build an LPC810 program's ELF file and run
# the command flash810 gives for one.
test_packages=("${build_packages[@]}" libgtest-dev libgmock-dev groff-base lpc21isp lpctools time
  binutils-arm-none-eabi)
# bench.sh: the build, and GNU time for each client's CPU time and peak memory.
bench_packages=("${build_packages[@]}" time)
# scripts/windows-tests.sh (test.sh runs it when these are there; CI installs them).
windows_packages=(g++-mingw-w64-x86-64 wine64 wine)
# scripts/package-test.sh: cpack's dependency list (dpkg-shlibdeps, file), man -w and
# the pages themselves, Debian's package checker and hardening-check (devscripts).
package_packages=(dpkg-dev file man-db groff-base lintian devscripts)
