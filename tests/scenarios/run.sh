#!/bin/bash
# SPDX-License-Identifier: MIT
# The bridge's scenarios against the real Linux kernel, in the test bed VM.
#   tests/scenarios/run.sh BRIDGE FEED [SCENARIO ...]
# BRIDGE is the program under test, FEED the test build that prints the
# sentences expected for given samples. TESTBED_ARCH=arm64 runs them in the
# ARM VM (tests/testbed/vm/run.sh), with ARM programs (arm64 or armhf).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bridge=$(realpath "$1")
feed=$(realpath "$2")
shift 2
"$here/../testbed/vm/prepare.sh" >/dev/null
# The ARM VM (TESTBED_ARCH=arm64) emulates a foreign CPU: about three times slower.
timeout=900
[ "${TESTBED_ARCH:-amd64}" = amd64 ] || timeout=1800
TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-$timeout} exec "$here/../testbed/vm/run.sh" "$here/guest.sh" --bridge "$bridge" --feed "$feed" "$@"
