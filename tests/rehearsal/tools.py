#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Helpers of the deployment rehearsal (guest side), standard library only.

    tools.py listen HOST PORT FILE [TIMES]
        a UDP listener: every datagram becomes one line of hex in FILE,
        written at once, and its arrival (seconds since the epoch) one line
        in TIMES; "ready" on stdout once bound
    tools.py sentences RECORD DATAGRAMS FEED [any]
        checks that the datagrams are exactly the sentences of every sample
        the instrument sent over all of its links, in order, none twice;
        with "any", links that carried no sample are allowed
    tools.py restarts JOURNAL RECORD TIMES
        where the time goes between a disconnection and the next link's
        first datagram, per restart, from the unit's journal (journalctl -o
        json), the instrument's record and the listener's TIMES; fails when
        a run after a disconnection never scans again
    tools.py runs JOURNAL FROM TO NAME [judge|report] [waits-killed ...]
        the runs of one window without wind, which began with a start job
        (FROM, TO as above): a "record - NAME: ..." line with the starts (that
        one and systemd's restarts) and the runs that went to the adapter (a
        process's first "dev: " line), each per minute,
        and how far apart the latter began. "judge" (the default) fails on a
        busy loop (more than BUSY a minute) and on a run that went to the
        adapter sooner than the wait after the dry runs before it allows;
        "waits-killed": the window killed runs while they waited, so only
        the runs that went to the adapter count for the busy loop
    tools.py stopped JOURNAL FROM
        how long systemd took to stop the unit, by its own lines: from its
        first line after FROM (the stop job's "Stopping", or the run's end
        when the stop came while it was being set up) to its "Stopped" line
    tools.py bluez MONITOR FROM TO PATH
        how often bluetoothd announced the adapter object PATH (an
        InterfacesAdded signal in dbus-monitor's output MONITOR) between FROM
        and TO, and when
"""
import json
import re
import socket
import subprocess
import sys
import time


def listen(host, port, path, times=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    stamps = open(times, "a") if times else None
    with open(path, "a") as out:
        print("ready", flush=True)
        while True:
            data = s.recv(65536)
            if stamps:
                stamps.write("%.6f\n" % time.time())
                stamps.flush()
            out.write(data.hex() + "\n")
            out.flush()


def expected(feed, values):
    """What the bridge must send for these samples (hex), by the program's
    own output code."""
    r = subprocess.run([feed, "127.0.0.1:9", "debug"], input="\n".join(values).encode() + b"\n",
                       capture_output=True, timeout=60)
    return re.findall(rb"\$[^\r\n]*\r\n", r.stdout)


def sentences(record, datagrams, feed, empty_links=None):
    r = json.load(open(record))
    links = r["connections"]
    want = []
    for i, c in enumerate(links):
        values = [s["value"] for s in c["samples"]]
        if not values and empty_links == "any":
            continue
        if not values:
            sys.exit("link %d: the instrument sent no samples" % (i + 1))
        got = expected(feed, values)
        if len(got) != len(values):
            sys.exit("link %d: %d samples but %d expected sentences" % (i + 1, len(values), len(got)))
        want += got
    got = [bytes.fromhex(line) for line in open(datagrams).read().split()]
    if got != want:
        first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        sys.exit("%d datagrams, %d samples sent over %d links; first difference at %d: got %r, want %r"
                 % (len(got), len(want), len(links), first, got[first] if first < len(got) else None,
                    want[first] if first < len(want) else None))
    counts = [len(c["samples"]) for c in links]
    if empty_links == "any" and len(links) > 6:
        counts = ["%d of them %d" % (counts.count(n), n) for n in sorted(set(counts))]
    print("%d datagrams: every sample of %d links, in order (%s)"
          % (len(got), len(links), ", ".join(str(n) for n in counts)))


# systemd's own catalogue ids: a start job begins, the unit is up (for
# Type=notify: READY=1, which the bridge sends once it scans).
STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"
STARTED = "39f53479d3a045ac8e11786248231fbf"
DISCONNECTED = "INFO: Disconnected from BLE peripheral."
# The adapter taken, or the one the last run kept gone on with.
OPENED = re.compile(r" opened(, kept from the last run)?$")


def journal(path):
    entries = []
    for line in open(path):
        line = line.strip()
        if not line.startswith("{"):
            continue
        e = json.loads(line)
        m = e.get("MESSAGE")
        if isinstance(m, list):
            m = bytes(m).decode("utf-8", "replace")
        entries.append({"t": int(e["__REALTIME_TIMESTAMP"]) / 1e6, "id": e.get("MESSAGE_ID", ""),
                        "pid1": e.get("_PID") == "1", "pid": e.get("_PID"), "ident": e.get("SYSLOG_IDENTIFIER", ""), "msg": m or ""})
    entries.sort(key=lambda e: e["t"])
    return entries


def restarts(journal_path, record, times):
    j = journal(journal_path)
    links = json.load(open(record))["connections"]
    arrivals = [float(x) for x in open(times).read().split()]
    firsts, n = [], 0
    for c in links:
        firsts.append(arrivals[n] if n < len(arrivals) else None)
        n += len(c["samples"])

    def after(t, pred):
        return next((e["t"] for e in j if e["t"] >= t and pred(e)), None)

    starting = lambda e: e["pid1"] and (e["id"] == STARTING or e["msg"].startswith("Starting "))  # noqa: E731
    started = lambda e: e["pid1"] and (e["id"] == STARTED or e["msg"].startswith("Started "))  # noqa: E731
    bridge = lambda e: not e["pid1"] and e["ident"] == "skyvaner-bridge"  # noqa: E731
    downs = [e["t"] for e in j if bridge(e) and e["msg"] == DISCONNECTED]
    problems, totals = [], []
    for k, d in enumerate(downs):
        # The start job's line may be missing (a manager that restarts
        # without one): then the next run begins after systemd's first line.
        ended = after(d, lambda e: e["pid1"])
        start = after(d, starting)
        begun = start or ended
        ready = after(begun, started) if begun else None
        if ready is None:
            problems.append("the run after disconnection %d never scanned" % (k + 1))
            continue
        if k + 1 >= len(links):
            print("restart %d: scanning %.3f s after the disconnection line (no further link)" % (k + 1, ready - d))
            continue
        first_line = after(begun, bridge)
        opened = after(begun, lambda e: bridge(e) and OPENED.search(e["msg"]))
        connected = after(begun, lambda e: bridge(e) and " connected to " in e["msg"])
        first = firsts[k + 1]
        c, prev = links[k + 1], links[k]
        sub = (c.get("subscriptions") or [{}])[0].get("t")
        rtt = sum(1 for a in c["att"] if a["dir"] == "rx" and sub is not None and a["t"] <= sub)
        sample = c["samples"][0]["t"] if c["samples"] else None
        gap = c["t"] - prev["disconnect"]["t"] if prev.get("disconnect") else None

        def span(a, b):
            return "%.3f" % (b - a) if a is not None and b is not None else "?"
        total = first - d if first is not None else None
        if total is not None:
            totals.append(total)
        print("restart %d: %s s disconnection line to first datagram; from the line: process ended %s, "
              "start job %s, first bridge line %s, adapter opened %s, scanning %s, connected %s; "
              "instrument: disconnection to next connection %s, connection to subscription %s (%d ATT requests), "
              "subscription to first sample %s" % (
                  k + 1, span(d, first), span(d, ended), span(d, start), span(d, first_line), span(d, opened),
                  span(d, ready), span(d, connected), span(prev["disconnect"]["t"], c["t"]) if gap is not None else "?",
                  span(c["t"], sub), rtt, span(sub, sample)))
    if totals:
        print("restarts: disconnection line to the next link's first datagram: %s s (max %.3f)"
              % (" ".join("%.3f" % t for t in totals), max(totals)))
    if problems:
        sys.exit("; ".join(problems))


# A run that follows N runs in a row that brought no wind may go to the
# adapter no sooner than wait(N) after the last of them began. The margin is
# the start of a process here (its first line comes that much after it
# began); a busy loop is anything faster than BUSY runs a minute.
def wait(n):
    return min(0.5 * 2 ** (n - 1), 5.0) if n > 0 else 0.0


MARGIN = 0.5
BUSY = 30


RESTART_SCHEDULED = "5eb03494b6584870a536b337290809b3"
# The bridge's lines of its adapter, after the date and time.
DEV_LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )?dev: ")


def runs(journal_path, a, b, name, mode="judge", *flags):
    a, b = int(a) / 1e6, int(b) / 1e6
    span = b - a
    seen, restarts = {}, 0
    for e in journal(journal_path):
        if not a <= e["t"] <= b:
            continue
        if e["pid1"]:
            restarts += e["id"] == RESTART_SCHEDULED or e["msg"].startswith("Scheduled restart job")
        elif e["ident"] == "skyvaner-bridge" and DEV_LINE.match(e["msg"]):
            seen.setdefault(e["pid"], e["t"])
    ts = sorted(seen.values())
    per_minute = lambda n: n * 60.0 / span  # noqa: E731
    gaps = [y - x for x, y in zip(ts, ts[1:])]
    starts_n = restarts + 1  # the window's own start, then systemd's
    print("record - %s: %d starts in %.0f s (%.0f a minute), %d went to the adapter (%.0f a minute)%s"
          % (name, starts_n, span, per_minute(starts_n), len(ts), per_minute(len(ts)),
             "; apart, s: " + " ".join("%.1f" % g for g in gaps) if gaps else ""))
    problems = []
    if per_minute(len(ts)) > BUSY:
        problems.append("%d runs went to the adapter in %.0f s: a busy loop" % (len(ts), span))
    if "waits-killed" not in flags and per_minute(starts_n) > BUSY:
        problems.append("%d starts in %.0f s: a busy loop" % (starts_n, span))
    # Every run of the window brought no wind: the k-th one's successor
    # waits wait(k) from the k-th one's start.
    early = ["run %d %.2f s after run %d (at least %.1f s)" % (k + 2, g, k + 1, wait(k + 1))
             for k, g in enumerate(gaps) if g < wait(k + 1) - MARGIN]
    if early:
        problems.append("too soon: " + "; ".join(early))
    if problems and mode == "judge":
        sys.exit("; ".join(problems))
    for p in problems:
        print("# %s: not judged: %s" % (name, p))


def stopped(journal_path, a):
    a = int(a) / 1e6
    lines = [e for e in journal(journal_path) if e["pid1"] and e["t"] >= a]
    first = lines[0]["t"] if lines else None
    end = next((e["t"] for e in lines if e["msg"].startswith("Stopped ")), None)
    if first is None or end is None:
        sys.exit("no stop of the unit in the journal after %.3f" % a)
    print("%.2f" % (end - first))


def bluez(monitor, a, b, path):
    """dbus-monitor's default output: a "signal time=T ..." line per
    message, its arguments on the lines after it."""
    a, b = int(a) / 1e6, int(b) / 1e6
    seen, t, member = [], None, None
    for line in open(monitor, errors="replace"):
        m = re.match(r"signal time=([0-9.]+) .*member=(\w+)", line)
        if m:
            t, member = float(m.group(1)), m.group(2)
            continue
        if member == "InterfacesAdded" and line.strip() == 'object path "%s"' % path:
            if a <= t <= b:
                seen.append(t - a)
            member = None
    print("%d%s" % (len(seen), " (at %s s)" % " ".join("%.1f" % s for s in seen) if seen else ""))


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "listen" and len(sys.argv) in (5, 6):
        listen(*sys.argv[2:])
    elif cmd == "sentences" and len(sys.argv) in (5, 6):
        sentences(*sys.argv[2:])
    elif cmd == "restarts" and len(sys.argv) == 5:
        restarts(*sys.argv[2:])
    elif cmd == "runs" and len(sys.argv) >= 6:
        runs(*sys.argv[2:])
    elif cmd == "stopped" and len(sys.argv) == 4:
        stopped(*sys.argv[2:])
    elif cmd == "bluez" and len(sys.argv) == 6:
        bluez(*sys.argv[2:])
    else:
        sys.exit(__doc__)
