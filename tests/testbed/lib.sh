# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Helpers for guest scripts run by vm/run.sh (source it from bash).
#   . "$(dirname "$0")/lib.sh"
#   tb_btvirt                      # hci0 and hci1, LE only
#   tb_instrument --scenario decoys --record "$RESULTS/inst.json"
#   ... run the bridge on hci0 ...
TESTBED_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's python3, always with -S: the tools need the standard library
# only, and the host's site-packages start-up files cost seconds under
# emulation.
TB_PY=/usr/bin/python3

# Microseconds since the epoch, without a fork.
tb_now_us() { echo $(( ${EPOCHREALTIME/./} )); }
# True until the deadline (from tb_deadline SECONDS) has passed.
tb_deadline() { TB_DEADLINE=$(( ${EPOCHREALTIME/./} + ${1%.*} * 1000000 )); }
tb_before_deadline() { (( ${EPOCHREALTIME/./} < TB_DEADLINE )); }
: "${RESULTS:=/tmp}"

# Starts btvirt with N LE-only controllers (default 2) and waits until the
# kernel lists them all.
tb_btvirt() {
  local n=${1:-2}
  btvirt -L -l"$n" > "$RESULTS/btvirt.log" 2>&1 &
  TB_BTVIRT_PID=$!  # for scripts that stop or restart btvirt
  tb_deadline 10
  while tb_before_deadline; do
    [ -e "/sys/class/bluetooth/hci$((n - 1))" ] && return 0
    sleep 0.05
  done
  echo "tb_btvirt: controllers did not appear" >&2
  cat "$RESULTS/btvirt.log" >&2
  return 1
}

# Starts the instrument in the background (default on hci1) and waits for
# its "ready". Its stdout goes to $RESULTS/instrument.out, stderr to
# $RESULTS/instrument.log. The wait loop uses builtins only: forks are dear
# under emulation and would slow the instrument's own start.
tb_instrument() {
  local first='' out=$RESULTS/instrument.out
  : > "$out"
  "$TB_PY" -S "$TESTBED_DIR/instrument.py" --hci "${TB_INSTRUMENT_HCI:-1}" "$@" > "$out" 2> "$RESULTS/instrument.log" &
  TB_INSTRUMENT_PID=$!
  tb_deadline 30
  while tb_before_deadline; do
    read -r first < "$out" || true
    [ "$first" = ready ] && return 0
    kill -0 $TB_INSTRUMENT_PID 2>/dev/null || break
    sleep 0.1
  done
  echo "tb_instrument: not ready" >&2
  cat "$RESULTS/instrument.log" >&2
  return 1
}

# Waits for an instrument started with --connections N to end by itself
# (default at most 20 s), then stops it anyway. Returns its exit code.
tb_wait_instrument() {
  local rc=0
  [ -n "${TB_INSTRUMENT_PID:-}" ] || return 0
  tb_deadline "${1:-20}"
  while tb_before_deadline; do
    kill -0 "$TB_INSTRUMENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$TB_INSTRUMENT_PID" 2>/dev/null || true
  wait "$TB_INSTRUMENT_PID" 2>/dev/null || rc=$?
  TB_INSTRUMENT_PID=
  return $rc
}

# Holds hci N's user channel in the background until tb_release.
tb_hold() {
  local log=$RESULTS/hold.log
  : > "$log"
  local first=''
  "$TB_PY" -S "$TESTBED_DIR/hold_adapter.py" --hci "$1" --seconds "${2:-600}" >> "$log" 2>&1 &
  TB_HOLD_PID=$!
  tb_deadline 30
  while tb_before_deadline; do
    read -r first < "$log" || true
    [ "$first" = held ] && return 0
    kill -0 $TB_HOLD_PID 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

tb_release() {
  [ -n "${TB_HOLD_PID:-}" ] || return 0
  kill "$TB_HOLD_PID" 2>/dev/null || true
  wait "$TB_HOLD_PID" 2>/dev/null || true
  TB_HOLD_PID=
}

# Stops the instrument (it writes its record on the way out).
tb_stop_instrument() {
  [ -n "${TB_INSTRUMENT_PID:-}" ] || return 0
  kill "$TB_INSTRUMENT_PID" 2>/dev/null || true
  wait "$TB_INSTRUMENT_PID" 2>/dev/null || true
  TB_INSTRUMENT_PID=
}

# Reads a value out of a JSON record: tb_json FILE 'expr on r'.
tb_json() {
  "$TB_PY" -S -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}
