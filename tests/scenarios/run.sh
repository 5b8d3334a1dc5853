#!/bin/bash
# The bridge's scenarios against the real Linux kernel, in the test bed VM.
#   tests/scenarios/run.sh BRIDGE FEED [SCENARIO ...]
# BRIDGE is the program under test, FEED the test build that prints the
# sentences expected for given samples.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bridge=$(realpath "$1")
feed=$(realpath "$2")
shift 2
"$here/../testbed/vm/prepare.sh" >/dev/null
TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-600} exec "$here/../testbed/vm/run.sh" "$here/guest.sh" --bridge "$bridge" --feed "$feed" "$@"
