#!/bin/bash
# SPDX-License-Identifier: MIT
# Proves the test bed without the bridge. Run it in the VM with
#   tests/testbed/vm/run.sh tests/testbed/selfcheck.sh
# Emulated controllers, the instrument on hci1 and the probe central on
# hci0: advertising (name in the advertising data, then in the scan
# response, also after 31 bytes of advertising data), a GATT session with samples, a held adapter, every GATT
# scenario once, and a disconnect followed by a second connection. The
# records are checked by selfcheck_records.py. With --quick: advertising,
# one GATT session and the held adapter only.
set -eu
quick=${1:-}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
t0=$EPOCHREALTIME
step() { echo "== $* (at $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s)"; }
fail() { echo "selfcheck: FAIL: $*" >&2; exit 1; }
probe() { "$TB_PY" -S "$TESTBED_DIR/probe_central.py" --hci 0 "$@"; }

tb_btvirt 2

step "name in advertising data, GATT session"
tb_instrument --scenario notify-read --record "$RESULTS/notify-read.json" --samples 5 --interval-ms 50 --connections 1
probe --samples 3 | tee "$RESULTS/notify-read.txt"
tb_wait_instrument
grep -q "adv-names=\['Skyvaner'\]" "$RESULTS/notify-read.txt" || fail "name not in ADV_IND"
[ "$(grep -c '^sample ' "$RESULTS/notify-read.txt")" -ge 3 ] || fail "fewer than 3 samples"

step "name only in the scan response"
tb_instrument --scenario scanrsp-name --record "$RESULTS/scanrsp-name.json" --samples 2 --interval-ms 50 --connections 1
probe --samples 1 | tee "$RESULTS/scanrsp-name.txt"
tb_wait_instrument
grep -q "adv-names=\[\] scanrsp-names=\['Skyvaner'\]" "$RESULTS/scanrsp-name.txt" || fail "name not in SCAN_RSP only"

step "advertising data of 31 bytes, name in the scan response"
for pad in zeros broken; do
  tb_instrument --scenario scanrsp-name --adv-pad "$pad" --record "$RESULTS/adv-pad-$pad.json" \
    --samples 2 --interval-ms 50 --connections 1
  probe --samples 1 | tee "$RESULTS/adv-pad-$pad.txt"
  tb_wait_instrument
  grep -q "adv-names=\[\] scanrsp-names=\['Skyvaner'\] adv-len=31 " "$RESULTS/adv-pad-$pad.txt" || fail "adv-pad $pad"
done

step "other names"
tb_instrument --name "Skyvaner " --name-in scanrsp --record "$RESULTS/name-space.json" --connections 1
rc=0
probe --scan-seconds 2 > "$RESULTS/name-space.txt" || rc=$?
tb_stop_instrument
grep -q "scanrsp-names=\['Skyvaner '\]" "$RESULTS/name-space.txt" && [ $rc = 2 ] || fail "name 'Skyvaner '"
tb_instrument --no-name --record "$RESULTS/no-name.json" --connections 1
rc=0
probe --scan-seconds 2 > "$RESULTS/no-name.txt" || rc=$?
tb_stop_instrument
grep -q "adv-names=\[\] scanrsp-names=\[\]" "$RESULTS/no-name.txt" && [ $rc = 2 ] || fail "no name"

step "adapter held"
tb_hold 0
if probe --busy-timeout 0.5 > "$RESULTS/held.txt" 2>&1; then fail "probe opened a held adapter"; fi
cat "$RESULTS/held.txt"
grep -q 'Device or resource busy' "$RESULTS/held.txt" || fail "no EBUSY"
tb_release

if [ "$quick" = --quick ]; then
  step "records"
  "$TB_PY" -S "$TESTBED_DIR/selfcheck_records.py" "$RESULTS" --quick || fail "records"
  step "done"
  echo "selfcheck: OK"
  exit 0
fi

step "GATT scenarios"
# scenario, samples the instrument sends and the probe waits for, probe
# exit, more instrument options (commas for spaces), record name
while read -r sc n want more name; do
  [ "$more" = - ] && more=
  name=${name:-$sc}
  tb_instrument --scenario "$sc" --record "$RESULTS/$name.json" --interval-ms 20 --samples "$n" --connections 1 ${more//,/ }
  rc=0
  probe --samples "$n" > "$RESULTS/$name.txt" 2>&1 || rc=$?
  tb_wait_instrument
  echo "$name: probe exit $rc, $(grep -c '^sample ' "$RESULTS/$name.txt") samples"
  [ "$rc" = "$want" ] || { cat "$RESULTS/$name.txt"; fail "$name: probe exit $rc, wanted $want"; }
done <<'TABLE'
notify-only             3    0  -
read-fails              3    0  -
no-service              3    3  -
decoys                  3    0  -
indicate-only           3    0  -
no-cccd                 3    4  -
mtu-reject              3    0  -
notify-before-write-rsp 3    0  -
conn-param-update       3    0  -
asks-mtu                3    0  -
short-samples           6    0  -
read-never-answered     3    1  -
flood                   150  0  -
notify-read             1000 7  --disconnect-after,4  disconnect-after
TABLE

step "disconnect-after-samples, then a second connection"
tb_instrument --record "$RESULTS/reconnect.json" --interval-ms 20 --disconnect-after-samples 2 --connections 2
rc=0
probe --samples 5 > "$RESULTS/reconnect-1.txt" || rc=$?
[ $rc = 7 ] || { cat "$RESULTS/reconnect-1.txt"; fail "disconnect-after-samples: probe exit $rc"; }
rc=0
probe --samples 5 > "$RESULTS/reconnect-2.txt" || rc=$?
[ $rc = 7 ] || { cat "$RESULTS/reconnect-2.txt"; fail "second connection: probe exit $rc"; }
tb_wait_instrument || fail "instrument did not exit after two connections"

step "records"
"$TB_PY" -S "$TESTBED_DIR/selfcheck_records.py" "$RESULTS" || fail "records"

step "done"
echo "selfcheck: OK"
