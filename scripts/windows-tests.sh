#!/usr/bin/env bash
# Cross-builds flash810.exe (and lpc8xx.exe, where the tree has it) with MinGW-w64
# (warnings as errors) and runs their tests under Wine against the native simulated chip.
# Called by test.sh after the native suites, whose build/test holds the lpc810-sim used
# here; runs on its own as well. Needs "${windows_packages[@]}" from scripts/deps.sh, and
# groff (in "${test_packages[@]}") for the manual pages in the zip.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/windows
sim=build/test/sim/lpc810-sim
oracle=build/test/tests/support/flash810-oracle

if [ ! -x "$sim" ] || [ ! -x "$oracle" ]; then
  echo "== build/test: build the simulated chip and the oracle"
  mkdir -p build
  cmake -S . -B build/test -DWERROR=ON >build/test.configure.log ||
    { cat build/test.configure.log; exit 1; }
  cmake --build build/test -j2 --target lpc810-sim flash810-oracle
fi

echo "== $build: cross-build flash810.exe"
mkdir -p build
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DWERROR=ON -DBUILD_TESTING=OFF >"$build.configure.log" ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j2

exe=$build/app/flash810.exe
# lpc8xx.exe where the tree builds it; its cases are skipped, with a line, where not.
lpc8xx_exe=$(find "$build" -maxdepth 2 -name lpc8xx.exe -type f | head -n 1)
programs=("$exe")
if [ -n "$lpc8xx_exe" ]; then programs+=("$lpc8xx_exe"); fi
# The executables must run on a bare Windows: no MinGW runtime DLL beside the system's.
for program in "${programs[@]}"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$program" | grep -i 'DLL Name')
  if grep -Eiq 'libstdc|libgcc|libwinpthread' <<<"$dlls"; then
    echo "$(basename "$program") needs MinGW runtime DLLs:"$'\n'"$dlls" >&2
    exit 1
  fi
done

# The zip for Windows users: the programs, their manual pages as text, the README and the
# licence.
(cd "$build" && cpack -G ZIP >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=$build/flash810-$version-win64.zip
listing=$(cmake -E tar tf "$zip")
zipped=(bin/flash810.exe doc/flash810.txt README.md LICENSE.txt)
if [ -n "$lpc8xx_exe" ]; then zipped+=(bin/lpc8xx.exe doc/lpc8xx.txt); fi
for f in "${zipped[@]}"; do
  if ! grep -qx "flash810-$version-win64/$f" <<<"$listing"; then
    echo "$zip lacks $f; it holds:"$'\n'"$listing" >&2
    exit 1
  fi
done
# The page as it comes out of the zip: the whole reference, for Notepad: printable ASCII
# only (groff leaves out what it cannot show, and warns), every line ending in CRLF.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip")
# page_problems PAGE SECTION...: what is wrong with the page as text.
page_problems() {
  local page=$1 section
  shift
  if LC_ALL=C grep -q $'[^\r -~]' "$page"; then problems+=("a character other than printable ASCII"); fi
  if grep -qv $'\r$' "$page"; then problems+=("a line that does not end in CRLF"); fi
  for section in "$@"; do
    grep -qx "$section"$'\r' "$page" || problems+=("no $section section")
  done
  grep -q "^flash810 $version " "$page" || problems+=("no version $version in the footer")
}
check_page() {
  problems=()
  page_problems "$unpacked/flash810-$version-win64/doc/$1" "${@:2}"
  if [ ${#problems[@]} -gt 0 ]; then
    echo "doc/$1 in $zip:" >&2
    printf '  %s\n' "${problems[@]}" >&2
    exit 1
  fi
}
check_page flash810.txt NAME SYNOPSIS OPTIONS "THE LOG" "EXIT STATUS" TIME-OUTS FAILURES \
  "PUTTING THE CHIP INTO ISP MODE" EXAMPLES
if [ -n "$lpc8xx_exe" ]; then
  check_page lpc8xx.txt NAME SYNOPSIS COMMANDS OPTIONS "RESET AND ISP LINES" \
    "STARTING THE PROGRAM" "EXIT STATUS" EXAMPLES
fi
echo "== $build: $zip ($(stat -c %s "$zip") bytes)"

echo "== $build: tests under Wine"
if [ -z "$lpc8xx_exe" ]; then echo "   (lpc8xx.exe is not built: its cases are skipped)"; fi
bash tests/wine/run.sh "$exe" "$sim" "$oracle" ${lpc8xx_exe:+"$lpc8xx_exe"}
