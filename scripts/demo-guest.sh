#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side of scripts/demo.sh, run in the test bed VM: BlueZ's emulated
# controllers, the simulated instrument streaming demo wind on hci1, and the
# real bridge in debug mode on hci0, run as the service unit runs it (an
# unprivileged user with CAP_NET_ADMIN only, no new privileges).
#
#   demo-guest.sh BRIDGE SECONDS [TRACE]
# SECONDS 0: until the VM is stopped. TRACE 1: the bridge's system calls go to
# $RESULTS/bridge.strace (the packaging tests compare them with the unit's
# filters).
set -eu
bridge=$1
seconds=${2:-0}
trace=${3:-0}
. "$(dirname "$0")/../tests/testbed/lib.sh"

# The service's user cannot reach a checkout or results folder under /root
# or a home folder (mode 0700): it runs a copy of the bridge from the
# guest's own /run, and traces into it too.
run=/run/skyvaner-demo
mkdir -p -m 0755 "$run"
install -m 0755 "$bridge" "$run/skyvaner-bridge"
bridge=$run/skyvaner-bridge

# The uid range systemd's DynamicUser= takes from.
as_service=(setpriv --reuid=61184 --regid=61184 --clear-groups --inh-caps=-all,+net_admin
  --ambient-caps=-all,+net_admin --bounding-set=-all,+net_admin --no-new-privs --)
if [ "$trace" = 1 ]; then
  # Made here: the unprivileged user could not create it. -I1: with -o,
  # strace would otherwise block the TERM that ends the run. Copied to
  # $RESULTS when the demo ends.
  : > "$run/bridge.strace"
  chmod 0666 "$run/bridge.strace"
  trap 'cp "$run/bridge.strace" "$RESULTS/bridge.strace"' EXIT
  as_service+=(strace -I1 -f -qq -o "$run/bridge.strace")
  # And a notification socket, as the unit (Type=notify) gives it: what the
  # bridge sends there goes to $RESULTS/notify.log, one message per line.
  : > "$RESULTS/notify.log"
  /usr/bin/python3 -S -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0skyvaner-demo-notify")
print("listening", flush=True)
with open(sys.argv[1], "a") as log:
    while True:
        log.write(s.recv(512).decode(errors="replace").replace("\n", "|") + "\n")
        log.flush()
' "$RESULTS/notify.log" > "$RESULTS/notify.out" 2>&1 &
  for _ in $(seq 100); do grep -q listening "$RESULTS/notify.out" 2>/dev/null && break; sleep 0.1; done
  export NOTIFY_SOCKET=@skyvaner-demo-notify
fi

tb_btvirt 2
tb_instrument --demo --record "$RESULTS/instrument.json"
echo "demo: instrument streaming on hci1; starting the bridge on hci0" >&2

end=$((SECONDS + seconds))
while :; do
  "${as_service[@]}" "$bridge" 127.0.0.1:10110 debug &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$seconds" -gt 0 ] && [ "$SECONDS" -ge "$end" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "demo: ${seconds}s are up" >&2
      exit 0
    fi
    sleep 0.2
  done
  rc=0
  wait "$pid" || rc=$?
  # As the service would: start again after 5 s. The emulated link outlives
  # the bridge, so the instrument starts anew too.
  echo "demo: the bridge ended (exit $rc); again in 5 s" >&2
  tb_stop_instrument
  sleep 5
  tb_instrument --demo --record "$RESULTS/instrument.json"
done
