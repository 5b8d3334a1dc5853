#!/bin/bash
# Guest side of the scenario run: tests/scenarios/run.sh hands this to the VM.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/scenarios.py" "$@"
