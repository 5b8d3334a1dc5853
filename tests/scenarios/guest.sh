#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side of the scenario run: tests/scenarios/run.sh hands this to the VM.
set -eu
here=$(dirname "$0")
if [ "${TESTBED_RELEASE:-bookworm}" = bookworm ]; then
  exec /usr/bin/python3 "$here/scenarios.py" "$@"
fi
# Debian 13's 9p client (kernel 6.12) can spin for ever in a read() of a file
# that another process replaced by a rename on the share, as the instrument
# does with its record several times a second; Debian 12's never did. So the
# scenarios keep their files in the guest's own /tmp (a tmpfs) and they are
# copied to $RESULTS every few seconds and once more at the end.
out=$RESULTS
work=/tmp/scenario-results
mkdir -p "$work"
(while sleep 5; do cp -a -u "$work/." "$out/" 2>/dev/null || true; done) &
copier=$!
rc=0
RESULTS=$work /usr/bin/python3 "$here/scenarios.py" "$@" || rc=$?
kill "$copier" 2>/dev/null || true
wait "$copier" 2>/dev/null || true
cp -a "$work/." "$out/"
exit $rc
