#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package, the unit and the demo, for this machine's architecture: builds
# the .deb (scripts/packages.sh), installs it into an empty root and checks it
# (test_package.sh), checks the source package, lintian on it and on the
# packages built from it, and that they build reproducibly (reproducible.sh),
# then runs the demo in the VM test bed with the packaged program
# (test_demo.py); SKYVANER_SKIP_VM=1 leaves the demo out.
#   tests/packaging/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=$(dpkg --print-architecture)
scripts/deps.sh python3 strace procps util-linux
scripts/packages.sh "$arch"
tests/packaging/test_package.sh "$arch"
start=$SECONDS
tests/packaging/reproducible.sh
echo "-- source package, lintian and reproducible builds: $((SECONDS - start)) s"
if [ "${SKYVANER_SKIP_VM:-0}" = 1 ]; then
  echo "-- demo: SKIPPED (SKYVANER_SKIP_VM=1: the demo boots the VM test bed)"
  exit 0
fi
exec /usr/bin/python3 tests/packaging/test_demo.py build/release/pkg-root/usr/bin/skyvaner-bridge build/release/demo-test
