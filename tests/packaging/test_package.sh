#!/usr/bin/env bash
# Builds the .deb, installs it into an empty root with dpkg, and checks that
# the files are where the man page's FILES section says (and nothing else is
# shipped), that the installed program runs, that the man page renders
# without warnings, that apt-get on this Debian 12 can resolve its
# dependencies, and that the unit passes systemd-analyze verify and stays
# under an exposure score of 2.0.
#
#   tests/packaging/test_package.sh [BUILD_DIR]     (default build/release)
#
# A cross build (scripts/packages.sh makes build/release-arm64 and -armhf) is
# checked the same way: its architecture is made known to apt and to the empty
# root, and the installed program runs under qemu's user-mode emulation.
#
# Leaves the installed tree in BUILD_DIR/pkg-root (the demo test runs the
# packaged program from there). Needs root for dpkg and apt-get.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=${1:-build/release}

scripts/deps.sh cmake g++ make dpkg-dev groff-base man-db systemd >&2

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${JOBS:-2}" --target skyvaner-bridge >/dev/null

native=$(dpkg --print-architecture)
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=${arch:-$native}
run=()
case $arch in
  "$native") ;;
  arm64) run=(qemu-aarch64-static -L /usr/aarch64-linux-gnu) ;;
  armhf) run=(qemu-arm-static -L /usr/arm-linux-gnueabihf) ;;
  *) fail "no way to run $arch programs here" ;;
esac
if [ "$arch" != "$native" ]; then
  scripts/deps.sh qemu-user-static "crossbuild-essential-$arch" >&2
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    apt-get update -qq >&2
  fi
fi

