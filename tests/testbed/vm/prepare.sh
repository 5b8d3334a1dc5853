#!/bin/bash
# Builds what tests/testbed/vm/run.sh boots: Debian 12's own kernel, a small
# set of its modules (Bluetooth, the emulated controller's crypto, 9p) and a
# busybox initramfs. Idempotent: a second run only checks and returns.
#
#   tests/testbed/vm/prepare.sh [CACHE_DIR]
#   (default: ~/.cache/skyvaner-bridge/testbed-vm; SKYVANER_CACHE moves it)
#
# Environment: TESTBED_KERNEL_PKG=linux-image-6.1.0-NN-amd64 pins the kernel
# package; otherwise it is whatever linux-image-amd64 currently points at.
#
# TESTBED_ARCH=arm64 (default cache .../testbed-vm-arm64) prepares the ARM
# test bed instead: Debian 12's arm64 kernel for qemu-system-aarch64, and an
# arm64 Debian userland of its own (python3, btvirt, plus libc6 and
# libstdc++6 of armhf so 32-bit programs run too), as the guest cannot use
# the host's /. That kernel is built without the virtual HCI driver, so
# hci_vhci.ko is built here for it from Debian's own source of that kernel
# version (linux-source, linux-headers and linux-kbuild of the same version).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
arch=${TESTBED_ARCH:-amd64}
# Outside the checkout, so a fresh clone on the same machine (CI) reuses it.
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
case $arch in
  amd64) default_cache=$cache_root/testbed-vm ;;
  arm64) default_cache=$cache_root/testbed-vm-arm64 ;;
  *) echo "prepare: TESTBED_ARCH must be amd64 or arm64, not $arch" >&2; exit 2 ;;
