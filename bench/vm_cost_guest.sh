#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side of the per-sample cost measurement: tests/testbed/vm/run.sh hands this to the VM.
#   tests/testbed/vm/run.sh bench/vm_cost_guest.sh [--rounds N] [LABEL=]BRIDGE ...
set -eu
exec /usr/bin/python3 -S "$(dirname "$0")/vm_cost.py" "$@"
