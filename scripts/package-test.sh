#!/usr/bin/env bash
# Builds the Debian package and the tarball with the README's commands (no test suites),
# checks what they hold and that lintian accepts the .deb, builds them again from a copy
# in another folder as a fresh clone on a machine without GoogleTest would and compares
# the bytes, installs the .deb with
# dpkg, checks the installed programs' hardening, their bash completion and their run
# (the sample image flashed into the installed lpc810-sim with the installed flash810,
# both found on PATH), and removes the package again. lpc8xx is checked where the tree
# builds it. Installs a package, so it needs
# root: CI runs it after test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

fail() {
  echo "package test: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "installs a package with dpkg: run it as root"
need_packages "${build_packages[@]}" "${package_packages[@]}"
if dpkg-query -W -f='${Status}' flash810 2>/dev/null | grep -q "ok installed"; then
  fail "a flash810 package is installed already; this test would replace and remove it"
fi

build=build/package
work=$(mktemp -d)
installed=
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then dpkg --purge flash810 >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Build: the README's commands, which leave the test suites out ----
echo "== package: configure, build, cpack"
rm -rf "$build"
cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null
suites=$(find "$build" -name '*_tests' -type f -perm -u+x)
[ -z "$suites" ] || fail "-DBUILD_TESTING=OFF still built test suites: $suites"
(cd "$build" && cpack -G DEB && cpack -G TGZ) >"$work/cpack.out" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.out")"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/flash810_${version}_$(dpkg --print-architecture).deb
tgz=$build/flash810-$version-Linux.tar.gz
[ -f "$deb" ] || fail "no $deb"
[ -f "$tgz" ] || fail "no $tgz"
echo "built $deb ($(stat -c %s "$deb") bytes) and $tgz"
# The programs the tree builds: lpc8xx beside the other two where it has it.
programs=(flash810 lpc810-sim)
if [ -n "$(find "$build" -maxdepth 2 -name lpc8xx -type f -perm -u+x)" ]; then
  programs+=(lpc8xx)
else
  echo "note: this tree builds no lpc8xx; its files are not looked for"
fi

# ---- What the packages hold ----
files=(bin/flash810 bin/lpc810-sim share/man/man1/flash810.1.gz share/man/man1/lpc810-sim.1.gz
  share/doc/flash810/copyright share/doc/flash810/changelog.gz share/doc/flash810/README.md
  share/bash-completion/completions/flash810 share/bash-completion/completions/lpc810-sim
  bin/flash810-board-test libexec/flash810/flash810-board share/man/man1/flash810-board-test.1.gz)
if [[ " ${programs[*]} " == *" lpc8xx "* ]]; then
  files+=(bin/lpc8xx share/man/man1/lpc8xx.1.gz share/bash-completion/completions/lpc8xx)
fi
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.list"
tar -tzf "$tgz" >"$work/tgz.list"
for f in "${files[@]}"; do
  grep -qx "./usr/$f" "$work/deb.list" || fail "$deb lacks /usr/$f"
  grep -qx "flash810-$version-Linux/$f" "$work/tgz.list" || fail "$tgz lacks $f"
done
[ "$(dpkg-deb -f "$deb" Section)" = electronics ] || fail "section: $(dpkg-deb -f "$deb" Section)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
  [[ $depends == *"$lib ("* ]] || fail "Depends lacks $lib: $depends"
done
# Every file time is the last commit's unless the caller set SOURCE_DATE_EPOCH.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
if [ -n "$epoch" ]; then
  times=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --utc --full-time | awk '{print $4 " " $5}' | sort -u)
  [ "$times" = "$(date -u -d "@$epoch" '+%F %T')" ] ||
    fail "file times in $deb: $times; want the last commit's, $(date -u -d "@$epoch" '+%F %T')"
fi
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer == *" <"*@*">" ]] || fail "Maintainer is not \"Name <address>\": $maintainer"

# ---- Debian's checker: not one tag, not even a pedantic one ----
lintian -I -E --pedantic "$deb" >"$work/lintian.out" 2>&1 || true
# (root gets a warning about itself, not about the package)
tags=$(grep -v "running with root privileges is not recommended" "$work/lintian.out" || true)
[ -z "$tags" ] || fail "lintian -I -E --pedantic $deb:"$'\n'"$tags"
echo "lintian -I -E --pedantic: no tags"

