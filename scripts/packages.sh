#!/usr/bin/env bash
# Builds the Debian packages for amd64 (native), arm64 and armhf (Debian 12's
# cross compilers) and leaves them in build/packages/:
#   skyvaner-bridge_VERSION_amd64.deb, ..._arm64.deb, ..._armhf.deb
# Each from a release build of its own: build/release, build/release-arm64,
# build/release-armhf. Installs what it needs with apt-get.
#
#   scripts/packages.sh [ARCH ...]      (default: amd64 arm64 armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64 armhf)
native=$(dpkg --print-architecture)

need=(cmake g++ make dpkg-dev)
for a in "${archs[@]}"; do
  case $a in
    "$native") ;;
    arm64 | armhf) need+=("crossbuild-essential-$a") ;;
    *) echo "packages: no cross toolchain for $a" >&2; exit 2 ;;
  esac
done
scripts/deps.sh "${need[@]}"

out=build/packages
mkdir -p "$out"
for a in "${archs[@]}"; do
  if [ "$a" = "$native" ]; then
    dir=build/release
    toolchain=()
  else
    dir=build/release-$a
    toolchain=(--toolchain "cmake/toolchain-$a.cmake")
  fi
  echo "== package $a ($dir)"
  cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j"$jobs" --target skyvaner-bridge
  rm -f "$dir"/skyvaner-bridge_*.deb
  (cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { tail -n 20 "$dir/cpack.log" >&2; exit 1; }
  debs=("$dir"/skyvaner-bridge_*_"$a".deb)
  [ -f "${debs[0]}" ] || { echo "packages: cpack made no $a package in $dir" >&2; exit 1; }
  rm -f "$out"/skyvaner-bridge_*_"$a".deb
  cp "${debs[0]}" "$out/"
  echo "$out/$(basename "${debs[0]}"): $(dpkg-deb -f "${debs[0]}" Depends)"
done
