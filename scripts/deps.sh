# Sourced by the top-level scripts: makes sure the Debian packages a job needs are
# there, installing them when we are root and telling the user otherwise.

# need_packages PKG...: installs the missing ones (as root) or exits with the command to run.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; } ||
      { echo "could not install ${missing[*]}" >&2; exit 1; }
    return 0
  fi
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
}

core_packages=(cmake g++ make libgtest-dev libgmock-dev groff-base)
# Third-party ISP programmers that the simulator's tests run as black-box clients.
client_packages=(lpc21isp lpctools)
# scripts/package-test.sh: cpack's dependency list (dpkg-shlibdeps, file) and man -w.
package_packages=(dpkg-dev file man-db)
