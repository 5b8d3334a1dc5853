#!/bin/bash
# SPDX-License-Identifier: MIT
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
# TESTBED_RELEASE=trixie (default bookworm) takes Debian 13's kernel and
# userland instead (caches .../testbed-vm-trixie, .../testbed-vm-arm64-trixie).
# Its packages come through an apt configuration of the cache's own (CACHE/apt:
# the host's mirrors with the suite renamed, lists and downloads in the cache),
# so the host's sources stay Debian 12's. The guest then cannot use the host's
# / on amd64 either: it gets an extracted Debian 13 root (CACHE/root) as the
# ARM test bed does.
#
# TESTBED_PREPARE=kernel prepares the kernel, its modules and the initramfs
# only, for callers that bring a root of their own (TESTBED_ROOT).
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
release=${TESTBED_RELEASE:-bookworm}
what=${TESTBED_PREPARE:-all}
# Outside the checkout, so a fresh clone on the same machine (CI) reuses it.
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
case $release in
  bookworm) suffix= ;;
  trixie) suffix=-$release ;;
  *) echo "prepare: TESTBED_RELEASE must be bookworm or trixie, not $release" >&2; exit 2 ;;
esac
case $arch in
  amd64) default_cache=$cache_root/testbed-vm$suffix ;;
  arm64) default_cache=$cache_root/testbed-vm-arm64$suffix ;;
  *) echo "prepare: TESTBED_ARCH must be amd64 or arm64, not $arch" >&2; exit 2 ;;
esac
case $what in
  all|kernel) ;;
  *) echo "prepare: TESTBED_PREPARE must be all or kernel, not $what" >&2; exit 2 ;;
