#!/bin/bash
# The ARM rehearsal's guest: the ARM test bed's kernel (tests/testbed/vm/
# prepare.sh, in a cache folder of its own) and an arm64 Debian 12 root that
# boots with systemd: systemd, dbus, bluez, apt, python3, installed with
# their maintainer scripts run, plus btvirt. Prints the cache folder.
#
#   tests/rehearsal/prepare_arm64.sh
#   (cache ~/.cache/skyvaner-bridge/testbed-vm-arm64-systemd; SKYVANER_CACHE moves it)
#
# The maintainer scripts of arm64 packages run here under qemu's user-mode
# emulation (qemu-user-static, through binfmt_misc); when this script had to
# register the emulator, it takes it away again afterwards. Once built, the
# root is reused (about 1 s).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
cache=$cache_root/testbed-vm-arm64-systemd
log() { echo "prepare_arm64: $*" >&2; }

TESTBED_ARCH=arm64 "$repo/tests/testbed/vm/prepare.sh" "$cache" >&2

packages="systemd systemd-sysv udev dbus bluez python3 bash procps kmod"
root=$cache/root-systemd
if [ "$(cat "$cache/root-systemd.list" 2>/dev/null)" = "$packages" ] && [ -x "$root/usr/bin/btvirt" ]; then
  echo "$cache"
  exit 0
fi

"$repo/scripts/deps.sh" qemu-user-static mmdebstrap arch-test >&2
binfmt=/proc/sys/fs/binfmt_misc
mounted=0
registered=0
cleanup() {
  [ $registered = 1 ] && echo -1 > $binfmt/qemu-aarch64
  [ $mounted = 1 ] && umount $binfmt
  rm -rf "$root.new"
}
trap cleanup EXIT
if [ ! -e $binfmt/register ]; then
  mount -t binfmt_misc binfmt_misc $binfmt
  mounted=1
fi
if [ ! -e $binfmt/qemu-aarch64 ]; then
  cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register
  registered=1
fi

log "building $root ($packages)"
rm -rf "$root.new" "$root"
mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
mmdebstrap --quiet --variant=apt --architectures=arm64 --include="${packages// /,}" \
  bookworm "$root.new" "${mirror:-http://deb.debian.org/debian}" >&2
# btvirt alone out of bluez-test-tools, as for the other ARM root.
work=$(mktemp -d "$cache/.work.XXXXXX")
chmod 0777 "$work"
(cd "$work" && apt-get download -qq bluez-test-tools:arm64 2>&1 | { grep -v '^W: Download is performed unsandboxed' >&2 || true; })
dpkg-deb -x "$work"/bluez-test-tools_*.deb "$work/tree"
install -m 0755 "$work/tree/usr/bin/btvirt" "$root.new/usr/bin/btvirt"
rm -rf "$work"
# A machine ID of its own, as an installed system has: an empty one would
# make every boot a first boot.
systemd-machine-id-setup --root="$root.new" >&2
# Package lists are not needed in the guest (the rehearsal runs offline).
rm -rf "$root.new"/var/lib/apt/lists/* "$root.new"/var/cache/apt/*.bin
mv "$root.new" "$root"
echo "$packages" > "$cache/root-systemd.list"
log "ready: $root"
echo "$cache"
