#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a .deb of ours with this machine's Debian tools (Debian 12's or 13's):
# lintian finds no error and no warning, apt-get here can resolve its
# dependencies, and the program passes hardening-check, whose blind spots are
# read off the compiler flags recorded in the unstripped program (the same
# build, by its build ID) and named in the output.
#
#   tests/packaging/check_deb.sh ARCH DEB UNSTRIPPED
#
# test_package.sh runs it on the package just built; tests/debian13/run.sh
# runs it in a Debian 13 root on the packages built on Debian 12, which
# Debian 13 users install too. Needs root for apt-get.
set -euo pipefail
[ $# = 3 ] || { echo "usage: $0 ARCH DEB UNSTRIPPED" >&2; exit 2; }
arch=$1 deb=$(realpath "$2") unstripped=$3
native=$(dpkg --print-architecture)
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
"$scripts/deps.sh" dpkg-dev lintian devscripts binutils >&2
release=$(. /etc/os-release && echo "$PRETTY_NAME")

fail() { echo "check_deb: FAIL ($arch, $release): $*" >&2; exit 1; }
ok() { echo "ok - $*"; }
[ -f "$deb" ] || fail "no $deb"

# Lintian with every tag shown: errors and warnings fail, informational and
# pedantic ones are printed for a human to judge.
lint=$(lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1) || fail "lintian: $lint"
lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
ok "lintian $(dpkg-query -W -f='${Version}' lintian): ${lint:-no tags}"

# apt-get resolves the dependencies against this release (simulated: the
# machine is left as it is).
if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
  apt-get update -qq >&2
fi
sim=$(apt-get install -s --reinstall "$deb" 2>&1) || fail "apt-get install -s: $sim"
grep -Eq "^Inst skyvaner-bridge(:$arch)? " <<<"$sim" || fail "apt-get would not install it: $sim"
ok "apt-get install ./$(basename "$deb") resolves on $release (Depends: $(dpkg-deb -f "$deb" Depends))"

# --- hardening ----------------------------------------------------------------
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
program=$tree/usr/bin/skyvaner-bridge
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
[ -f "$unstripped" ] && [ -n "$(build_id "$program")" ] && [ "$(build_id "$unstripped")" = "$(build_id "$program")" ] ||
  fail "$unstripped is not the packaged program's build"

# hardening-check looks for x86's CET note and (Debian 13's) AArch64's BTI/PAC
# note on every architecture, and for stack clash probes in x86 code only.
# The linker marks a program with its architecture's note only when every
# object linked in has it, and the start files and static runtime of Debian's
# toolchains have none on amd64 (12 and 13) and on arm64 (12: glibc's crt1.o
# and crti.o, GCC 12's crtbegin, libgcc and libstdc++). So a note that is
# there is checked; one that is not, and what hardening-check cannot see on
# an architecture, is skipped, said so below, and read off the flags of every
# object of ours instead, where a flag exists (test_package.sh also requires
# the note where the build machine's start files carry it).
skip=() unseen=() flags=(-fstack-protector-strong -fstack-clash-protection)
branch_check=0
help=$(hardening-check --help 2>&1 || true)
[[ $help == *--nobranchprotection* ]] && branch_check=1
has_note() { readelf -n "$program" | grep -q "Properties: $1"; }
case $arch in
  amd64)
    flags+=(-fcf-protection=full)
    if has_note 'x86 feature: IBT, SHSTK'; then
      unseen+=("control flow integrity: checked by hardening-check (CET note); -fcf-protection=full is in every object of ours")
    else
      skip+=(--nocfprotection)
      unseen+=("control flow integrity: NOT SEEN by hardening-check: no CET note, as the start files it was linked with carry none (Debian's glibc crt1.o, crti.o on Debian 12 and 13 alike); -fcf-protection=full is in every object of ours")
    fi
    if [ $branch_check = 1 ]; then
      skip+=(--nobranchprotection)
      unseen+=("branch protection: not asked: the BTI/PAC note is AArch64's, x86's counterpart is the CET note")
    fi ;;
  arm64)
    flags+=(-mbranch-protection=standard)
    skip+=(--nocfprotection)
    unseen+=("control flow integrity: not asked: the CET note is x86's, ARM's counterpart is branch protection")
    if [ $branch_check = 0 ]; then
      unseen+=("branch protection: this hardening-check has no such check; -mbranch-protection=standard is in every object of ours")
    elif has_note 'AArch64 feature: BTI, PAC'; then
      unseen+=("branch protection: checked by hardening-check (BTI, PAC note); -mbranch-protection=standard is in every object of ours")
    else
      skip+=(--nobranchprotection)
      unseen+=("branch protection: NOT SEEN by hardening-check: no BTI/PAC note, as the start files and static runtime it was linked with carry none (Debian 12's: glibc's crt1.o and crti.o, GCC 12's crtbegin, libgcc and libstdc++; Debian 13's have it); -mbranch-protection=standard is in every object of ours")
    fi ;;
  armhf)
    skip+=(--nocfprotection)
    unseen+=("control flow integrity: not asked: the CET note is x86's")
    if [ $branch_check = 1 ]; then
      skip+=(--nobranchprotection)
      unseen+=("branch protection: NOT CHECKED, CANNOT PASS on armhf: 32-bit ARM (Armv7) has no branch protection (BTI and PAC are AArch64's), so no armhf program carries the note hardening-check asks for; nothing stands in for it")
    else
      unseen+=("branch protection: none: 32-bit ARM (Armv7) has no branch protection (BTI and PAC are AArch64's)")
    fi ;;
  *) fail "no hardening rules for $arch" ;;
esac
case $arch in
  amd64) ;;
  *) unseen+=("stack clash protection: NOT SEEN by hardening-check, which finds the probes in x86 code only; -fstack-clash-protection is in every object of ours") ;;
esac
check=$(hardening-check "${skip[@]}" "$program" 2>&1) || fail "hardening-check ${skip[*]}: $check"
mapfile -t producers < <(readelf --debug-dump=info "$unstripped" | grep -o 'GNU C++[0-9]* .*')
[ ${#producers[@]} -ge 2 ] || fail "no compiler flags recorded in $unstripped"
for p in "${producers[@]}"; do
  for flag in "${flags[@]}"; do
    [[ " $p " == *" $flag "* ]] || fail "an object was built without $flag: $p"
  done
done
ok "hardening-check $(dpkg-query -W -f='${Version}' devscripts) ${skip[*]} passes; ${#producers[@]} objects with ${flags[*]}"
for u in "${unseen[@]}"; do echo "   $u"; done
