#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side: a cross build's unit and command-line tests, run on the ARM
# VM's real kernel (tests/testbed/vm/run.sh with TESTBED_ARCH=arm64). qemu's
# user mode is no place for them: on some hosts its threads hang or crash,
# and it installs no system-call filter, so the filter's own test would be
# skipped there.
#
#   TESTBED_ARCH=arm64 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh BUILD_DIR...
#
# Several build folders (the arm64 and the armhf build) share one boot: each
# one's tests run in turn, and a failure in one does not stop the next.
set -u
here=$(cd "$(dirname "$0")" && pwd)
rc=0
for dir in "$@"; do
  build=$(realpath "$dir")
  echo "-- unit tests ($build)"
  "$build/tests/unit_tests" --gtest_brief=1 || rc=1
  echo "-- command-line tests ($build)"
  BRIDGE=$build/skyvaner-bridge FEED=$build/tests/skyvaner-bridge-feed PROBE=$build/tests/sandbox_probe \
    /usr/bin/python3 "$here/../cli/test_cli.py" 2>&1 | tail -n 25
  [ "${PIPESTATUS[0]}" = 0 ] || rc=1
done
[ $# -gt 0 ] || { echo "unit_guest: no build folder named" >&2; rc=2; }
exit $rc
