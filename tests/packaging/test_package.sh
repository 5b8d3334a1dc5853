#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the .deb that scripts/packages.sh built for ARCH (default: this
# machine's): lintian finds no error and no warning, apt-get on this Debian
# release (12 or 13) can resolve its dependencies, hardening-check passes and
# the compiler flags it cannot see are in every object of ours (those three:
# check_deb.sh), it installs into an empty root with dpkg (which creates the
# system user), the files are where the man page's FILES section says (and
# nothing else is shipped but Debian's copyright and changelog), the installed
# program runs, the man page renders without warnings, purge forgets enabled
# instances, and the unit passes systemd-analyze verify and stays under an
# exposure score of 2.0.
#
#   scripts/packages.sh ARCH && tests/packaging/test_package.sh [ARCH]
#
# A cross package (arm64, armhf) is checked the same way: its architecture is
# made known to apt and to the empty root, and the installed program runs
# under qemu's user-mode emulation.
#
# Leaves the installed tree in build/release/pkg-root (this machine's
# architecture) or build/release-ARCH/pkg-root (the demo and the ARM VM
# scenarios run the packaged program from there). Needs root for dpkg and
# apt-get.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
native=$(dpkg --print-architecture)
arch=${1:-$native}

scripts/deps.sh dpkg-dev groff-base man-db systemd lintian devscripts >&2

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }
ok() { echo "ok - $*"; }

run=()
case $arch in
  "$native") ;;
  arm64) run=(qemu-aarch64-static -L /usr/aarch64-linux-gnu) ;;
  armhf) run=(qemu-arm-static -L /usr/arm-linux-gnueabihf) ;;
  *) fail "no way to run $arch programs here" ;;
esac
case $arch in
  amd64) binutils= ;;
  arm64) binutils=aarch64-linux-gnu- ;;
  armhf) binutils=arm-linux-gnueabihf- ;;
esac
if [ "$arch" != "$native" ]; then
  scripts/deps.sh qemu-user-static "crossbuild-essential-$arch" >&2
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    apt-get update -qq >&2
  fi
  build=build/release-$arch
else
  build=build/release
fi
mkdir -p "$build"

# --- the package ------------------------------------------------------------
project_version=$(sed -n 's/^project(skyvaner-bridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$repo/build/packages/skyvaner-bridge_${project_version}_$arch.deb
[ -f "$deb" ] || fail "no $deb: scripts/packages.sh $arch makes it"
field() { dpkg-deb -f "$deb" "$1"; }
want_name="$(field Package)_$(field Version)_$(field Architecture).deb"
[ "$(basename "$deb")" = "$want_name" ] || fail "file name $(basename "$deb"), Debian's would be $want_name"
[ "$(field Package)" = skyvaner-bridge ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture), build for $arch"
[ "$(field Version)" = "$project_version" ] || fail "version $(field Version), project $project_version"
changelog_version=$(dpkg-parsechangelog -S Version)
[ "$changelog_version" = "$project_version" ] || fail "debian/changelog says $changelog_version, the project $project_version"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"

# Lintian, apt-get's resolution and hardening-check (the unstripped program
# of the same build tells the compiler flags).
tests/packaging/check_deb.sh "$arch" "$deb" "$repo/build/deb-$arch/skyvaner-bridge" || fail "check_deb.sh"

# --- installed into an empty root ------------------------------------------
root=$repo/$build/pkg-root
rm -rf "$root"
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
# An empty root of the package's own architecture.
if [ "$arch" != "$native" ]; then
  dpkg --root="$root" --add-architecture "$arch"
fi
# The tree has no libraries (hence --force-depends) and no shell: the
# maintainer scripts run from here and see DPKG_ROOT, so they leave systemd
# alone, and systemd-sysusers (this machine's) creates the user in the tree.
out=$(dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" 2>&1) || fail "dpkg -i: $out"
[ "$(dpkg-query --root="$root" -W -f='${Status}' skyvaner-bridge)" = "install ok installed" ] ||
  fail "dpkg status: $(dpkg-query --root="$root" -W -f='${Status}' skyvaner-bridge)"

# A system user with no home and no login, in a group of its own.
user=$(grep '^_skyvaner-bridge:' "$root/etc/passwd" || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ -n "$user" ] && [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] &&
  [ "$shell" = /usr/sbin/nologin ] || fail "user _skyvaner-bridge in the tree's passwd: ${user:-none}"
grep -q "^_skyvaner-bridge:x:$gid:\$" "$root/etc/group" || fail "no group _skyvaner-bridge ($gid) of its own"
ok "system user $user"

# Only libc6, at the newest glibc symbol version the program needs (older
# would install where it cannot run, newer would refuse systems it runs on).
needed=$("${binutils}objdump" -T "$root/usr/bin/skyvaner-bridge" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
[ -n "$needed" ] || fail "no glibc symbol versions in /usr/bin/skyvaner-bridge"
want_depends="libc6 (>= $needed)"
[ "$(field Depends)" = "$want_depends" ] || fail "Depends: $(field Depends); want $want_depends"
ok "Depends: $(field Depends)"

# Where this machine's start files carry the architecture's control-flow note
# (Debian 13's arm64 ones do), the program must carry it too: only an object
# of ours without it could drop it. check_deb.sh has hardening-check look at
# it; elsewhere the note cannot be there (check_deb.sh says why).
case $arch in
  amd64) note='x86 feature: IBT, SHSTK' ;;
  arm64) note='AArch64 feature: BTI, PAC' ;;
  *) note= ;;
