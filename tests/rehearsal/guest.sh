#!/bin/bash
# SPDX-License-Identifier: MIT
# The deployment rehearsal, guest side: runs as a service under the guest's
# own systemd (tests/rehearsal/run.sh boots it) and does what docs/running.md tells
# a user, checking every step.
#   guest.sh DEB FEED
# hci0 is the computer's own adapter, which bluetoothd keeps; hci1 the dongle
# given to the bridge; hci2 the instrument's.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../testbed/lib.sh"
. "$here/unstartable.sh"
deb=$1
feed=$2
instance=skyvaner-bridge@127.0.0.1:10110
unit=$instance.service
own=00:AA:01:00:00:00
dongle=00:AA:01:01:00:01
instrument=00:AA:01:02:00:02
links=3
samples=30   # per link, 100 ms apart
export SYSTEMD_PAGER= SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive

t0=$(tb_now_us)
since() { awk -v a="$t0" -v b="$(tb_now_us)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }
ok() { echo "ok - $* ($(since) s)"; }
leave_traces() {
  timeout 60 journalctl -b --no-pager > "$RESULTS/journal.txt" 2>&1
  timeout 30 systemctl status --no-pager "$unit" > "$RESULTS/status.txt" 2>&1
}
fail() {
  echo "rehearsal: FAIL: $*" >&2
  leave_traces
  echo "rehearsal: the guest's journal is in $RESULTS/journal.txt" >&2
  exit 1
}
# Polls a command or function until it succeeds or S seconds pass.
until_ok() {  # seconds, command...
  local s=$1
  shift
  tb_deadline "$s"
  while tb_before_deadline; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
unit_active() { [ "$(systemctl is-active "$1")" = active ]; }
# bluetoothd's own view, over the system bus: it has adapter hciN (index,
# address), and whether it has powered it.
adapter_property() { timeout 30 busctl get-property org.bluez "/org/bluez/hci$1" org.bluez.Adapter1 "$2" 2>/dev/null; }
bluetoothd_has() { [ "$(adapter_property "$1" Address)" = "s \"$2\"" ]; }
powered() { [ "$(adapter_property "$1" Powered)" = "b true" ]; }

# --- the system as Debian boots it -----------------------------------------
state=$(timeout 180 systemctl is-system-running --wait)
[ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
case $state in
  running | degraded) ;;
  *) fail "boot ended $state" ;;
esac
failed=$(systemctl list-units --failed --plain --no-legend | awk '{print $1}' | xargs)
[ "$(systemctl is-active dbus.service)" = active ] || fail "the system bus is not running"
[ "$(systemctl is-enabled bluetooth.service)" = enabled ] || fail "bluetooth.service is not enabled"
ok "booted with systemd ($state${failed:+; failed: $failed}), the system bus up, bluetooth.service enabled"

# The adapters appear; udev pulls in bluetooth.target and so bluetoothd.
# Under emulation, with the system still busy with the new devices, the
# kernel's first HCI Reset of a new controller can go unanswered for its 2 s
# (Opcode 0x0c03 failed: -110); such a controller never finishes its set-up
# and neither the management interface nor bluetoothd ever list it. A
# second btvirt, started warm, does.
# Reading btvirt and modprobe (which the kernel runs for the emulator's
# crypto) once beforehand makes that rarer.
cat "$(command -v btvirt)" "$(command -v modprobe)" > /dev/null
modprobe -q -a ecb cmac
all_managed() { bluetoothd_has 0 "$own" && bluetoothd_has 1 "$dongle" && bluetoothd_has 2 "$instrument"; }
gone() { [ ! -e /sys/class/bluetooth/hci0 ]; }
controllers() {
  local try
  until_ok 20 gone || fail "the controllers did not go away"
  for try in 1 2 3; do
    tb_btvirt 3 || fail "btvirt"
    until_ok 15 all_managed && return 0
    [ $try = 3 ] && fail "the controllers did not finish their set-up: $(timeout 30 busctl tree --list org.bluez 2>&1 | xargs)"
    echo "# controllers not all set up; btvirt again" >&2
    kill "$TB_BTVIRT_PID"
    wait "$TB_BTVIRT_PID" 2>/dev/null
    until_ok 20 gone || fail "the controllers did not go away"
  done
}
controllers
unit_active bluetooth.service || fail "bluetoothd did not start"
until_ok 30 powered 0 || fail "bluetoothd did not power hci0"
ok "three controllers; bluetoothd started by the system, has them all and powered hci0"

# The instrument, and a UDP listener on the loopback.
"$TB_PY" -S "$here/tools.py" listen 127.0.0.1 10110 "$RESULTS/datagrams.hex" "$RESULTS/datagrams.times" > "$RESULTS/listener.out" 2>&1 &
TB_INSTRUMENT_HCI=2 tb_instrument --record "$RESULTS/instrument.json" --connections "$links" \
  --samples $((samples + 10)) --disconnect-after-samples "$samples" --busy-timeout 30 ||
  fail "the instrument did not start on hci2"
until_ok 20 timeout 5 grep -qx ready "$RESULTS/listener.out" || fail "the UDP listener did not start"
ok "instrument on hci2, UDP listener on 127.0.0.1:10110"

# --- install the package ---------------------------------------------------
# Offline and without package lists: it must need nothing but what is there.
rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin
# man-db's trigger would index every manual page of the tree (over 9p, under
# emulation: minutes); the package's page is checked elsewhere.
rm -f /var/lib/man-db/auto-update
# A container's tree (this machine's, the amd64 guest's root) may carry a
# policy-rc.d that forbids maintainer scripts to start or stop services; a
# boat computer has none.
rm -f /usr/sbin/policy-rc.d
work=$(mktemp -d /root/deb.XXXX)
cp "$deb" "$work/"
(cd "$work" && timeout 300 apt-get install -y ./skyvaner-bridge_*.deb) > "$RESULTS/apt-install.log" 2>&1 ||
  fail "apt-get install: $(tail -n 5 "$RESULTS/apt-install.log")"
[ "$(dpkg-query -W -f='${Status}' skyvaner-bridge)" = "install ok installed" ] || fail "dpkg: not installed"
[ "$(systemctl show -p LoadState --value "$unit")" = loaded ] || fail "systemd does not know $unit"
ok "apt-get install ./$(basename "$deb")"
# A unit that keeps a descriptor store keeps the adapter between runs and
# paces runs without wind: the rehearsal judges both. Of a package before
# that, the same figures are taken and printed, not judged.
judge=report
[ "$(systemctl show -p FileDescriptorStoreMax --value "$unit")" -gt 0 ] 2>/dev/null && judge=judge

# --- the dongle for the bridge, as systemctl edit makes it ---------------
# Named by its address, as docs/running.md says: its index may change. A package
# from before the kept adapter knows indexes only.
adapter=$dongle
[ $judge = judge ] || adapter=hci1
# The file is the editor's last argument: systemd 257 puts the cursor's
# line (+N) before it.
printf '#!/bin/sh\nfor f; do :; done\nprintf "[Service]\\nEnvironment=SKYVANER_ADAPTER=%s\\n" > "$f"\n' "$adapter" > "$work/editor"
chmod +x "$work/editor"
# systemctl edit wants a terminal: script(1) gives it one.
SYSTEMD_EDITOR=$work/editor timeout 60 script -qec "systemctl edit $instance" "$RESULTS/edit.log" > /dev/null 2>&1 ||
  fail "systemctl edit: $(cat "$RESULTS/edit.log")"
dropin=/etc/systemd/system/$unit.d/override.conf
[ "$(cat "$dropin" 2>/dev/null)" = "$(printf '[Service]\nEnvironment=SKYVANER_ADAPTER=%s' "$adapter")" ] ||
  fail "$dropin: $(cat "$dropin" 2>&1)"
[ "$(systemctl show -p Environment --value "$unit")" = "SKYVANER_ADAPTER=$adapter" ] ||
  fail "the unit's environment: $(systemctl show -p Environment "$unit")"
ok "systemctl edit $instance: $dropin"

# --- enable and start -------------------------------------------------------
# bluetoothd's announcements of its adapters from here on: between two runs
# of the bridge it must never get the dongle.
stdbuf -oL dbus-monitor --system "type='signal',interface='org.freedesktop.DBus.ObjectManager'" \
  > "$RESULTS/bluez-signals.txt" 2>&1 &
until_ok 10 test -s "$RESULTS/bluez-signals.txt" || fail "dbus-monitor did not start"
enabled_at=$(tb_now_us)
timeout 120 systemctl enable --now "$instance" > "$RESULTS/enable.log" 2>&1 ||
  fail "systemctl enable --now: $(cat "$RESULTS/enable.log")"
[ "$(systemctl is-active "$unit")" = active ] || fail "not active after enable --now"
ok "systemctl enable --now $instance"

# --- while streaming --------------------------------------------------------
until_ok 120 test -s "$RESULTS/datagrams.hex" || fail "no datagram arrived"
status_streaming() {
  systemctl status --no-pager "$unit" > "$RESULTS/status-streaming.txt" 2>&1
  grep -q 'Active: active (running)' "$RESULTS/status-streaming.txt" &&
    grep -q '^ *Status: "streaming: ' "$RESULTS/status-streaming.txt"
}
until_ok 30 status_streaming || fail "systemctl status while streaming: $(cat "$RESULTS/status-streaming.txt")"
ok "systemctl status: $(grep -o 'Active: [a-z]* ([a-z]*)' "$RESULTS/status-streaming.txt"), $(grep -o 'Status: .*' "$RESULTS/status-streaming.txt")"

# The sandbox of the running bridge, from the kernel's view of its process.
sandbox() {
  local pid st uid
  pid=$(systemctl show -p MainPID --value "$unit")
  [ "$pid" -gt 0 ] 2>/dev/null || return 1
  # Only a process that is the bridge before and after the read: while
  # systemd sets a new one up (between two runs) it is still systemd's.
  [ "$(readlink "/proc/$pid/exe")" = /usr/bin/skyvaner-bridge ] || return 1
  st=$(cat "/proc/$pid/status" 2>/dev/null) || return 1
  [ "$(readlink "/proc/$pid/exe")" = /usr/bin/skyvaner-bridge ] || return 1
  echo "$st" > "$RESULTS/bridge-proc-status.txt"
  read -r _ uid _ <<<"$(grep '^Uid:' <<<"$st")"
  grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" <<<"$st" && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] ||
    { echo "not a dynamic user: $(grep '^Uid:' <<<"$st")"; return 2; }
  grep -Eq '^NoNewPrivs:\s+1$' <<<"$st" || { echo "$(grep NoNewPrivs <<<"$st")"; return 2; }
  grep -Eq '^Seccomp:\s+2$' <<<"$st" || { echo "$(grep '^Seccomp:' <<<"$st")"; return 2; }
  # Nothing beyond CAP_NET_ADMIN (bit 12); none at all is as good.
  for c in CapEff CapPrm CapAmb; do
    grep -Eq "^$c:\s+(0000000000000000|0000000000001000)$" <<<"$st" || { echo "$(grep "^$c:" <<<"$st")"; return 2; }
  done
  echo "pid $pid uid $uid, $(grep -E '^(NoNewPrivs|Seccomp|CapEff):' <<<"$st" | xargs)"
}
tb_deadline 30
while :; do
  why=$(sandbox)
  rc=$?
  [ $rc = 0 ] && break
  [ $rc = 2 ] && fail "the bridge's sandbox: $why"
  tb_before_deadline || fail "no bridge process to look at"
  sleep 0.2
done
ok "sandbox in force: $why"
bluetoothd_has 0 "$own" || fail "bluetoothd lost hci0 while the bridge runs"
powered 0 || fail "hci0 is not powered: $(adapter_property 0 Powered)"
ok "bluetoothd keeps hci0 ($own), powered"

# --- three links, each ended by the instrument ------------------------------
tb_wait_instrument 300 || fail "the instrument ended with $?: $(tail -n 5 "$RESULTS/instrument.log")"
n=$(tb_json "$RESULTS/instrument.json" 'len(r["connections"])')
[ "$n" = "$links" ] || fail "the instrument saw $n links, not $links"
reasons=$(tb_json "$RESULTS/instrument.json" '" ".join("%s/%s" % (c["disconnect"]["reason_hex"], c["disconnect"]["initiated_by"]) for c in r["connections"])')
ok "the instrument served $links links, ended by it: $reasons"
want=$(tb_json "$RESULTS/instrument.json" 'sum(len(c["samples"]) for c in r["connections"])')
arrived() { [ "$(wc -l < "$RESULTS/datagrams.hex")" -ge "$want" ]; }
until_ok 30 arrived
sleep 1  # a duplicate would come right after
check=$("$TB_PY" -S "$here/tools.py" sentences "$RESULTS/instrument.json" "$RESULTS/datagrams.hex" "$feed" 2>&1) ||
  fail "sentences: $check"
ok "$check"

# The journal: each run's adapter, connection and disconnection lines in order.
journalctl -u "$unit" -o cat --no-pager > "$RESULTS/journal-unit.txt" 2>&1
events=$(grep -oE "dev: hci1 opened|dev: hci1 connected to $instrument|dev: hci1 disconnected from $instrument|INFO: Disconnected from BLE peripheral\." "$RESULTS/journal-unit.txt" |
  sed -e 's/.*opened/O/' -e 's/.*connected to.*/C/' -e 's/.*disconnected from.*/D/' -e 's/^INFO.*/I/' | tr -d '\n')
run=OCDI
[[ $events == "$run$run$run"* ]] ||
  fail "the journal's adapter, connection and disconnection lines: $events (O opened, C connected, D disconnected, I INFO); $(grep -c . "$RESULTS/journal-unit.txt") lines in $RESULTS/journal-unit.txt"
[ "$adapter" = hci1 ] || grep -q "dev: $dongle is hci1\$" "$RESULTS/journal-unit.txt" ||
  fail "no run said which adapter has $dongle"
# Under a unit with a store every run after the first goes on with the
# adapter the last one kept.
kept=$(grep -c 'dev: hci1 opened, kept from the last run$' "$RESULTS/journal-unit.txt")
[ $judge = report ] || [ "$kept" -ge $((links - 1)) ] ||
  fail "$kept runs went on with the adapter kept from the last, not $((links - 1)); $(grep -c . "$RESULTS/journal-unit.txt") lines in $RESULTS/journal-unit.txt"
restarts=$(systemctl show -p NRestarts --value "$unit")
[ "$restarts" -ge $((links - 1)) ] || fail "NRestarts=$restarts after $links links"
ok "journal: $links runs of opened, connected, disconnected, INFO; restarted $restarts times"

# --- restart timing -----------------------------------------------------
# After a disconnection the next run scans again, and the next link's first
# sentence follows as soon as the instrument answers: where the time goes,
# per restart (recorded, not asserted).
journalctl -u "$unit" -o json --no-pager > "$RESULTS/journal-unit.json" 2>&1
timing=$("$TB_PY" -S "$here/tools.py" restarts "$RESULTS/journal-unit.json" "$RESULTS/instrument.json" \
  "$RESULTS/datagrams.times" 2>&1) || fail "restarts: $timing"
echo "$timing" > "$RESULTS/restarts.txt"
sed 's/^/# /' <<<"$timing"
ok "every run after a disconnection scanned again; $(tail -n 1 <<<"$timing")"

# --- runs that bring no wind ----------------------------------------------
# Each window starts the unit, lets every run end without a sentence for
# $window s in one way, and stops it; its figures are a "record - " line
# (starts, and runs that went to the adapter, a minute). A unit that keeps a
# descriptor store paces such runs: then a busy loop, a run sooner than its
# wait, bluetoothd announcing the dongle between two runs fail; a package
# before that is measured the same way and not judged.
window=30
judged() {  # what failed
  [ $judge = judge ] && fail "$*"
  echo "# not judged: $*"
}
record() { echo "record - $*"; echo "$*" >> "$RESULTS/records.txt"; }
elapsed() { awk -v a="$1" -v b="$(tb_now_us)" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'; }
state_now() {
  echo "$(systemctl show -p ActiveState --value "$unit") ($(systemctl show -p SubState --value "$unit"))"
}
# How often bluetoothd announced hci1 from FROM until now (dbus-monitor's
# log of bluetoothd's object signals, started before the unit was enabled).
bluez_took() {  # from
  "$TB_PY" -S "$here/tools.py" bluez "$RESULTS/bluez-signals.txt" "$1" "$(tb_now_us)" /org/bluez/hci1
}
# Stops the unit and times it: never held up, whatever the run is doing.
# Judged by systemd's own lines (the stop job to "Stopped"): on a loaded
# host systemctl itself takes seconds to come and go.
timed_stop() {  # name
  local at state status took systemd_took
  state=$(state_now)
  status=$(systemctl show -p StatusText --value "$unit")
  at=$(tb_now_us)
  timeout 60 systemctl stop "$unit" || fail "systemctl stop ($1)"
  took=$(elapsed "$at")
  journalctl -u "$unit" --since "@$((at / 1000000 - 1))" -o json --no-pager > "$RESULTS/journal-stop-$1.json" 2>&1
  systemd_took=$("$TB_PY" -S "$here/tools.py" stopped "$RESULTS/journal-stop-$1.json" "$at" 2>&1) ||
    fail "systemctl stop ($1): $systemd_took"
  awk -v t="$systemd_took" 'BEGIN { exit !(t < 4) }' || fail "systemctl stop ($1, in $state): systemd took $systemd_took s"
  stopped="systemctl stop in $state${status:+, \"$status\"}: $took s (systemd: $systemd_took s)"
}
# One window: NAME, FLAGS (words: waits-killed, the window kills runs while
# they wait; keep, the unit is left running; gone, hci1 is gone by the end),
# then what plays the window (given the seconds).
dry_window() {
  local name=$1 flags=$2 from to have took_bt figures
  shift 2
  have=$(wc -l < "$RESULTS/datagrams.hex")
  from=$(tb_now_us)
  timeout 60 systemctl start --no-block "$unit" || fail "$name: systemctl start --no-block"
  "$@" "$window"
  to=$(tb_now_us)
  took_bt=$(bluez_took "$from")
  if [[ $flags != *keep* ]]; then
    timed_stop "$name"
  fi
  journalctl -u "$unit" --since "@$((from / 1000000 - 1))" -o json --no-pager > "$RESULTS/journal-$name.json" 2>&1
  figures=$("$TB_PY" -S "$here/tools.py" runs "$RESULTS/journal-$name.json" "$from" "$to" "$name" "$judge" \
    ${flags:+$flags} 2>&1) || fail "$name: $figures"
  echo "$figures" | tee "$RESULTS/runs-$name.txt" | grep -v '^record - '
  record "$(grep '^record - ' <<<"$figures" | sed 's/^record - //'); bluetoothd announced hci1 ${took_bt}${stopped:+; $stopped}"
  [ "${took_bt%% *}" = 0 ] || judged "$name: bluetoothd took hci1 between two runs: ${took_bt}"
  [ "$(wc -l < "$RESULTS/datagrams.hex")" = "$have" ] || [[ $flags == *links* ]] ||
    fail "$name: $(($(wc -l < "$RESULTS/datagrams.hex") - have)) datagrams arrived, none was sent"
  if [[ $flags != *keep* ]] && [[ $flags != *gone* ]]; then
    until_ok 30 bluetoothd_has 1 "$dongle" || fail "$name: after systemctl stop, bluetoothd does not take hci1 back"
  fi
  stopped=
}
# Plays a window in which every run is killed by SIGNAL from outside: once
# it scans (READY=1: active), 0.3 s later, before its first sample; or
# while it waits (its Status: says "waiting ..." before it is active): a
# kill must not shorten a wait. One look at the unit per turn: under
# emulation each costs a tenth of a second or more.
killed=0 waiting_seen=
kill_runs() {  # signal, scanning or waiting, seconds
  local sig=$1 when=$2 last=0 pid st sub text line
  killed=0
  tb_deadline "$3"
  while tb_before_deadline; do
    st= sub= pid=0 text=
    while IFS= read -r line; do
      case $line in
        ActiveState=*) st=${line#*=} ;;
        SubState=*) sub=${line#*=} ;;
        MainPID=*) pid=${line#*=} ;;
        StatusText=*) text=${line#*=} ;;
      esac
    done < <(systemctl show -p ActiveState -p SubState -p MainPID -p StatusText "$unit")
    if [ "$pid" -gt 0 ] 2>/dev/null && [ "$pid" != "$last" ]; then
      if [ $when = scanning ] && [ "$st" = active ]; then
        sleep 0.3
        kill -"$sig" "$pid" 2>/dev/null
        last=$pid
      elif [ $when = waiting ] && [ "$st" = activating ] && [[ $text == "waiting "* ]]; then
        # What systemctl status says of a run that waits (README.md says so).
        waiting_seen="$st ($sub), \"$text\""
        kill -"$sig" "$pid" 2>/dev/null
        last=$pid killed=$((killed + 1))
      fi
    fi
    sleep 0.1
  done
}
kill_scanning() { kill_runs "$1" scanning "$2"; }
kill_waiting() { kill_runs KILL waiting "$1"; }

# The unit as it was left after the links: its runs are taken off it, and
# bluetoothd gets the dongle back. Between the runs of the links it must
# never have announced it.
took_bt=$(bluez_took "$enabled_at")
timed_stop streaming
until_ok 30 bluetoothd_has 1 "$dongle" || fail "after systemctl stop, bluetoothd does not take hci1 back"
record "gap after a drop, disconnection line to the next link's first datagram: $(tail -n 1 "$RESULTS/restarts.txt" | sed 's/.*datagram: //'); $kept runs after the first went on with the adapter the last one kept; bluetoothd announced hci1 ${took_bt} while streaming; $stopped, then bluetoothd has hci1 again"
[ "${took_bt%% *}" = 0 ] || judged "bluetoothd took hci1 between two runs of the links: $took_bt"
stopped=
ok "stopped: bluetoothd has hci1 again"

dry_window sigkill "" kill_scanning KILL
ok "every run killed by SIGKILL once it scans: $(tail -n 1 "$RESULTS/records.txt")"
dry_window sigsegv "" kill_scanning SEGV
ok "every run killed by SIGSEGV once it scans: $(tail -n 1 "$RESULTS/records.txt")"
# An instrument that ends every link 50 ms after it comes up (before the
# bridge has subscribed): every sample that was sent anyway arrives once.
have=$(wc -l < "$RESULTS/datagrams.hex")
TB_INSTRUMENT_HCI=2 tb_instrument --record "$RESULTS/instrument-ending.json" --disconnect-after 0.05 \
  --samples 0 --busy-timeout 30 || fail "the link-ending instrument did not start on hci2"
dry_window ending-links links sleep
tb_stop_instrument
tail -n +$((have + 1)) "$RESULTS/datagrams.hex" > "$RESULTS/datagrams-ending.hex"
n=$(tb_json "$RESULTS/instrument-ending.json" 'len(r["connections"])')
[ "$n" -ge 2 ] || fail "ending-links: the instrument saw $n links"
check=$("$TB_PY" -S "$here/tools.py" sentences "$RESULTS/instrument-ending.json" "$RESULTS/datagrams-ending.hex" "$feed" any 2>&1) ||
  fail "ending-links: $check"
ok "an instrument that ends every link at once: $(tail -n 1 "$RESULTS/records.txt"); $check"

# A refused system call: a C library that makes a call behind the bridge's
# back once it scans (the test build's stand-in, loaded with LD_PRELOAD).
# The unit sees neither /tmp nor /home and /root, where a checkout may live
# (PrivateTmp=, ProtectHome=): it loads a copy in the guest's own tree.
built=$(dirname "$feed")/librehearsal_refuse.so
[ -f "$built" ] || fail "no $built"
refuse=/usr/local/lib/librehearsal_refuse.so
install -D -m 0644 "$built" "$refuse" || fail "could not copy $built to $refuse"
mkdir -p "/run/systemd/system/$unit.d"
printf '[Service]\nEnvironment=LD_PRELOAD=%s\n' "$refuse" > "/run/systemd/system/$unit.d/refuse.conf"
systemctl daemon-reload
dry_window refused "" sleep
grep -q '"MESSAGE" *: *"[0-9/: ]*sandbox: refused system call [0-9]* (openat): ' "$RESULTS/journal-refused.json" ||
  fail "refused: no run said it was refused openat"
ok "a call the filter refuses, once each run scans: $(tail -n 1 "$RESULTS/records.txt")"
# The same, and every run killed by SIGKILL while it waits: the next one
# still goes to the adapter no sooner than the wait allows. (Runs that end
# by themselves leave waits long enough to kill in under emulation; killed
# once they scan, the kill's and the restart's own seconds use them up.)
waiting_seen=
dry_window kills-in-wait waits-killed kill_waiting
# Where systemd's restart takes longer than the wait (a loaded host, Debian
# 13's executor under emulation) no run waits at all: said, not failed. The
# runs' spacing is judged either way.
waited=$(grep -c '"MESSAGE" *: *"[0-9/: ]*run: waiting ' "$RESULTS/journal-kills-in-wait.json")
record "kills-in-wait: $waited runs waited, $killed of them killed while they waited${waiting_seen:+ (shown as $waiting_seen)}"
if [ $judge = judge ] && [ "$killed" -gt 0 ]; then
  [[ $waiting_seen == 'activating (start), "waiting '* ]] || fail "a run that waits shows as $waiting_seen"
fi
ok "refused calls, and every run killed while it waits: $(tail -n 2 "$RESULTS/records.txt" | xargs)"
rm "/run/systemd/system/$unit.d/refuse.conf"
systemctl daemon-reload

# The dongle unplugged while the bridge scans: every emulated controller goes
# (btvirt ends), and comes back after the window.
unplug() {  # seconds
  until_ok 30 unit_active "$unit" || fail "unplugged: the bridge did not scan"
  kill "$TB_BTVIRT_PID"
  wait "$TB_BTVIRT_PID" 2>/dev/null
  sleep "$(($1 - 3))"
}
dry_window unplugged gone unplug
journalctl -u "$unit" -o cat --no-pager --since "@$(($(tb_now_us) / 1000000 - window - 15))" | grep -Eq "dev: (hci1 not found|no adapter has the address $dongle)\.\$" ||
  fail "unplugged: no run said the dongle was not found"
ok "dongle unplugged while the bridge scans: $(tail -n 1 "$RESULTS/records.txt")"
controllers || fail "the controllers did not come back"
ok "the controllers are back; bluetoothd has them all"

# The dongle held by another program: every run finds it busy. The unit is
# left running: once the dongle is free the bridge streams again, every
# sample once.
tb_hold 1 || fail "could not hold hci1"
dry_window held keep sleep
journalctl -u "$unit" -o cat --no-pager --since "@$(($(tb_now_us) / 1000000 - window - 5))" |
  grep -q '^ERROR: Unable to get bluetooth device\.$' || fail "held: no run said so"
ok "with hci1 held by another program: $(tail -n 1 "$RESULTS/records.txt")"
have=$(wc -l < "$RESULTS/datagrams.hex")
tb_release
freed=$(tb_now_us)
TB_INSTRUMENT_HCI=2 tb_instrument --record "$RESULTS/instrument-2.json" --connections 1 \
  --samples $((samples + 10)) --disconnect-after-samples "$samples" --busy-timeout 30 ||
  fail "the second instrument did not start on hci2"
tb_wait_instrument 120 || fail "the second instrument ended with $?: $(tail -n 5 "$RESULTS/instrument.log")"
want2=$(tb_json "$RESULTS/instrument-2.json" 'sum(len(c["samples"]) for c in r["connections"])')
arrived2() { [ "$(wc -l < "$RESULTS/datagrams.hex")" -ge $((have + want2)) ]; }
until_ok 30 arrived2
sleep 1
tail -n +$((have + 1)) "$RESULTS/datagrams.hex" > "$RESULTS/datagrams-2.hex"
back=$(awk -v a="$freed" 'NR == '"$((have + 1))"' { printf "%.1f", $1 - a / 1e6 }' "$RESULTS/datagrams.times")
check=$("$TB_PY" -S "$here/tools.py" sentences "$RESULTS/instrument-2.json" "$RESULTS/datagrams-2.hex" "$feed" 2>&1) ||
  fail "sentences after hci1 came back: $check"
ok "hci1 free again: the first sentence $back s later (the instrument's start included); $check"

# Starts that never reach the program (tests/rehearsal/unstartable.sh).
unstartable_windows

# --- enabled; remove; purge -------------------------------------------------
[ "$(systemctl is-enabled "$instance")" = enabled ] || fail "is-enabled: $(systemctl is-enabled "$instance")"
ok "systemctl is-enabled $instance: enabled"
timeout 300 apt-get remove -y skyvaner-bridge > "$RESULTS/apt-remove.log" 2>&1 ||
  fail "apt-get remove: $(tail -n 5 "$RESULTS/apt-remove.log")"
[ "$(systemctl is-active "$unit")" != active ] || fail "$unit still active after apt-get remove"
left() { grep -lx skyvaner-bridge /proc/[0-9]*/comm 2>/dev/null; }
none_left() { [ -z "$(left)" ]; }
until_ok 20 none_left || fail "a bridge process is left: $(left)"
[ -e /sys/class/bluetooth/hci1 ] || fail "the kernel no longer lists hci1"
until_ok 60 bluetoothd_has 1 "$dongle" || fail "hci1 ($dongle) is not usable again: bluetoothd does not take it"
ok "apt-get remove skyvaner-bridge: stopped, no bridge process left, bluetoothd took hci1 back"
timeout 300 apt-get purge -y skyvaner-bridge > "$RESULTS/apt-purge.log" 2>&1 ||
  fail "apt-get purge: $(tail -n 5 "$RESULTS/apt-purge.log")"
links_left=$(find /etc/systemd/system -path '*.wants/skyvaner-bridge@*')
[ -z "$links_left" ] || fail "enablement left after purge: $links_left"
dpkg-query -W -f='${Status}' skyvaner-bridge 2>/dev/null | grep -q 'ok installed\|config-files' &&
  fail "dpkg still has it: $(dpkg-query -W -f='${Status}' skyvaner-bridge)"
# The drop-in is the administrator's own file: dpkg leaves it.
[ -f "$dropin" ] || fail "purge removed $dropin"
ok "apt-get purge skyvaner-bridge: no enablement left, the drop-in kept"

leave_traces
echo "rehearsal: OK ($(since) s after boot)"