# --- the package ------------------------------------------------------------
rm -f "$build"/skyvaner-bridge_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || fail "cpack: $(tail -n 20 "$build/cpack.log")"
debs=("$build"/skyvaner-bridge_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${debs[*]}"
deb=$(realpath "${debs[0]}")
field() { dpkg-deb -f "$deb" "$1"; }
want_name="$(field Package)_$(field Version)_$(field Architecture).deb"
[ "$(basename "$deb")" = "$want_name" ] || fail "file name $(basename "$deb"), Debian's would be $want_name"
[ "$(field Package)" = skyvaner-bridge ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture), build for $arch"
project_version=$(sed -n 's/^project(skyvaner-bridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Version)" = "$project_version" ] || fail "version $(field Version), project $project_version"
# Only libc6, at the newest glibc symbol version the program needs: older
# would install where it cannot run, newer would refuse systems it runs on.
objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build/CMakeCache.txt")
needed=$("${objdump:-objdump}" -T "$build/skyvaner-bridge" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
[ -n "$needed" ] || fail "no glibc symbol versions in $build/skyvaner-bridge"
[ "$(field Depends)" = "libc6 (>= $needed)" ] || fail "Depends: $(field Depends); the program needs libc6 (>= $needed)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"
ok "$(basename "$deb"): $(field Depends)"

# apt-get resolves the dependencies against this Debian 12 (simulated: the
# machine is left as it is).
sim=$(apt-get install -s --reinstall "$deb" 2>&1) || fail "apt-get install -s: $sim"
grep -Eq "^Inst skyvaner-bridge(:$arch)? " <<<"$sim" || fail "apt-get would not install it: $sim"
ok "apt-get install ./$(basename "$deb") resolves"

# --- installed into an empty root ------------------------------------------
root=$repo/$build/pkg-root
rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
# An empty root of the package's own architecture.
if [ "$arch" != "$native" ]; then
  dpkg --root="$root" --add-architecture "$arch"
fi
# The tree has no libraries (hence --force-depends) and no shell: the
# maintainer scripts run from here and see DPKG_ROOT, so they do nothing.
out=$(dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" 2>&1) || fail "dpkg -i: $out"
[ "$(dpkg-query --root="$root" -W -f='${Status}' skyvaner-bridge)" = "install ok installed" ] ||
  fail "dpkg status: $(dpkg-query --root="$root" -W -f='${Status}' skyvaner-bridge)"

mapfile -t shipped < <(dpkg-query --root="$root" -L skyvaner-bridge | while read -r f; do
  [ -d "$root$f" ] || echo "$f"; done | LC_ALL=C sort)
page=$root/usr/share/man/man8/skyvaner-bridge.8
[ -f "$page" ] || fail "no man page at /usr/share/man/man8/skyvaner-bridge.8; shipped: ${shipped[*]}"
# FILES: each .I line up to the next section is a path.
mapfile -t documented < <(awk '/^\.SH /{ on = ($2 == "FILES") } on && /^\.I \//{ sub(/^\.I /, ""); gsub(/\\-/, "-"); print }' "$page" | LC_ALL=C sort)
[ ${#documented[@]} -ge 2 ] || fail "FILES lists ${documented[*]:-nothing}"
[ "${documented[*]}" = "${shipped[*]}" ] || fail "man page FILES: ${documented[*]}; package: ${shipped[*]}"
for f in "${documented[@]}"; do [ -f "$root$f" ] || fail "$f missing in the tree"; done
[ -x "$root/usr/bin/skyvaner-bridge" ] || fail "/usr/bin/skyvaner-bridge is not executable"
# The program is of the package's architecture (armhf: ARMv7 EABI hard float).
case $arch in
  amd64) want_elf='ELF64 Advanced Micro Devices X86-64' ;;
  arm64) want_elf='ELF64 AArch64' ;;
  armhf) want_elf='ELF32 ARM Version5 EABI, hard-float ABI' ;;
  *) want_elf=? ;;
esac
elf=$(readelf -h "$root/usr/bin/skyvaner-bridge" | sed -n 's/^ *\(Class\|Machine\): *//p; s/^ *Flags: *0x[0-9a-f]*,* *//p' | xargs)
[ "$elf" = "$want_elf" ] || fail "/usr/bin/skyvaner-bridge is $elf, not $want_elf"
ok "installed files are the man page's FILES: ${documented[*]}"

set +e
usage=$("${run[@]}" "$root/usr/bin/skyvaner-bridge")
rc=$?
set -e
[ $rc = 2 ] && [ "$usage" = "Please provide a host:port string - eg 0.0.0.0:3000 " ] ||
  fail "installed program without arguments: exit $rc, $usage"
ok "installed program runs (usage, exit 2)"

# --- man page ---------------------------------------------------------------
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
[ "$(man -M "$root/usr/share/man" -w 8 skyvaner-bridge)" = "$page" ] || fail "man -M does not find the page"
rendered=$(MANWIDTH=80 man -l "$page" 2>"$build/man.err")
[ ! -s "$build/man.err" ] || fail "man -l: $(cat "$build/man.err")"
for s in SYNOPSIS OUTPUT MESSAGES "EXIT STATUS" FILES; do grep -q "^$s" <<<"$rendered" || fail "man page has no $s"; done
ok "man page renders without warnings"

# --- unit ---------------------------------------------------------------------
unit=$root/usr/lib/systemd/system/skyvaner-bridge@.service
grep -qx 'ExecStart=/usr/bin/skyvaner-bridge %i' "$unit" || fail "ExecStart is not /usr/bin/skyvaner-bridge %i"
grep -qx 'Type=notify' "$unit" && grep -qx 'NotifyAccess=main' "$unit" || fail "the unit is not Type=notify, NotifyAccess=main"
# systemd-analyze wants the program at ExecStart's path: point it at the tree.
check=$repo/$build/pkg-check
rm -rf "$check"
mkdir -p "$check"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" > "$check/skyvaner-bridge@.service"
instance="$check/skyvaner-bridge@.service:skyvaner-bridge@127.0.0.1:10110.service"
# MANPATH: Documentation=man:skyvaner-bridge(8) must resolve to the installed page.
verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$instance" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
ok "systemd-analyze verify"
security=$(systemd-analyze security --offline=yes --threshold=20 "$instance" 2>&1) ||
  fail "systemd-analyze security (threshold 2.0): $(tail -n 3 <<<"$security")"
score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")
[ -n "$score" ] || fail "no exposure score: $security"
ok "systemd-analyze security: exposure $score"
echo "test_package: OK"
