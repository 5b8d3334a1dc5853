#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (debian/, with dpkg-buildpackage) for amd64
# (native), arm64 and armhf (Debian's cross compilers) and leaves them in
# build/packages/:
#   skyvaner-bridge_VERSION_amd64.deb, ..._arm64.deb, ..._armhf.deb
# Each architecture builds in build/deb-ARCH. Installs what it needs with
# apt-get. On a Raspberry Pi (or any Debian 12 or 13 machine), `sudo
# scripts/packages.sh` alone builds the package of the machine's own
# architecture. Built on Debian 12, a package installs on Debian 12 and 13;
# built on Debian 13, it needs Debian 13's libc6 (2.38 or later).
#
#   scripts/packages.sh [ARCH ...]      (default: this machine's architecture
#                                        and, on amd64, arm64 and armhf too)
# JOBS=N compiles with N jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
jobs=${JOBS:-$(nproc)}
native=$(dpkg --print-architecture)
archs=("$@")
if [ ${#archs[@]} = 0 ]; then
  archs=("$native")
  [ "$native" != amd64 ] || archs+=(arm64 armhf)
fi

# Debian's build-essential set, the Build-Depends of debian/control and, for
# other architectures, Debian's cross compilers.
need=(build-essential debhelper cmake g++ make dpkg-dev)
for a in "${archs[@]}"; do
  case $a in
    "$native") ;;
    # dpkg-shlibdeps reads the Depends off the target's own libc6 (its
    # symbols file), so that is installed too, beside this machine's (multiarch).
    arm64 | armhf) need+=("crossbuild-essential-$a" "libc6:$a") ;;
    *) echo "packages: no cross toolchain for $a" >&2; exit 2 ;;
  esac
  if [ "$a" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    dpkg --add-architecture "$a"
    apt-get update -qq
  fi
done
scripts/deps.sh "${need[@]}"

# debian/rules compiles through ccache only when asked: asked here, so
# rebuilds stay cheap (tests/packaging/reproducible.sh builds without it, as
# an archive does). debhelper points HOME into debian/ while it builds: keep
# the compiler cache where it is.
if command -v ccache >/dev/null; then
  export SKYVANER_CCACHE=${SKYVANER_CCACHE:-1}
  if [ -z "${CCACHE_DIR:-}" ]; then
    CCACHE_DIR=$(ccache -k cache_dir)
    export CCACHE_DIR
  fi
fi

# dpkg-buildflags leaves out the flags that map the build path away
# (-ffile-prefix-map, which makes the package reproducible) where that path
# holds a character beyond [-+:.0-9a-zA-Z~/_], a space say: a checkout there
# is built from a copy in a folder without one, and each build folder is
# moved back into build/.
src=$repo
if [[ $repo =~ [^-+:.0-9a-zA-Z~/_] ]]; then
  src=/var/tmp/skyvaner-bridge-packages-$(echo "$repo" | md5sum | cut -c1-8)
  rm -rf "$src"
  trap 'rm -rf "$src"' EXIT
  mkdir -p "$src"
  tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
  echo "packages: dpkg-buildflags maps no path with a space (or the like) away: building in $src"
fi

out=build/packages
mkdir -p "$out"
for a in "${archs[@]}"; do
  echo "== package $a (build/deb-$a)"
  # The .deb, .buildinfo and .changes go to the build directory (cleaned by
  # the next build of this architecture), not beside the source tree.
  dir=$src/build/deb-$a
  cross=()
  # A cross build's Build-Depends name host packages (g++ of the target)
  # that crossbuild-essential stands in for: dependencies are not checked.
  [ "$a" = "$native" ] || cross=(-a "$a" -d)
  log=$repo/build/deb-$a.log
  if ! (cd "$src" && SKYVANER_DEB_DIR=$dir \
      dpkg-buildpackage -b -us -uc -j"$jobs" "${cross[@]}" \
        --buildinfo-option=-u"$dir" --buildinfo-file="$dir/skyvaner-bridge_$a.buildinfo" \
        --changes-option=-u"$dir" --changes-file="$dir/skyvaner-bridge_$a.changes") >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "packages: dpkg-buildpackage for $a failed; all of it in $log" >&2
    exit 1
  fi
  if [ "$src" != "$repo" ]; then
    rm -rf "$repo/build/deb-$a"
    mv "$dir" "$repo/build/deb-$a"
    dir=$repo/build/deb-$a
  fi
  debs=("$dir"/skyvaner-bridge_*_"$a".deb)
  [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "packages: no $a package in $dir" >&2; exit 1; }
  rm -f "$out"/skyvaner-bridge_*_"$a".deb
  mv "${debs[0]}" "$out/"
  echo "$out/$(basename "${debs[0]}"): $(dpkg-deb -f "$out/$(basename "${debs[0]}")" Depends)"
done
