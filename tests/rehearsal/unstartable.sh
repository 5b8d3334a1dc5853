# SPDX-License-Identifier: MIT
# The deployment rehearsal's windows in which no start reaches the program
# (sourced by guest.sh, which calls unstartable_windows with the unit
# stopped and leaves it stopped): a drop-in in /run makes every start fail
# in systemd, and for $unstartable_window s the starts a minute and the CPU
# time of systemd itself (PID 1, and the processes it forked and reaped:
# each start's set-up) are taken, as a "record - " line each:
#   missing    ExecStart= names a program that is not there (203/EXEC), as
#              an install whose unit points elsewhere would
#   namespace  the sandbox cannot be set up (an InaccessiblePaths= that does
#              not exist: 226/NAMESPACE)
# Then the cause is taken away: after "missing" by a stop while the unit
# fails (no start may follow it), after "namespace" with the unit left to
# itself, which must come back by itself (the bridge scanning again).
# A unit with a retry (OnFailure=) is judged: at most $unstartable_busy
# starts a minute, systemd at most $unstartable_cpu % of a core, systemd's
# reason in the journal, back within $unstartable_back s; one without (a
# package before that) is measured the same way and not judged.
unstartable_window=60
unstartable_busy=12       # six a minute expected: one start every 10 s
unstartable_cpu=15        # per cent of a core, PID 1's own time
unstartable_back=40       # the retry's 10 s, the start, and a slow guest

# PID 1's own CPU time and its reaped children's, in clock ticks.
unstartable_cpu_now() { awk '{ print $14 + $15, $16 + $17 }' /proc/1/stat; }

# How many of systemd's own lines (PID 1) in JOURNAL (journalctl -o json)
# from FROM to TO (microseconds) match the ERE.
unstartable_count() {  # journal from to ere
  "$TB_PY" -S - "$@" <<'EOF'
import json, re, sys
path, a, b, ere = sys.argv[1], int(sys.argv[2]) / 1e6, int(sys.argv[3]) / 1e6, re.compile(sys.argv[4])
n = 0
for line in open(path):
    if line.startswith("{"):
        e = json.loads(line)
        m = e.get("MESSAGE")
        if isinstance(m, list):
            m = bytes(m).decode("utf-8", "replace")
        t = int(e["__REALTIME_TIMESTAMP"]) / 1e6
        n += a <= t <= b and e.get("_PID") == "1" and bool(ere.search(m or ""))
print(n)
EOF
}

