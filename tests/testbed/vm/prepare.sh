#!/bin/bash
# Builds what tests/testbed/vm/run.sh boots: Debian 12's own kernel, a small
# set of its modules (Bluetooth, the emulated controller's crypto, 9p) and a
# busybox initramfs. Idempotent: a second run only checks and returns.
#
#   tests/testbed/vm/prepare.sh [CACHE_DIR]     (default: build/testbed-vm)
#
# Environment: TESTBED_KERNEL_PKG=linux-image-6.1.0-NN-amd64 pins the kernel
# package; otherwise it is whatever linux-image-amd64 currently points at.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
cache=${1:-${TESTBED_CACHE:-$repo/build/testbed-vm}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

log() { echo "prepare: $*" >&2; }

# What the guest needs, by module name; modprobe adds their dependencies.
# drbg (CTR mode), jitterentropy_rng (which hashes with SHA-3) and sha512_generic must
# be there because ECDH's self-test asks for a random-number generator when
# bluetooth loads.
modules=(
  virtio_pci 9pnet_virtio 9p virtio_console
  af_alg algif_skcipher algif_hash ecb cmac
  sha3_generic jitterentropy_rng sha512_generic ctr drbg ecdh_generic
  bluetooth hci_vhci
)

# --- host tools -------------------------------------------------------------
apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    log "apt-get update"
    apt-get update -qq >&2
    apt_updated=1
  fi
}

missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
# The initramfs needs the static busybox; the dynamic one would not run there.
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed' || missing+=(busybox-static)
command -v btvirt >/dev/null || missing+=(bluez-test-tools)
command -v depmod >/dev/null || [ -x /usr/sbin/depmod ] || missing+=(kmod)
command -v cpio >/dev/null || missing+=(cpio)
[ -x /usr/bin/python3 ] || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    log "missing packages ${missing[*]}; run as root or install them"
    exit 1
  fi
  apt_update
  log "apt-get install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
PATH=$PATH:/usr/sbin:/sbin

# --- which kernel -----------------------------------------------------------
resolve_kernel_pkg() {
  apt-cache show --no-all-versions linux-image-amd64 2>/dev/null |
    sed -n 's/^Depends:.*\(linux-image-[0-9][^ ,]*-amd64\).*/\1/p' | head -n1
}

pkg=${TESTBED_KERNEL_PKG:-}
if [ -z "$pkg" ]; then
  pkg=$(resolve_kernel_pkg)
  if [ -z "$pkg" ] && [ -f "$cache/current" ]; then
    # No package lists (offline): keep using what was built before.
    kver=$(cat "$cache/current")
    if [ -f "$cache/$kver/vmlinuz" ]; then pkg=linux-image-$kver; fi
  fi
  if [ -z "$pkg" ] && [ "$(id -u)" = 0 ]; then
    apt_update
    pkg=$(resolve_kernel_pkg)
  fi
fi
if [ -z "$pkg" ]; then
  log "cannot tell which kernel linux-image-amd64 means (apt-get update?)"
  exit 1
fi
kver=${pkg#linux-image-}
out=$cache/$kver

# --- kernel and module subset ----------------------------------------------
if [ ! -f "$out/vmlinuz" ] || [ ! -f "$out/modules/lib/modules/$kver/modules.dep" ] ||
   [ "$(cat "$out/modules.list" 2>/dev/null)" != "${modules[*]}" ]; then
  log "building $out from $pkg"
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt-get download wants a folder the _apt user can write to.
  chmod 0777 "$work"
  (cd "$work" && apt-get download -qq "$pkg" 2>&1) | { grep -v '^W: Download is performed unsandboxed' >&2 || true; } ||
    { log "apt-get download $pkg failed"; exit 1; }
  debs=("$work"/*.deb)
  deb=${debs[0]}
  [ -f "$deb" ] || { log "apt-get download $pkg failed"; exit 1; }
  dpkg-deb -x "$deb" "$work/tree"
  rm -f "$deb"
  depmod -b "$work/tree" "$kver"

  rm -rf "$out.new"
  mkdir -p "$out.new/modules/lib/modules/$kver"
  cp "$work/tree/boot/vmlinuz-$kver" "$out.new/vmlinuz"
  cp "$work/tree/boot/config-$kver" "$out.new/config"
  for f in modules.order modules.builtin modules.builtin.modinfo; do
    cp "$work/tree/lib/modules/$kver/$f" "$out.new/modules/lib/modules/$kver/"
  done
  for m in "${modules[@]}"; do
    modprobe -d "$work/tree" -S "$kver" --show-depends "$m"
  done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r ko; do
    rel=${ko#"$work/tree/"}
    rel=${rel#./}
    mkdir -p "$out.new/modules/$(dirname "$rel")"
    cp "$ko" "$out.new/modules/$rel"
  done
  depmod -b "$out.new/modules" "$kver"
  echo "${modules[*]}" > "$out.new/modules.list"
  rm -rf "$work" "$out"
  trap - EXIT
  mv "$out.new" "$out"
fi

# --- initramfs --------------------------------------------------------------
initrd=$out/initramfs.gz
if [ ! -f "$initrd" ] || [ "$here/init" -nt "$initrd" ] || [ /bin/busybox -nt "$initrd" ] ||
   [ "$out/modules/lib/modules/$kver/modules.dep" -nt "$initrd" ]; then
  log "building $initrd"
  stage=$(mktemp -d "$cache/.initrd.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,newroot,results,lib}
  cp /bin/busybox "$stage/bin/busybox"
  # The kernel's on-demand module loading runs /sbin/modprobe in this root.
  ln -s ../bin/busybox "$stage/sbin/modprobe"
  ln -s busybox "$stage/bin/sh"
  cp -a "$out/modules/lib/modules" "$stage/lib/"
  install -m 0755 "$here/init" "$stage/init"
  echo "$kver" > "$stage/kver"
  (cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 > "$initrd.new"
  mv "$initrd.new" "$initrd"
  rm -rf "$stage"
  trap - EXIT
fi

echo "$kver" > "$cache/current.new" && mv "$cache/current.new" "$cache/current"
log "ready: kernel $kver in $out"
