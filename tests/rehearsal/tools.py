#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Helpers of the deployment rehearsal (guest side), standard library only.

    tools.py listen HOST PORT FILE [TIMES]
        a UDP listener: every datagram becomes one line of hex in FILE,
        written at once, and its arrival (seconds since the epoch) one line
        in TIMES; "ready" on stdout once bound
    tools.py sentences RECORD DATAGRAMS FEED
        checks that the datagrams are exactly the sentences of every sample
        the instrument sent over all of its links, in order, none twice
    tools.py restarts JOURNAL RECORD TIMES
        where the time goes between a disconnection and the next link's
        first datagram, per restart, from the unit's journal (journalctl -o
        json), the instrument's record and the listener's TIMES; fails when
        a run after a disconnection never scans again
    tools.py starts JOURNAL FROM TO [MIN_GAP]
        the bridge's starts between FROM and TO (microseconds since the epoch);
        fails when two are less than MIN_GAP seconds apart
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


def sentences(record, datagrams, feed):
    r = json.load(open(record))
    links = r["connections"]
    want = []
    for i, c in enumerate(links):
        values = [s["value"] for s in c["samples"]]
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
    print("%d datagrams: every sample of %d links, in order (%s)"
          % (len(got), len(links), ", ".join(str(len(c["samples"])) for c in links)))


# systemd's own catalogue ids: a start job begins, the unit is up (for
# Type=notify: READY=1, which the bridge sends once it scans).
STARTING = "7d4958e842da4a758f6c1cdc7b36dcc5"
STARTED = "39f53479d3a045ac8e11786248231fbf"
DISCONNECTED = "INFO: Disconnected from BLE peripheral."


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
        opened = after(begun, lambda e: bridge(e) and e["msg"].endswith(" opened"))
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


def starts(journal_path, a, b, min_gap=None):
    """A start is a bridge process's first line: systemd's start job line
    comes before the process is set up."""
    a, b = int(a) / 1e6, int(b) / 1e6
    first = {}
    for e in journal(journal_path):
        if not e["pid1"] and e["ident"] == "skyvaner-bridge" and a <= e["t"] <= b:
            first.setdefault(e["pid"], e["t"])
    ts = sorted(first.values())
    gaps = " ".join("%.1f" % (y - x) for x, y in zip(ts, ts[1:]))
    print("%d starts in %.1f s%s" % (len(ts), b - a, " (%s s apart)" % gaps if gaps else ""))
    if min_gap is not None and any(y - x < float(min_gap) for x, y in zip(ts, ts[1:])):
        sys.exit("starts less than %s s apart" % min_gap)


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "listen" and len(sys.argv) in (5, 6):
        listen(*sys.argv[2:])
    elif cmd == "sentences" and len(sys.argv) == 5:
        sentences(*sys.argv[2:])
    elif cmd == "restarts" and len(sys.argv) == 5:
        restarts(*sys.argv[2:])
    elif cmd == "starts" and len(sys.argv) in (5, 6):
        starts(*sys.argv[2:])
    else:
        sys.exit(__doc__)
