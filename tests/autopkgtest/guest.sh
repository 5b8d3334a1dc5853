#!/bin/bash
# SPDX-License-Identifier: MIT
# autopkgtest in the VM guest (tests/autopkgtest/run.sh boots it with
# systemd): `autopkgtest DEB SRC/ -- null`, offline, as on a testbed where
# the test dependencies are installed already.
#   guest.sh DEB SRC LABEL
set -u
deb=$1
src=$2
label=$3
export SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive
fail() {
  echo "autopkgtest: FAIL ($label): $*" >&2
  timeout 60 journalctl -b --no-pager > "$RESULTS/journal.txt" 2>&1
  exit 1
}

state=$(timeout 180 systemctl is-system-running --wait)
[ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
case $state in running | degraded) ;; *) fail "boot ended $state" ;; esac

# Offline: apt knows no archive (autopkgtest's own local one for the .deb
# comes and goes), so what the tests depend on must be there already, and
# autopkgtest's closing apt-get update has nothing to fetch. The guest's
# root is a throwaway overlay.
rm -rf /etc/apt/sources.list /etc/apt/sources.list.d/* /var/lib/apt/lists/* /var/cache/apt/*.bin
# As in the rehearsal: man-db's trigger would index the whole tree over 9p,
# and a container's tree may carry a policy-rc.d that forbids services.
rm -f /var/lib/man-db/auto-update /usr/sbin/policy-rc.d
out=$RESULTS/autopkgtest
rm -rf "$out"
# The guest is a whole machine of its own, thrown away after the run: the
# isolation the tests ask for is there. Debian 12's null runner claims it;
# Debian 13's does not (and its --fake-capability=isolation-machine trips
# over its own check of the scratch folder), so the two restrictions are
# waived here, which changes nothing else.
timeout 1500 autopkgtest --ignore-restrictions=isolation-container,isolation-machine \
  --output-dir "$out" "$deb" "$src/" -- null > "$RESULTS/autopkgtest.log" 2>&1
rc=$?
cat "$RESULTS/autopkgtest.log"
[ -s "$out/summary" ] || fail "autopkgtest exited $rc without a summary"
while read -r line; do echo "autopkgtest $label: $line"; done < "$out/summary"
# 0: every test passed; 2: one was skipped, which here would hide a failure.
[ $rc = 0 ] || fail "autopkgtest exited $rc"
echo "autopkgtest ($label): OK"