esac
cache=${1:-${TESTBED_CACHE:-$default_cache}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

log() { echo "prepare: $*" >&2; }

# What the guest needs, by module name; modprobe adds their dependencies.
# drbg (CTR mode), jitterentropy_rng (which hashes with SHA-3) and sha512_generic must
# be there because ECDH's self-test asks for a random-number generator when
# bluetooth loads. overlay, autofs4 and binfmt_misc are for a guest booted with
# systemd (vm/run.sh's TESTBED_BOOT=systemd): its writable root, and the
# automount point and file system systemd sets up for binfmt_misc.
modules=(
  virtio_pci 9pnet_virtio 9p virtio_console
  af_alg algif_skcipher algif_hash ecb cmac
  sha3_generic jitterentropy_rng sha512_generic ctr drbg ecdh_generic
  bluetooth hci_vhci overlay autofs4 binfmt_misc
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

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
missing=()
if [ "$arch" = amd64 ]; then
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
  # The initramfs needs the static busybox; the dynamic one would not run there.
  installed busybox-static || missing+=(busybox-static)
  command -v btvirt >/dev/null || missing+=(bluez-test-tools)
  [ -x /usr/bin/python3 ] || missing+=(python3)
else
  command -v qemu-system-aarch64 >/dev/null || missing+=(qemu-system-arm)
  # mmdebstrap for the guest's userland; the cross compiler and make for
  # the module. Nothing of the guest runs on the host.
  for p in mmdebstrap arch-test crossbuild-essential-arm64 make xz-utils; do installed "$p" || missing+=("$p"); done
fi
command -v depmod >/dev/null || [ -x /usr/sbin/depmod ] || missing+=(kmod)
command -v cpio >/dev/null || missing+=(cpio)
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

# The guest's packages come from Debian's arm64 archive, through the host's apt.
if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  if [ "$(id -u)" != 0 ]; then
    log "dpkg --add-architecture $arch needs root"
    exit 1
  fi
  log "dpkg --add-architecture $arch"
  dpkg --add-architecture "$arch"
  # The lists fetched above know nothing of the new architecture.
  apt_updated=0
  apt_update
fi

# apt-get download PKG... into the current folder, which the _apt user must
# be able to write to.
download() {
  (apt-get download -qq "$@" 2>&1) | { grep -v '^W: Download is performed unsandboxed' >&2 || true; }
}

# --- which kernel -----------------------------------------------------------
resolve_kernel_pkg() {
  apt-cache show --no-all-versions "linux-image-$arch:$arch" 2>/dev/null |
    sed -n "s/^Depends:.*\\(linux-image-[0-9][^ ,]*-$arch\\).*/\\1/p" | head -n1 || true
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
  log "cannot tell which kernel linux-image-$arch means (apt-get update?)"
  exit 1
fi
kver=${pkg#linux-image-}
out=$cache/$kver

# The virtual HCI driver for a kernel that lacks it: built as an external
# module against that kernel's Debian headers (the amd64 kbuild tools drive
# the cross compiler), from the driver's file in Debian's source of the same
# version, and put into the extracted tree's extra/.
build_vhci() {  # work, kver, package version
  local work=$1 kver=$2 version=$3 series common
  series=$(sed 's/^\([0-9]*\.[0-9]*\).*/\1/' <<<"$kver")
  common=${kver%-"$arch"}-common
  log "building hci_vhci.ko for $kver from linux-source-$series $version"
  mkdir -p "$work/src" "$work/hdr" "$work/vhci"
  (cd "$work/src" && download "linux-source-$series=$version" "linux-headers-$kver:$arch=$version" \
    "linux-headers-$common=$version" "linux-kbuild-$series:$(dpkg --print-architecture)=$version")
  for d in "$work"/src/linux-headers-*.deb "$work"/src/linux-kbuild-*.deb; do dpkg-deb -x "$d" "$work/hdr"; done
  dpkg-deb --fsys-tarfile "$work"/src/linux-source-*.deb | tar -xO "./usr/src/linux-source-$series.tar.xz" |
    xz -dc | tar -x -C "$work/src" "linux-source-$series/drivers/bluetooth/hci_vhci.c"
  rm -f "$work"/src/*.deb
  local headers=$work/hdr/usr/src/linux-headers-$kver
  # The headers name their common part by its installed path.
  sed -i "s|/usr/src/linux-headers-$common|$work/hdr/usr/src/linux-headers-$common|" "$headers/Makefile"
  cp "$work/src/linux-source-$series/drivers/bluetooth/hci_vhci.c" "$work/vhci/"
  echo 'obj-m := hci_vhci.o' > "$work/vhci/Kbuild"
  make -s -C "$headers" M="$work/vhci" ARCH="$arch" CROSS_COMPILE=aarch64-linux-gnu- modules >&2
  mkdir -p "$work/tree/lib/modules/$kver/extra"
  aarch64-linux-gnu-strip --strip-debug -o "$work/tree/lib/modules/$kver/extra/hci_vhci.ko" "$work/vhci/hci_vhci.ko"
  rm -rf "$work/src" "$work/hdr" "$work/vhci"
}

# --- kernel and module subset ----------------------------------------------
if [ ! -f "$out/vmlinuz" ] || [ ! -f "$out/modules/lib/modules/$kver/modules.dep" ] ||
   [ "$(cat "$out/modules.list" 2>/dev/null)" != "${modules[*]}" ]; then
  log "building $out from $pkg"
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt-get download wants a folder the _apt user can write to.
  chmod 0777 "$work"
  (cd "$work" && download "$pkg:$arch")
  debs=("$work"/*.deb)
  deb=${debs[0]}
  [ -f "$deb" ] || { log "apt-get download $pkg failed"; exit 1; }
  kernel_version=$(dpkg-deb -f "$deb" Version)
  dpkg-deb -x "$deb" "$work/tree"
  rm -f "$deb"
  if [ "$arch" = arm64 ]; then
    build_vhci "$work" "$kver" "$kernel_version"
  fi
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

# --- guest's busybox and userland (arm64) -----------------------------------
busybox=/bin/busybox
if [ "$arch" = arm64 ]; then
  busybox=$cache/busybox
  if [ ! -x "$busybox" ]; then
    log "busybox-static:$arch"
    work=$(mktemp -d "$cache/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    chmod 0777 "$work"
    (cd "$work" && download "busybox-static:$arch")
    dpkg-deb -x "$work"/busybox-static_*.deb "$work/tree"
    cp "$work/tree/bin/busybox" "$busybox.new" && mv "$busybox.new" "$busybox"
    rm -rf "$work"
    trap - EXIT
  fi

  # Extracted only (mmdebstrap's extract variant): no maintainer script has
  # to run under emulation, and what the guest runs needs none. btvirt comes
  # out of bluez-test-tools alone (it needs only libc; the package would pull
  # in all of BlueZ).
  root_packages="python3 bash dash coreutils libstdc++6 libc6:armhf libstdc++6:armhf"
  root=$cache/root
  if [ "$(cat "$cache/root.list" 2>/dev/null)" != "$root_packages" ] || [ ! -x "$root/usr/bin/btvirt" ]; then
    log "building the guest's userland in $root ($root_packages)"
    rm -rf "$root.new" "$root"
    mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
    mmdebstrap --quiet --variant=extract --architectures="$arch,armhf" --include="${root_packages// /,}" \
      bookworm "$root.new" "${mirror:-http://deb.debian.org/debian}" >&2
    work=$(mktemp -d "$cache/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    chmod 0777 "$work"
    (cd "$work" && download "bluez-test-tools:$arch")
    dpkg-deb -x "$work"/bluez-test-tools_*.deb "$work/tree"
    install -m 0755 "$work/tree/usr/bin/btvirt" "$root.new/usr/bin/btvirt"
    rm -rf "$work"
    trap - EXIT
    mv "$root.new" "$root"
    echo "$root_packages" > "$cache/root.list"
  fi
fi

# What the command-line tests need of a root besides packages: names for
# loopback ("localhost:PORT" destinations). Made once, kept with the root.
if [ "$arch" = arm64 ] && [ -d "$cache/root/etc" ]; then
  [ -s "$cache/root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$cache/root/etc/hosts"
  [ -s "$cache/root/etc/nsswitch.conf" ] || printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$cache/root/etc/nsswitch.conf"
fi

# --- initramfs --------------------------------------------------------------
initrd=$out/initramfs.gz
if [ ! -f "$initrd" ] || [ "$here/init" -nt "$initrd" ] || [ "$busybox" -nt "$initrd" ] ||
   [ "$out/modules/lib/modules/$kver/modules.dep" -nt "$initrd" ]; then
  log "building $initrd"
  stage=$(mktemp -d "$cache/.initrd.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,newroot,results,lib}
  cp "$busybox" "$stage/bin/busybox"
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