# ---- Reproducible: a copy in another folder, built later, gives the same bytes ----
# The copy takes the working tree as it is, .git included (the packages' times come
# from the last commit), with fresh file times. It is configured as a fresh clone on a
# machine without GoogleTest would be; only what the packages hold is built.
echo "== package: a second build from a copy in another folder, without GoogleTest"
mkdir "$work/copy"
tar --exclude=./build --exclude=./_CPack_Packages -cf - . | tar -C "$work/copy" -xmf -
build2=$work/copy/elsewhere
cmake -S "$work/copy" -B "$build2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >/dev/null 2>"$work/configure.err" || fail "second build: configure failed: $(cat "$work/configure.err")"
notices=$(grep -c "GoogleTest not found" "$work/configure.err" || true)
[ "$notices" -eq 1 ] || fail "want one notice about GoogleTest, got $notices: $(cat "$work/configure.err")"
cmake --build "$build2" -j2 --target "${programs[@]}" flash810-board package-files >/dev/null ||
  fail "second build: build failed"
(cd "$build2" && cpack -G DEB && cpack -G TGZ) >"$work/cpack2.out" 2>&1 ||
  fail "second build: cpack failed: $(cat "$work/cpack2.out")"
for p in "$deb" "$tgz"; do
  cmp "$p" "$build2/$(basename "$p")" >/dev/null ||
    fail "$(basename "$p") differs between two builds of the same sources"
done
echo "the second build gave the same $(basename "$deb") and $(basename "$tgz"), byte for byte"

# ---- Install ----
# excluded PATH: whether dpkg's configuration here keeps PATH out of installs (trimmed
# container images exclude /usr/share/man/* and /usr/share/doc/*). The last matching rule
# wins, as in dpkg.
excluded() {
  local verdict=include f line kind pattern
  for f in /etc/dpkg/dpkg.cfg.d/* /etc/dpkg/dpkg.cfg; do
    [ -f "$f" ] || continue
    while read -r line; do
      case $line in
      path-exclude*) kind=exclude ;;
      path-include*) kind=include ;;
      *) continue ;;
      esac
      pattern=$(sed 's/^[=[:space:]]*//' <<<"${line#path-"$kind"}")
      # shellcheck disable=SC2053  # the pattern is a glob on purpose
      if [[ $1 == $pattern ]]; then verdict=$kind; fi
    done <"$f"
  done
  [ "$verdict" = exclude ]
}
pages=(/usr/share/man/man1/flash810-board-test.1.gz) completions=()
for p in "${programs[@]}"; do
  pages+=("/usr/share/man/man1/$p.1.gz")
  completions+=("/usr/share/bash-completion/completions/$p")
done
# flash810(1) sends readers to the README for the wiring.
readme=/usr/share/doc/flash810/README.md
dpkg_options=()
for f in "${pages[@]}" "$readme"; do
  if excluded "$f"; then
    echo "note: dpkg's configuration here excludes $f from installs; taking it in with --path-include"
    dpkg_options+=("--path-include=$f")
  fi
done
echo "== package: dpkg -i, then the installed programs"
installed=yes
dpkg "${dpkg_options[@]}" -i "$deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.out")"

for p in "${programs[@]}"; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p on PATH is \"$(command -v "$p")\", not /usr/bin/$p"
  [ "$(man -w "$p" 2>&1)" = "/usr/share/man/man1/$p.1.gz" ] || fail "man -w $p: $(man -w "$p" 2>&1)"
done
cmp "$readme" README.md >/dev/null || fail "$readme is not this README.md"

