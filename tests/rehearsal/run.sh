#!/bin/bash
# SPDX-License-Identifier: MIT
# The deployment rehearsal: the path a user takes with the package, under
# Debian 12's own systemd in the VM test bed (tests/testbed/vm/run.sh with
# TESTBED_BOOT=systemd). guest.sh installs the .deb from build/packages/
# with apt-get, gives the bridge its adapter with a drop-in, enables the
# unit, checks the streaming service, then removes and purges the package.
#
#   tests/rehearsal/run.sh [ARCH [FEED [RELEASE]]]
#
# ARCH is amd64 (default) or arm64 (the ARM test bed). RELEASE (default
# $TESTBED_RELEASE, else bookworm) is the Debian release the package is
# installed on: bookworm (Debian 12) or trixie (Debian 13), with that
# release's systemd, dbus and bluez in a root of its own (prepare_root.sh).
# The package is the same build/packages/skyvaner-bridge_*_ARCH.deb for both
# releases. FEED is the test build that prints the sentences expected for
# given samples (build/test/tests/... for amd64, build/test-arm64/tests/...
# for arm64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
arch=${1:-amd64}
release=${3:-${TESTBED_RELEASE:-bookworm}}
case $release in
  bookworm | trixie) ;;
  *) echo "rehearsal: RELEASE must be bookworm or trixie, not $release" >&2; exit 2 ;;
esac
case $arch in
  amd64) feed=${2:-$repo/build/test/tests/skyvaner-bridge-feed} ;;
  arm64) feed=${2:-$repo/build/test-arm64/tests/skyvaner-bridge-feed} ;;
  *) echo "rehearsal: ARCH must be amd64 or arm64, not $arch" >&2; exit 2 ;;
esac
debs=("$repo"/build/packages/skyvaner-bridge_*_"$arch".deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "rehearsal: want one build/packages/skyvaner-bridge_*_$arch.deb, have ${debs[*]}" >&2; exit 2; }
[ -x "$feed" ] || { echo "rehearsal: no $feed" >&2; exit 2; }

# A root of its own for every release and architecture, never this
# machine's tree: that would be Debian 13's on a Debian 13 machine, and
# every dpkg run in the guest would read the host's package database over
# 9p (a Debian 12 autopkgtest took 16 minutes so on two cores).
cache=$("$here/prepare_root.sh" "$release" "$arch")
export TESTBED_CACHE=$cache TESTBED_ROOT=$cache/root-systemd
if [ "$release" = trixie ]; then
  # Debian 13's systemd mounts a tmpfs on /tmp, under which a checkout and
  # results folder there (CI) would vanish from the guest; /tmp stays on the
  # root's own file system, as on Debian 12. Nothing checked here lives in
  # /tmp, and the bridge has a private one either way.
  export TESTBED_APPEND="${TESTBED_APPEND:+$TESTBED_APPEND }systemd.mask=tmp.mount"
fi
echo "rehearsal: $arch package on $release" >&2
TESTBED_RELEASE=$release TESTBED_ARCH=$arch TESTBED_BOOT=systemd TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-900} \
  exec "$repo/tests/testbed/vm/run.sh" "$here/guest.sh" "$(realpath "${debs[0]}")" "$(realpath "$feed")"
