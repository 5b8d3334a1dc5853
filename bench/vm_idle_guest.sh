#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side of the idle measurement: tests/testbed/vm/run.sh hands this to the VM.
#   tests/testbed/vm/run.sh bench/vm_idle_guest.sh BRIDGE [[NAME=VALUE ...] BRIDGE ...]
set -eu
exec /usr/bin/python3 "$(dirname "$0")/vm_idle.py" "$@"
