#!/bin/bash
# SPDX-License-Identifier: MIT
# The package's autopkgtest tests (debian/tests/), run as Debian runs them:
# autopkgtest's own runner with its `null` virtualisation, inside the VM
# test bed booted with systemd as the deployment rehearsal boots it (the
# same guest: the root of tests/rehearsal/prepare_root.sh), against the real
# kernel's virtual HCI device. The tests come from the source package, made
# here from this checkout with dpkg-source and unpacked as Debian unpacks
# it; the package under test is build/packages/skyvaner-bridge_*_ARCH.deb.
#
#   tests/autopkgtest/run.sh [ARCH [RELEASE]]
#
# ARCH amd64 (default) or arm64; RELEASE bookworm (default, or
# $TESTBED_RELEASE) or trixie. Prints each test's result line
# ("autopkgtest ARCH RELEASE: TEST PASS"); fails unless every test passed
# (a skip is a failure here: the guest has systemd and Bluetooth).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
arch=${1:-amd64}
release=${2:-${TESTBED_RELEASE:-bookworm}}
case $release in bookworm | trixie) ;; *) echo "autopkgtest: RELEASE must be bookworm or trixie, not $release" >&2; exit 2 ;; esac
case $arch in amd64 | arm64) ;; *) echo "autopkgtest: ARCH must be amd64 or arm64, not $arch" >&2; exit 2 ;; esac
debs=("$repo"/build/packages/skyvaner-bridge_*_"$arch".deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "autopkgtest: want one build/packages/skyvaner-bridge_*_$arch.deb" >&2; exit 2; }

"$repo/scripts/deps.sh" dpkg-dev >&2
cache=$("$repo/tests/rehearsal/prepare_root.sh" "$release" "$arch")
export TESTBED_CACHE=$cache TESTBED_ROOT=$cache/root-systemd
if [ "$release" = trixie ]; then
  # As in the rehearsal: autopkgtest works in /tmp, which Debian 13's systemd
  # would otherwise make a tmpfs the results folder and checkout vanish under.
  export TESTBED_APPEND="${TESTBED_APPEND:+$TESTBED_APPEND }systemd.mask=tmp.mount"
fi

# The source package, one folder per lane (lanes run side by side).
work=$repo/build/autopkgtest-$arch-$release
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && dpkg-source --no-check -b "$repo" >/dev/null 2>"$work/dpkg-source.log") ||
  { cat "$work/dpkg-source.log" >&2; exit 1; }
dpkg-source --no-check -x "$work"/skyvaner-bridge_*.dsc "$work/src" >/dev/null 2>>"$work/dpkg-source.log" ||
  { cat "$work/dpkg-source.log" >&2; exit 1; }
# A tree with debian/files is a built one to autopkgtest, which then runs
# the tests from it as it is; an unbuilt one it would unpack again with
# dpkg-source, which the guest need not have (the tests build nothing).
echo "skyvaner-bridge_$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)_$arch.deb net optional" \
  > "$work/src/debian/files"
echo "autopkgtest: $arch package on $release, tests of $(basename "$work"/skyvaner-bridge_*.dsc)" >&2
TESTBED_RELEASE=$release TESTBED_ARCH=$arch TESTBED_BOOT=systemd TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-1800} \
  exec "$repo/tests/testbed/vm/run.sh" "$here/guest.sh" "$(realpath "${debs[0]}")" "$work/src" "$arch $release"