# Hardening, as Debian checks it. Control flow integrity is left out: Debian 12's C
# library start files carry no IBT/SHSTK mark, so no program linked against them gets
# one, Debian's own included. Stack clash probes appear only in a function whose frame
# is bigger than a page, so hardening-check says "unknown" for a program without one,
# however it was built: a "yes" counts, and otherwise the flag must be in the build.
clash=0
for p in "${programs[@]}"; do
  report=$(hardening-check --nocfprotection "/usr/bin/$p" 2>&1) ||
    fail "hardening-check /usr/bin/$p:"$'\n'"$report"
  for item in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    grep -q "^ $item: yes" <<<"$report" || fail "hardening-check /usr/bin/$p: $item is not yes:"$'\n'"$report"
  done
  grep -q -- -fstack-clash-protection "$build"/*/CMakeFiles/"$p".dir/flags.make ||
    fail "$p was built without -fstack-clash-protection"
  if grep -q "^ Stack clash protection: yes" <<<"$report"; then
    clash=$((clash + 1))
  elif ! grep -q "^ Stack clash protection: unknown" <<<"$report"; then
    fail "hardening-check /usr/bin/$p: stack clash protection is neither yes nor unknown:"$'\n'"$report"
  fi
done
echo "hardening-check: PIE, stack protector, fortify, RELRO and BIND_NOW in ${programs[*]};" \
  "stack clash probes seen in $clash, asked for in all"

# The completion as installed, in a non-interactive bash, with ports of its own.
bash --norc --noprofile completion/completion_test.sh "${completions[0]%/*}" /usr/bin/lpc810-sim \
  >"$work/completion.out" 2>&1 || fail "the installed bash completion: $(cat "$work/completion.out")"
if [[ " ${programs[*]} " == *" lpc8xx "* ]]; then
  bash --norc --noprofile completion/lpc8xx_test.sh "${completions[0]%/*}" /usr/bin/lpc8xx \
    >"$work/completion.out" 2>&1 || fail "the installed lpc8xx completion: $(cat "$work/completion.out")"
  status=0
  lpc8xx --help >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "lpc8xx --help: status $status: $(cat "$work/out")"
  [ "$(lpc8xx --version)" = "lpc8xx $version" ] || fail "lpc8xx --version: $(lpc8xx --version)"
fi
echo "the installed bash completion offers the options, the serial ports, the rates and the files"

status=0
flash810 -h >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "flash810 -h: status $status, want 2"
[ ! -s "$work/out" ] || fail "flash810 -h wrote to stdout: $(cat "$work/out")"
[ "$(head -n 1 "$work/err")" = "Usage of flash810:" ] || fail "flash810 -h: $(head -n 1 "$work/err")"

[ "$(lpc810-sim --version)" = "lpc810-sim $version" ] || fail "lpc810-sim --version: $(lpc810-sim --version)"

# The sample image into the simulated chip, both programs as installed.
image=$build/sample/blinky.bin
exec 3< <(exec lpc810-sim --link "$work/tty" --flash-out "$work/flash.bin" --idle-timeout 30 \
  2>"$work/sim.log")
sim_pid=$!
read -r -t 10 -u 3 slave || fail "lpc810-sim did not start: $(cat "$work/sim.log")"
status=0
flash810 -port "$work/tty" -baud 115200 -verify "$image" 2>"$work/run.log" || status=$?
[ "$status" -eq 0 ] || fail "flash810 into lpc810-sim on $slave: status $status: $(tail -n 3 "$work/run.log")"
[[ $(tail -n 1 "$work/run.log") == *" done!" ]] || fail "flash810 did not end with done!"
status=0
wait "$sim_pid" || status=$?
sim_pid=
[ "$status" -eq 0 ] || fail "lpc810-sim: status $status: $(cat "$work/sim.log")"
cmp -n "$(stat -c %s "$image")" "$image" "$work/flash.bin" || fail "the simulated flash differs from $image"
echo "flashed $image into the installed lpc810-sim with the installed flash810"

# The board test as a board owner without a checkout starts it: the rehearsal.
mkdir "$work/board"
status=0
(cd "$work/board" && timeout -k 5 300 flash810-board-test --sim </dev/null >"$work/board.out" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "flash810-board-test --sim: status $status: $(tail -n 5 "$work/board.out")"
grep -q '^Step 4: PASS' "$work/board.out" || fail "flash810-board-test --sim: the boot check did not pass: $(cat "$work/board.out")"
echo "the installed flash810-board-test --sim passed: $(grep '^Result:' "$work/board.out")"

# ---- Remove ----
dpkg -r flash810 >"$work/dpkg.out" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.out")"
installed=
for f in "${programs[@]/#//usr/bin/}" /usr/bin/flash810-board-test /usr/libexec/flash810 "${pages[@]}" "${completions[@]}" /usr/share/doc/flash810; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
if dpkg-query -W -f='${Status}' flash810 2>/dev/null | grep -q "ok installed"; then
  fail "dpkg still lists flash810 as installed"
fi
echo "package test passed: built, installed, ran and removed $(basename "$deb")"