# NAME, the drop-in's lines, the status systemd ends each start with, and
# the journal line of systemd's that says why (an ERE).
unstartable_one() {
  local name=$1 conf=$2 status=$3 why=$4 judge_it=$5 dir=/run/systemd/system/$unit.d
  local from to cpu0 ch0 cpu1 ch1 hz n span per_minute own children
  mkdir -p "$dir"
  printf '[Service]\n%b' "$conf" > "$dir/unstartable.conf"
  systemctl daemon-reload
  systemctl reset-failed "$unit" 2>/dev/null
  hz=$(getconf CLK_TCK)
  read -r cpu0 ch0 < <(unstartable_cpu_now)
  from=$(tb_now_us)
  timeout 60 systemctl start --no-block "$unit" || fail "$name: systemctl start --no-block"
  sleep "$unstartable_window"
  read -r cpu1 ch1 < <(unstartable_cpu_now)
  to=$(tb_now_us)
  journalctl -u "$unit" --since "@$((from / 1000000 - 1))" -o json --no-pager > "$RESULTS/journal-$name.json" 2>&1
  n=$(unstartable_count "$RESULTS/journal-$name.json" "$from" "$to" "Main process exited, code=exited, status=$status\$") ||
    fail "$name: reading the journal: $n"
  span=$(awk -v a="$from" -v b="$to" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
  per_minute=$(awk -v n="$n" -v s="$span" 'BEGIN { printf "%.0f", n * 60 / s }')
  own=$(awk -v c=$((cpu1 - cpu0)) -v hz="$hz" -v s="$span" 'BEGIN { printf "%.1f", c / hz / s * 100 }')
  children=$(awk -v c=$((ch1 - ch0)) -v hz="$hz" -v s="$span" 'BEGIN { printf "%.1f", c / hz / s * 100 }')
  UNSTARTABLE_FIGURES="$name: $n starts in $span s ($per_minute a minute), each ended $status; systemd (PID 1) $own % of a core, its reaped children $children %"
  grep -Eq "\"MESSAGE\" *: *\"[^\"]*$why" "$RESULTS/journal-$name.json" || judged "$name: the journal does not say why ($why)"
  if [ "$judge_it" = judge ]; then
    [ "$n" -ge 2 ] || fail "$name: $n starts in $span s: the unit was not started again"
    awk -v p="$per_minute" -v m="$unstartable_busy" 'BEGIN { exit !(p <= m) }' ||
      fail "$UNSTARTABLE_FIGURES: more than $unstartable_busy a minute"
    awk -v c="$own" -v m="$unstartable_cpu" 'BEGIN { exit !(c <= m) }' ||
      fail "$UNSTARTABLE_FIGURES: systemd above $unstartable_cpu % of a core"
    journalctl -u "${unit%.service}.timer" -o cat --no-pager --since "@$((from / 1000000 - 1))" |
      grep -q "again in 10 s: its last start failed before the bridge ran" ||
      fail "$name: the journal does not say that the start is tried again"
  fi
}

unstartable_windows() {
  local mode=report
  [ -n "$(systemctl show -p OnFailure --value "$unit")" ] && [ $judge = judge ] && mode=judge
  timeout 60 systemctl stop "$unit" || fail "unstartable: systemctl stop"

  unstartable_one missing 'ExecStart=\nExecStart=/usr/local/bin/skyvaner-bridge %i\n' 203/EXEC \
    'Failed at step EXEC spawning /usr/local/bin/skyvaner-bridge: No such file or directory' $mode
  # A stop while the unit fails: at once, and nothing starts it afterwards.
  local at took n done_at
  at=$(tb_now_us)
  timeout 60 systemctl stop "$unit" || fail "missing: systemctl stop"
  took=$(elapsed "$at")
  done_at=$(tb_now_us)
  sleep 12
  journalctl -u "$unit" --since "@$((at / 1000000 - 1))" -o json --no-pager > "$RESULTS/journal-missing-stop.json" 2>&1
  n=$(unstartable_count "$RESULTS/journal-missing-stop.json" "$done_at" "$(tb_now_us)" 'Starting ') ||
    fail "missing: reading the journal: $n"
  record "$UNSTARTABLE_FIGURES; systemctl stop while it fails: $took s, then $n starts in 12 s"
  if [ $mode = judge ]; then
    [ "$n" = 0 ] || fail "missing: $n starts after systemctl stop"
    awk -v t="$took" 'BEGIN { exit !(t < 10) }' || fail "missing: systemctl stop took $took s"
  fi
  ok "a unit whose program is missing: $(tail -n 1 "$RESULTS/records.txt")"

  unstartable_one namespace 'InaccessiblePaths=/nonexistent-skyvaner\n' 226/NAMESPACE \
    'Failed to set up mount namespacing' $mode
  # The cause gone, the unit left to itself: the bridge scans again.
  at=$(tb_now_us)
  rm "/run/systemd/system/$unit.d/unstartable.conf"
  systemctl daemon-reload
  until_ok 120 unit_active "$unit" || fail "namespace: the bridge did not come back once the sandbox could be set up"
  took=$(elapsed "$at")
  [ $mode = report ] || awk -v t="$took" -v m="$unstartable_back" 'BEGIN { exit !(t <= m) }' ||
    fail "namespace: the bridge came back $took s after the cause went, not within $unstartable_back s"
  timed_stop namespace
  until_ok 30 bluetoothd_has 1 "$dongle" || fail "namespace: after systemctl stop, bluetoothd does not take hci1 back"
  record "$UNSTARTABLE_FIGURES; the sandbox right again, the bridge scanning $took s later; $stopped"
  stopped=
  ok "a unit whose sandbox cannot be set up: $(tail -n 1 "$RESULTS/records.txt")"
  systemctl reset-failed "$unit" 2>/dev/null
}