esac
cache=${1:-${TESTBED_CACHE:-$default_cache}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# Lanes side by side (scripts/test.sh) prepare the same cache: one at a time.
exec 9>"$cache/.prepare.lock"
flock 9

log() { echo "prepare: $*" >&2; }

# What the guest needs, by module name; modprobe adds their dependencies.
# drbg (CTR mode), jitterentropy_rng (which hashes with SHA-3) and sha512_generic must
# be there because ECDH's self-test asks for a random-number generator when
# bluetooth loads. overlay, autofs4 and binfmt_misc are for a guest booted with
# systemd (vm/run.sh's TESTBED_BOOT=systemd): its writable root, and the
# automount point and file system systemd sets up for binfmt_misc.
# Any of them may be built into the kernel (Debian 13's has virtio_pci, the
# hashes, ecb, ctr, drbg and jitterentropy_rng inside): those are left out of
# what the guest loads (CACHE/VERSION/modules.load, modules.systemd).
modules_guest=(
  virtio_pci 9pnet_virtio 9p virtio_console
  af_alg algif_skcipher algif_hash ecb cmac
  sha3_generic jitterentropy_rng sha512_generic ctr drbg ecdh_generic
  bluetooth hci_vhci
)
modules_systemd=(overlay autofs4 binfmt_misc)
modules=("${modules_guest[@]}" "${modules_systemd[@]}")
# The kernel's serial-line transport (an adapter on a UART, as a Raspberry
# Pi's own): a scenario attaches an emulated controller through it. Not
# loaded at boot: setting its line discipline loads it (busybox's modprobe
# reads modules.alias). Listed in a file of its own (modules-uart.list), so
# that a subset made without it is topped up rather than made again, and
# checkouts that predate it share the cache without each making it anew.
modules_uart=(hci_uart)

# --- host tools -------------------------------------------------------------
apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    log "apt-get update"
    apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    apt_updated=1
  fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
missing=()
if [ "$arch" = amd64 ]; then
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
  # The initramfs needs the static busybox; the dynamic one would not run there.
  installed busybox-static || missing+=(busybox-static)
  if [ "$release" = bookworm ]; then
    command -v btvirt >/dev/null || missing+=(bluez-test-tools)
    [ -x /usr/bin/python3 ] || missing+=(python3)
  else
    for p in mmdebstrap xz-utils; do installed "$p" || missing+=("$p"); done
  fi
elif [ "$release" != bookworm ]; then
  # The module is built in a Debian 13 root of its own (its kbuild tools and
  # compiler are newer than this host's), made with mmdebstrap.
  command -v qemu-system-aarch64 >/dev/null || missing+=(qemu-system-arm)
  for p in mmdebstrap arch-test xz-utils; do installed "$p" || missing+=("$p"); done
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
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
PATH=$PATH:/usr/sbin:/sbin

# The guest's packages come from Debian's arm64 archive, through the host's apt
# (Debian 13's through the cache's own, below).
if [ "$release" = bookworm ] && [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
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

# The mirrors of the host's apt (deb822 files), as "URI SUITE" lines.
host_mirrors() {
  awk 'function flush() { if (uris != "" && types ~ /(^| )deb( |$)/) print uris "\t" suites; uris = suites = types = "" }
       FNR == 1 { flush() } /^[ \t]*$/ { flush() }
       /^Types:/ { sub(/^Types: */, ""); types = $0 } /^URIs:/ { sub(/^URIs: */, ""); uris = $0 }
       /^Suites:/ { sub(/^Suites: */, ""); suites = $0 } END { flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    while IFS=$'\t' read -r uris suites; do
      for u in $uris; do for su in $suites; do echo "$u $su"; done; done
    done
}
# The same mirrors for another release: bookworm, bookworm-updates and
# bookworm-security become trixie, trixie-updates and trixie-security.
release_mirrors() {
  host_mirrors | sed "s/ bookworm\\(-[a-z]*\\)\\{0,1\\}\$/ $release\\1/" | awk '!seen[$0]++'
}

# Debian 13's packages through an apt of the cache's own: nothing of it
# reaches the host's /etc/apt or /var/lib/apt.
apt_env=()
if [ "$release" != bookworm ]; then
  a=$cache/apt
  mkdir -p "$a/sources" "$a/preferences" "$a/lists/partial" "$a/cache/archives/partial"
  release_mirrors | while read -r uri suite; do echo "deb $uri $suite main"; done > "$a/sources/$release.list.new"
  [ -s "$a/sources/$release.list.new" ] || echo "deb http://deb.debian.org/debian $release main" > "$a/sources/$release.list.new"
  mv "$a/sources/$release.list.new" "$a/sources/$release.list"
  cat > "$a/apt.conf" <<EOF
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$a/sources";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "$a/preferences";
Dir::State::Lists "$a/lists";
Dir::State::status "/dev/null";
Dir::Cache "$a/cache";
APT::Architectures { "$(dpkg --print-architecture)"; "$arch"; };
// The cache is root's own: no sandbox user to hand the downloads to.
APT::Sandbox::User "root";
EOF
  apt_env=(env "APT_CONFIG=$a/apt.conf")
  # Fresh lists once a day; offline, the last ones do.
  if [ -z "$(find "$a/updated" -mmin -1440 2>/dev/null)" ]; then
    log "apt-get update ($release, $a)"
    if "${apt_env[@]}" apt-get update -qq >&2; then
      touch "$a/updated"
    else
      log "apt-get update for $release failed; using the lists there are"
    fi
  fi
fi
# The mirrors as mmdebstrap takes them, for the release's roots.
mmdebstrap_mirrors() {
  release_mirrors | while read -r uri suite; do echo "deb $uri $suite main"; done
}

# apt-get download PKG... into the current folder, which the _apt user must
# be able to write to.
download() {
  ("${apt_env[@]}" apt-get download -qq "$@" 2>&1) | { grep -v '^W: Download is performed unsandboxed' >&2 || true; }
}

# --- which kernel -----------------------------------------------------------
resolve_kernel_pkg() {
  "${apt_env[@]}" apt-cache show --no-all-versions "linux-image-$arch:$arch" 2>/dev/null |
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

# The same for a newer release, whose kbuild tools need a newer C library
# than this host's and whose kernel was built by a newer compiler: the build
# runs in a throwaway root of that release (mmdebstrap; its kbuild package
# and the cross compiler the kernel names, both amd64, nothing emulated),
# with the headers and the driver's source unpacked into it.
build_vhci_in_root() {  # work, kver, package version
  local work=$1 kver=$2 version=$3 series common kbuild gcc broot
  series=$(sed 's/^\([0-9]*\.[0-9]*\).*/\1/' <<<"$kver")
  common=${kver%-"$arch"}-common
  kbuild=$("${apt_env[@]}" apt-cache show "linux-headers-$kver:$arch=$version" 2>/dev/null |
    sed -n 's/^Depends:.*\(linux-kbuild-[^ ,]*\).*/\1/p' | head -n1)
  gcc=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="[^ ]*-gcc-\([0-9]*\) .*/\1/p' "$work/tree/boot/config-$kver")
  [ -n "$kbuild" ] && [ -n "$gcc" ] || { log "cannot tell the kbuild package or compiler of $kver"; exit 1; }
  log "building hci_vhci.ko for $kver from linux-source-$series $version in a $release root ($kbuild, gcc-$gcc)"
  broot=$work/build-root
  mkdir -p "$work/src"
  (cd "$work/src" && download "linux-source-$series=$version" "linux-headers-$kver:$arch=$version" \
    "linux-headers-$common=$version")
  local mirrors=()
  mapfile -t mirrors < <(mmdebstrap_mirrors)
  mmdebstrap --quiet --variant=apt --include="make,gcc-$gcc-aarch64-linux-gnu,$kbuild" \
    "$release" "$broot" "${mirrors[@]}" >&2
  for d in "$work"/src/linux-headers-*.deb; do dpkg-deb -x "$d" "$broot"; done
  mkdir -p "$broot/vhci"
  dpkg-deb --fsys-tarfile "$work"/src/linux-source-*.deb | tar -xO "./usr/src/linux-source-$series.tar.xz" |
    xz -dc | tar -x -O "linux-source-$series/drivers/bluetooth/hci_vhci.c" > "$broot/vhci/hci_vhci.c"
  rm -f "$work"/src/*.deb
  echo 'obj-m := hci_vhci.o' > "$broot/vhci/Kbuild"
  [ -c "$broot/dev/null" ] || { rm -f "$broot/dev/null"; mknod -m 0666 "$broot/dev/null" c 1 3; }
  chroot "$broot" make -s -C "/usr/src/linux-headers-$kver" M=/vhci ARCH="$arch" CROSS_COMPILE=aarch64-linux-gnu- modules >&2
  mkdir -p "$work/tree/lib/modules/$kver/extra"
  chroot "$broot" aarch64-linux-gnu-strip --strip-debug -o /vhci/hci_vhci.stripped.ko /vhci/hci_vhci.ko
  cp "$broot/vhci/hci_vhci.stripped.ko" "$work/tree/lib/modules/$kver/extra/hci_vhci.ko"
  rm -rf "$work/src" "$broot"
}

# --- kernel and module subset ----------------------------------------------
# The kernel package, extracted into WORK/tree; its version in kernel_version.
fetch_kernel() {  # work
  local work=$1 debs deb
  # apt-get download wants a folder the _apt user can write to.
  chmod 0777 "$work"
  (cd "$work" && download "$pkg:$arch")
  debs=("$work"/*.deb)
  deb=${debs[0]}
  [ -f "$deb" ] || { log "apt-get download $pkg failed"; exit 1; }
  kernel_version=$(dpkg-deb -f "$deb" Version)
  dpkg-deb -x "$deb" "$work/tree"
  rm -f "$deb"
  # Debian 13 ships its modules under /usr/lib (merged /usr).
  if [ ! -d "$work/tree/lib/modules" ] && [ -d "$work/tree/usr/lib/modules" ]; then
    mkdir -p "$work/tree/lib"
    mv "$work/tree/usr/lib/modules" "$work/tree/lib/modules"
  fi
}

# Copies the named modules and all they depend on from the extracted TREE
# into the subset DEST, and makes both modules.dep. Names after "--" may be
# missing from the kernel: they are said and left out.
copy_modules() {  # tree, dest, names... [-- names...]
  local tree=$1 dest=$2 m deps ko rel optional=0
  shift 2
  depmod -b "$tree" "$kver"
  for m in "$@"; do
    [ "$m" = -- ] && { optional=1; continue; }
    if ! deps=$(modprobe -d "$tree" -S "$kver" --show-depends "$m" 2>/dev/null); then
      [ $optional = 1 ] || { log "$m is neither a module of $kver nor built into it"; exit 1; }
      log "$kver has no $m: left out"
      continue
    fi
    echo "$deps"
  done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r ko; do
    rel=${ko#"$tree/"}
    rel=${rel#./}
    mkdir -p "$dest/$(dirname "$rel")"
    # Compressed modules (Debian 13's are xz) are unpacked: busybox's
    # modprobe in the guest loads plain ones.
    case $rel in
      *.ko.xz) xz -dc "$ko" > "$dest/${rel%.xz}" ;;
      *.ko.zst) zstd -qdc "$ko" > "$dest/${rel%.zst}" ;;
      *) cp "$ko" "$dest/$rel" ;;
    esac
  done
  depmod -b "$dest" "$kver"
}

if [ ! -f "$out/vmlinuz" ] || [ ! -f "$out/modules/lib/modules/$kver/modules.dep" ] ||
   [ "$(cat "$out/modules.list" 2>/dev/null)" != "${modules[*]}" ]; then
  log "building $out from $pkg"
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fetch_kernel "$work"
  if [ "$arch" = arm64 ] && [ ! -e "$(find "$work/tree/lib/modules/$kver" -name 'hci_vhci.ko*' -print -quit)" ]; then
    if [ "$release" = bookworm ]; then
      build_vhci "$work" "$kver" "$kernel_version"
    else
      build_vhci_in_root "$work" "$kver" "$kernel_version"
    fi
  fi
  rm -rf "$out.new"
  mkdir -p "$out.new/modules/lib/modules/$kver"
  cp "$work/tree/boot/vmlinuz-$kver" "$out.new/vmlinuz"
  cp "$work/tree/boot/config-$kver" "$out.new/config"
  for f in modules.order modules.builtin modules.builtin.modinfo; do
    cp "$work/tree/lib/modules/$kver/$f" "$out.new/modules/lib/modules/$kver/"
  done
  copy_modules "$work/tree" "$out.new/modules" "${modules[@]}" -- "${modules_uart[@]}"
  echo "${modules[*]}" > "$out.new/modules.list"
  echo "${modules_uart[*]}" > "$out.new/modules-uart.list"
  rm -rf "$work" "$out"
  trap - EXIT
  mv "$out.new" "$out"
elif [ "$(cat "$out/modules-uart.list" 2>/dev/null)" != "${modules_uart[*]}" ]; then
  # Only the serial-line transport is missing: the kernel package again for
  # its modules, and the rest (a module built here among them) stays.
  log "adding ${modules_uart[*]} to $out from $pkg"
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work" "$out.new"' EXIT
  fetch_kernel "$work"
  rm -rf "$out.new"
  cp -a "$out" "$out.new"
  copy_modules "$work/tree" "$out.new/modules" -- "${modules_uart[@]}"
  echo "${modules_uart[*]}" > "$out.new/modules-uart.list"
  rm -rf "$work" "$out"
  trap - EXIT
  mv "$out.new" "$out"
fi

# What the guest's init loads, by the names the kernel's modules carry; the
# ones built in are left out.
load_list() {  # module names...
  local m deps
  for m in "$@"; do
    deps=$(modprobe -d "$out/modules" -S "$kver" --show-depends "$m" 2>/dev/null) ||
      { log "$m is neither a module of $kver nor built into it"; return 1; }
    awk '$1 == "insmod" { n = $2 } END { if (n != "") { sub(/.*\//, "", n); sub(/\.ko$/, "", n); print n } }' <<<"$deps"
  done | tr '\n' ' ' | sed 's/ $//'
}

# --- guest's busybox and userland -----------------------------------------
# amd64 on Debian 12 boots the host's own busybox and /; the ARM test bed and
# every other release get a userland of their own (CACHE/root).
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
    # /bin on Debian 12, /usr/bin (merged /usr) on Debian 13.
    for b in "$work/tree/bin/busybox" "$work/tree/usr/bin/busybox"; do
      [ -f "$b" ] && cp "$b" "$busybox.new"
    done
    mv "$busybox.new" "$busybox"
    rm -rf "$work"
    trap - EXIT
  fi
fi

if [ "$what" = all ] && { [ "$arch" = arm64 ] || [ "$release" != bookworm ]; }; then
  # Extracted only (mmdebstrap's extract variant): no maintainer script has
  # to run under emulation, and what the guest runs needs none. btvirt comes
  # out of bluez-test-tools alone (it needs only libc; the package would pull
  # in all of BlueZ). The ARM root also has the armhf C and C++ libraries,
  # for 32-bit programs.
  root_packages="python3 bash dash coreutils libstdc++6"
  root_archs=$arch
  if [ "$arch" = arm64 ]; then
    root_packages="$root_packages libc6:armhf libstdc++6:armhf"
    root_archs=$arch,armhf
  fi
  root=$cache/root
  if [ "$(cat "$cache/root.list" 2>/dev/null)" != "$root_packages" ] || [ ! -x "$root/usr/bin/btvirt" ]; then
    log "building the guest's userland in $root ($release: $root_packages)"
    rm -rf "$root.new" "$root"
    if [ "$release" = bookworm ]; then
      mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
      mirrors=("${mirror:-http://deb.debian.org/debian}")
    else
      mapfile -t mirrors < <(mmdebstrap_mirrors)
    fi
    mmdebstrap --quiet --variant=extract --architectures="$root_archs" --include="${root_packages// /,}" \
      "$release" "$root.new" "${mirrors[@]}" >&2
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
  # btattach, which hands a serial line to the kernel's HCI driver, comes out
  # of bluez alone (it too needs only libc); a root made before it gets it
  # added.
  if [ ! -x "$root/usr/bin/btattach" ]; then
    log "btattach out of bluez:$arch into $root"
    work=$(mktemp -d "$cache/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    chmod 0777 "$work"
    (cd "$work" && download "bluez:$arch")
    dpkg-deb -x "$work"/bluez_*.deb "$work/tree"
    install -m 0755 "$work/tree/usr/bin/btattach" "$root/usr/bin/btattach.new"
    mv "$root/usr/bin/btattach.new" "$root/usr/bin/btattach"
    rm -rf "$work"
    trap - EXIT
  fi

  # What the command-line tests need of a root besides packages: names for
  # loopback ("localhost:PORT" destinations). Made once, kept with the root.
  [ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  [ -s "$root/etc/nsswitch.conf" ] || printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
fi

# --- initramfs --------------------------------------------------------------
initrd=$out/initramfs.gz
# The cache is shared by every checkout on the machine, whose init may
# differ and whose file times say only when it was cloned: the init packed
# (kept beside it as init.packed) is compared by content.
if [ ! -f "$initrd" ] || ! cmp -s "$here/init" "$out/init.packed" || [ "$busybox" -nt "$initrd" ] ||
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
  load_list "${modules_guest[@]}" > "$stage/modules.load"
  load_list "${modules_systemd[@]}" > "$stage/modules.systemd"
  (cd "$stage" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 > "$initrd.new"
  cp "$here/init" "$out/init.packed.new"
  mv "$initrd.new" "$initrd"
  mv "$out/init.packed.new" "$out/init.packed"
  rm -rf "$stage"
  trap - EXIT
fi

echo "$kver" > "$cache/current.new" && mv "$cache/current.new" "$cache/current"
log "ready: kernel $kver in $out"
