#!/bin/bash
# SPDX-License-Identifier: MIT
# The rehearsal's guest for one Debian release and architecture: a test bed
# kernel (tests/testbed/vm/prepare.sh, in a cache folder of the rehearsal's
# own) and a Debian root that boots with systemd: systemd, dbus, bluez, apt,
# python3 and the tools guest.sh calls, installed with their maintainer
# scripts run, plus autopkgtest and bluez-test-tools (btvirt) for the
# installed package's own tests (tests/autopkgtest/). Prints the cache
# folder; the root is its root-systemd/.
#
#   tests/rehearsal/prepare_root.sh RELEASE ARCH
#   RELEASE bookworm (Debian 12) or trixie (Debian 13); ARCH amd64 or arm64
#   (cache ~/.cache/skyvaner-bridge/rehearsal-RELEASE-ARCH-LIST, LIST a
#   digest of the package list, so that a checkout with another list makes
#   a root of its own instead of replacing one a VM may be using;
#   SKYVANER_CACHE moves them)
#
# The kernel is the one tests/testbed/vm/prepare.sh fetches for the release
# (TESTBED_RELEASE=RELEASE): 6.1 for Debian 12, 6.12 for Debian 13. The maintainer scripts of packages of another
# architecture run here under qemu's user-mode emulation (qemu-user-static,
# through binfmt_misc); when this script had to register the emulator, it
# takes it away again afterwards. Once built, the root is reused (about 1 s).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
release=${1:-}
arch=${2:-}
case $release in bookworm | trixie) ;; *) echo "prepare_root: RELEASE must be bookworm or trixie, not '$release'" >&2; exit 2 ;; esac
case $arch in amd64 | arm64) ;; *) echo "prepare_root: ARCH must be amd64 or arm64, not '$arch'" >&2; exit 2 ;; esac
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
log() { echo "prepare_root: $*" >&2; }
# What guest.sh and the test bed's tools run, beyond the essential set:
# script(1) is bsdutils', busctl systemd's, awk mawk's; autopkgtest and the
# test dependencies of debian/tests/control (bluez-test-tools, kmod, python3).
packages="systemd systemd-sysv udev dbus bluez python3 bash procps kmod autopkgtest bluez-test-tools"
[ "$release" = bookworm ] || packages="$packages util-linux bsdutils mawk"
cache=$cache_root/rehearsal-$release-$arch-$(echo "$packages" | md5sum | cut -c1-8)

# Two test runs on one machine share the cache: one makes the root, the
# other waits and then finds it made (two at once would remove each other's
# half-made root and binfmt entry).
mkdir -p "$cache"
exec 8>"$cache/.prepare_root.lock"
flock 8

# The kernel only: the root is made here.
TESTBED_RELEASE=$release TESTBED_ARCH=$arch TESTBED_PREPARE=kernel "$repo/tests/testbed/vm/prepare.sh" "$cache" >&2

root=$cache/root-systemd
if [ "$(cat "$cache/root-systemd.list" 2>/dev/null)" = "$packages" ] && [ -x "$root/usr/bin/btvirt" ]; then
  echo "$cache"
  exit 0
fi

need=(mmdebstrap)
[ "$arch" = "$(dpkg --print-architecture)" ] || need+=(qemu-user-static arch-test)
"$repo/scripts/deps.sh" "${need[@]}" >&2
binfmt=/proc/sys/fs/binfmt_misc
mounted=0
registered=0
cleanup() {
  [ $registered = 1 ] && echo -1 > $binfmt/qemu-aarch64
  [ $mounted = 1 ] && umount $binfmt
  rm -rf "$root.new"
}
trap cleanup EXIT
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  if [ ! -e $binfmt/register ]; then
    mount -t binfmt_misc binfmt_misc $binfmt
    mounted=1
  fi
  if [ ! -e $binfmt/qemu-aarch64 ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register
    registered=1
  fi
fi

log "building $root ($release $arch: $packages)"
rm -rf "$root.new" "$root"
mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
mmdebstrap --quiet --variant=apt --architectures="$arch" --include="${packages// /,}" \
  "$release" "$root.new" "${mirror:-http://deb.debian.org/debian}" >&2
# Every program guest.sh and the test bed's helpers call must be there: a
# missing one would show only as a puzzling failure in the guest.
for p in systemctl journalctl busctl script timeout awk python3 apt-get dpkg-query modprobe btvirt \
  autopkgtest find xargs mktemp readlink grep sed tr wc sleep; do
  # -L: an alternative's link points at /etc/alternatives/ of the host.
  found=0
  for d in usr/bin usr/sbin bin sbin; do [ -L "$root.new/$d/$p" ] || [ -e "$root.new/$d/$p" ] && found=1; done
  [ $found = 1 ] || { log "the $release $arch root has no $p"; exit 1; }
done
# A machine ID of its own, as an installed system has: an empty one would
# make every boot a first boot.
systemd-machine-id-setup --root="$root.new" >&2
# Package lists are not needed in the guest (the rehearsal runs offline).
rm -rf "$root.new"/var/lib/apt/lists/* "$root.new"/var/cache/apt/*.bin
mv "$root.new" "$root"
echo "$packages" > "$cache/root-systemd.list"
log "ready: $root"
echo "$cache"