esac
start=$("${binutils}gcc" -print-file-name=Scrt1.o)
if [ -n "$note" ] && readelf -n "$start" | grep -q "Properties: $note"; then
  readelf -n "$root/usr/bin/skyvaner-bridge" | grep -q "Properties: $note" ||
    fail "$start is marked '$note', the program is not"
  ok "the program is marked '$note', as this machine's start files are"
fi

mapfile -t shipped < <(dpkg-query --root="$root" -L skyvaner-bridge | while read -r f; do
  [ -d "$root$f" ] || [[ $f == /usr/share/doc/skyvaner-bridge/* ]] || echo "$f"; done | LC_ALL=C sort)
for f in copyright changelog.gz; do
  [ -f "$root/usr/share/doc/skyvaner-bridge/$f" ] || fail "no /usr/share/doc/skyvaner-bridge/$f"
done
page=$root/usr/share/man/man8/skyvaner-bridge.8.gz
[ -f "$page" ] || fail "no man page at /usr/share/man/man8/skyvaner-bridge.8.gz; shipped: ${shipped[*]}"
# FILES: each .I line up to the next section is a path.
mapfile -t documented < <(zcat "$page" | awk '/^\.SH /{ on = ($2 == "FILES") } on && /^\.I \//{ sub(/^\.I /, ""); gsub(/\\-/, "-"); print }' | LC_ALL=C sort)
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
warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
[ "$(man -M "$root/usr/share/man" -w 8 skyvaner-bridge)" = "$page" ] || fail "man -M does not find the page"
rendered=$(MANWIDTH=80 man -l "$page" 2>"$build/man.err")
[ ! -s "$build/man.err" ] || fail "man -l: $(cat "$build/man.err")"
for s in SYNOPSIS OUTPUT MESSAGES "EXIT STATUS" FILES; do grep -q "^$s" <<<"$rendered" || fail "man page has no $s"; done
ok "man page renders without warnings"

# --- unit ---------------------------------------------------------------------
units=$root/usr/lib/systemd/system
unit=$units/skyvaner-bridge@.service
grep -qx 'ExecStart=/usr/bin/skyvaner-bridge %i' "$unit" || fail "ExecStart is not /usr/bin/skyvaner-bridge %i"
grep -qx 'Type=notify' "$unit" && grep -qx 'NotifyAccess=main' "$unit" || fail "the unit is not Type=notify, NotifyAccess=main"
# A start that fails before the program runs fails the unit, and the retry
# starts it again later; the statuses it retries are the ones the unit
# keeps from restarting at once.
grep -qx 'OnFailure=skyvaner-bridge-retry@%i.service' "$unit" || fail "the unit has no OnFailure= retry"
for f in skyvaner-bridge-retry@.service skyvaner-bridge@.timer; do
  grep -qx 'PartOf=skyvaner-bridge@%i.service' "$units/$f" || fail "$f does not end with a stop of the unit"
done
# systemd-analyze wants the program at ExecStart's path: point it at the
# tree (quoted: the checkout's path may hold a space).
check=$repo/$build/pkg-check
rm -rf "$check"
mkdir -p "$check"
sed "s|^ExecStart=/usr/bin/\([^ ]*\)|ExecStart=\"$root/usr/bin/\1\"|" "$unit" > "$check/skyvaner-bridge@.service"
cp "$units/skyvaner-bridge-retry@.service" "$units/skyvaner-bridge@.timer" "$check/"
instance="$check/skyvaner-bridge@.service:skyvaner-bridge@127.0.0.1:10110.service"
# MANPATH: Documentation=man:skyvaner-bridge(8) must resolve to the installed page.
verify=$(cd "$check" && MANPATH=$root/usr/share/man systemd-analyze verify "$instance" \
  "$check/skyvaner-bridge-retry@.service:skyvaner-bridge-retry@127.0.0.1:10110.service" \
  "$check/skyvaner-bridge@.timer:skyvaner-bridge@127.0.0.1:10110.timer" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
ok "systemd-analyze verify: the unit, its retry and its timer"
security=$(systemd-analyze security --offline=yes --threshold=20 "$instance" 2>&1) ||
  fail "systemd-analyze security (threshold 2.0): $(tail -n 3 <<<"$security")"
score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")
[ -n "$score" ] || fail "no exposure score: $security"
ok "systemd-analyze security: exposure $score"

# --- purge --------------------------------------------------------------------
# Enabled instances are links to the template; purge takes them away and
# nothing else.
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/skyvaner-bridge@.service "$wants/skyvaner-bridge@127.0.0.1:10110.service"
ln -s /usr/lib/systemd/system/other.service "$wants/other.service"
purge=$root.purge
rm -rf "$purge"
cp -a "$root" "$purge"
out=$(dpkg --root="$purge" --force-depends --force-script-chrootless --purge skyvaner-bridge 2>&1) || fail "dpkg --purge: $out"
[ ! -e "$purge/etc/systemd/system/multi-user.target.wants/skyvaner-bridge@127.0.0.1:10110.service" ] &&
  [ ! -e "$purge/usr/bin/skyvaner-bridge" ] || fail "purge left the enabled instance or the program behind"
[ -L "$purge/etc/systemd/system/multi-user.target.wants/other.service" ] || fail "purge removed another unit's link"
rm -rf "$purge" "$wants"
ok "purge forgets enabled instances"
echo "test_package: OK"
