#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a sample costs the real bridge, inside the test bed VM.

    tests/testbed/vm/run.sh bench/vm_cost_guest.sh [--rounds N] [--paced N] [--flood N] [--idle S] \\
        [LABEL=]BRIDGE [[LABEL=]BRIDGE ...]

One boot; N rounds (3), and in each round every BRIDGE in turn, so the load
of the machine falls on them alike. Each run is one whole session: btvirt's
two controllers, the simulated instrument, the bridge against a UDP listener.
The instrument sends --paced samples 50 ms apart (20 Hz), pauses, then
--flood samples as fast as flow control lets it, and ends the link a few
seconds after the last one. Measured on the bridge, all threads summed
(/proc/PID/task/*): CPU (schedstat's ns; utime+stime as a check) and
voluntary context switches, from the first datagram of a phase to its last,
per sample; the same over --idle seconds of connection with no samples
between the two; after the flood, just before the instrument disconnects,
VmHWM and where the resident memory lies (smaps). Every datagram is counted
at the listener. Medians per bridge at the end, as a Markdown table.
"""
import argparse
import glob
import os
import select
import signal
import subprocess
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
from scenarios import Bed, check, wait_for  # noqa: E402

INTERVAL_MS = 50
TICK = os.sysconf("SC_CLK_TCK")


class Args:
    def __init__(self, bridge):
        self.bridge = bridge
        self.feed = None


def read(path):
    with open(path) as f:
        return f.read()


def snapshot(pid):
    """{tid: (name, ns on cpu, utime+stime ticks, voluntary, nonvoluntary, minor faults)}."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            name = read(task + "/comm").strip()
            ns = int(read(task + "/schedstat").split()[0])
            stat = read(task + "/stat").rsplit(")", 1)[1].split()
            ticks = int(stat[11]) + int(stat[12])
            minflt = int(stat[7])
            vol = invol = 0
            for line in read(task + "/status").splitlines():
                if line.startswith("voluntary_ctxt_switches"):
                    vol = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    invol = int(line.split()[1])
            out[int(os.path.basename(task))] = (name, ns, ticks, vol, invol, minflt)
        except (OSError, IndexError, ValueError):
            pass  # the thread ended meanwhile
    return (time.monotonic(), out)


def delta(a, b):
    """Totals over all threads between two snapshots, and per thread name."""
    (t0, s0), (t1, s1) = a, b
    total = [0, 0, 0, 0, 0]
    per = {}
    for tid, (name, *vals) in s1.items():
        base = s0.get(tid, (name, 0, 0, 0, 0, 0))[1:]
        d = [v - w for v, w in zip(vals, base)]
        total = [x + y for x, y in zip(total, d)]
        key = "%s/%d" % (name, tid)
        per[key] = d
    return {"wall": t1 - t0, "ns": total[0], "ticks": total[1], "vol": total[2], "invol": total[3], "minflt": total[4],
            "per": per}


def status(pid):
    got = {}
    for line in read("/proc/%d/status" % pid).splitlines():
        k, _, v = line.partition(":")
        got[k] = v.strip()
    return got


def thread_stack_pointers(pid):
    """{sp: thread name}, from /proc/PID/task/TID/syscall (blocked threads show their sp)."""
    sps = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            fields = read(task + "/syscall").split()
            if len(fields) >= 3:
                sps[int(fields[-2], 16)] = read(task + "/comm").strip()
        except (OSError, ValueError):
            pass
    return sps


def memory(pid, bridge):
    """Resident memory by kind: thread stacks, heap and arenas, the binary, libc, ..."""
    maps, cur = [], None
    for line in read("/proc/%d/smaps" % pid).splitlines():
        parts = line.split()
        if parts and "-" in parts[0] and not parts[0].endswith(":"):
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            cur = {"lo": lo, "hi": hi, "perms": parts[1], "path": parts[5] if len(parts) > 5 else "",
                   "Rss": 0, "Anonymous": 0, "Private_Dirty": 0}
            maps.append(cur)
        elif parts and parts[0].rstrip(":") in ("Rss", "Anonymous", "Private_Dirty"):
            cur[parts[0].rstrip(":")] = int(parts[1])
    sps = thread_stack_pointers(pid)
    real = os.path.realpath(bridge)
    last_file, prev = "", None
    for m in maps:
        path = m["path"]
        if path:
            if os.path.realpath(path) == real:
                kind = "the binary"
            elif "/libc.so" in path:
                kind = "libc"
            elif "/ld-linux" in path:
                kind = "ld.so"
            elif path.startswith("["):
                kind = {"[heap]": "heap (main arena)", "[stack]": "main thread's stack"}.get(path, path)
            else:
                kind = os.path.basename(path)
            if not path.startswith("["):
                last_file = kind
        else:
            stack = [n for sp, n in sps.items() if m["lo"] <= sp < m["hi"]]
            if stack:
                kind = "thread stack (%s)" % ",".join(sorted(stack))
            elif m["lo"] % (64 << 20) == 0:
                kind = "malloc arena"
            elif prev and not prev["path"] and prev["perms"].startswith("---") and prev["hi"] == m["lo"]:
                kind = "thread stack (running)"  # a guard page below it; the thread was not in a call
            elif prev and prev["path"] and prev["hi"] == m["lo"] and not prev["path"].startswith("["):
                kind = "%s (bss)" % last_file
            else:
                kind = "other anonymous"
        m["kind"] = kind
        prev = m
    by_kind = {}
    for m in maps:
        k = by_kind.setdefault(m["kind"], [0, 0])
        k[0] += m["Rss"]
        k[1] += m["Private_Dirty"]
    rollup = {}
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines()[1:]:
        k, _, v = line.partition(":")
        rollup[k] = v.strip()
    return by_kind, sorted(maps, key=lambda m: -m["Rss"]), rollup


class Listener:
    """Counts datagrams; takes a snapshot of the bridge at a phase's first and last."""

    def __init__(self, bed):
        self.sock = bed.listener
        self.count = 0

    def phase(self, pid, n, first_within, gap, at_first=None):
        """Waits up to first_within s for a datagram, then takes n in all (or
        until none comes for gap s). Returns (got, first snapshot, last snapshot)."""
        got, first, last = 0, None, None
        wait = first_within
        while got < n:
            if not select.select([self.sock], [], [], wait)[0]:
                break
            self.sock.recv(2048)
            got += 1
            if got == 1:
                first = snapshot(pid)
                if at_first:
                    at_first()
                wait = gap
        if got:
            last = snapshot(pid)
        self.count += got
        return got, first, last

    def pending(self):
        n = 0
        while select.select([self.sock], [], [], 0)[0]:
            self.sock.recv(2048)
            n += 1
        return n


def session(label, bridge, opts, run_no, trace=False):
    print("== %s (%s), run %d%s" % (label, bridge, run_no, ", under strace (not in the figures)" if trace else ""),
          flush=True)
    bed = Bed("vm_cost-%d-%d" % (run_no, int(time.monotonic() * 1000)), Args(bridge))
    res = {"label": label, "ok": False}
    pause = opts.idle + 4.0
    tail = 4.0
    try:
        bed.btvirt("-L", "-l2", count=2)
        bed.instrument("--scenario", "notify-read",
                       "--phases", "%d@%d,%gs,%d@0,%gs" % (opts.paced, INTERVAL_MS, pause, opts.flood, tail),
                       "--disconnect-after-samples", str(opts.paced + opts.flood))
        start = time.monotonic()
        bed.bridge(bed.listen())
        pid = bed.bridge_proc.pid
        lis = Listener(bed)

        tracer = []

        def start_trace():
            out = os.path.join(bed.dir, "strace.txt")
            out += ".%d" % len(glob.glob(out + ".*"))
            tracer.append((subprocess.Popen(["strace", "-f", "-c", "-q", "-o", out, "-p", str(pid)]), out))
            time.sleep(1.0)  # attached before the next sample (50 ms on, but it may lag): a few are missed

        def stop_trace(phase):
            if tracer:
                proc, out = tracer.pop()
                proc.send_signal(signal.SIGINT)
                proc.wait(20)
                print("strace -c -f over the %s phase from about 1 s into it:\n%s" % (phase, read(out)), flush=True)

        got, a, b = lis.phase(pid, opts.paced, 60, 5, at_first=start_trace if trace else None)
        stop_trace("paced")
        check(got, "no datagram within 60 s; stderr %r" % bed.stderr()[-300:])
        print("paced: %d datagrams, first %.1f s after start" % (got, a[0] - start), flush=True)
        res["paced_n"] = got
        res["paced"] = delta(a, b)
        st = status(pid)
        res["seccomp"] = "%s/%s" % (st.get("Seccomp"), st.get("Seccomp_filters"))

        time.sleep(1.0)
        c = snapshot(pid)
        time.sleep(opts.idle)
        d = snapshot(pid)
        stray = lis.pending()
        res["idle"] = delta(c, d)
        res["idle_stray"] = stray

        got, e, f = lis.phase(pid, opts.flood, pause + 30, 3, at_first=start_trace if trace else None)
        stop_trace("flood")
        res["flood_n"] = got
        res["flood"] = delta(e, f) if got else None
        # Just before the instrument ends the link (tail seconds after its
        # last sample left): the peak over the whole session.
        st = status(pid)
        res["hwm"] = int(st["VmHWM"].split()[0])
        res["rss"] = int(st["VmRSS"].split()[0])
        res["vmsize"] = int(st["VmSize"].split()[0])
        res["threads"] = st.get("Threads")
        res["mem"] = memory(pid, bridge)
        rc = bed.ended(30)
        late = lis.pending()
        res["flood_n"] += late
        res["rc"] = rc
        res["ok"] = True
        if not trace:
            report_session(res, opts)
        return res
    except Exception as ex:  # report and go on with the next run
        print("FAILED: %s" % ex, flush=True)
        return res
    finally:
        bed.close()


def per_sample(ph, n):
    n = max(n - 1, 1)  # first to last datagram: n-1 samples' worth
    return ph["ns"] / n / 1000.0, ph["vol"] / n, (ph["vol"] + ph["invol"]) / n


def report_session(r, opts):
    for name, n in (("paced", r["paced_n"]), ("flood", r["flood_n"])):
        ph = r[name]
        if not ph:
            print("%s: nothing measured" % name)
            continue
        us, vol, allcs = per_sample(ph, n)
        print("%s: %d/%d datagrams in %.2f s: %.1f us cpu/sample (ticks %d), %.2f voluntary cs/sample "
              "(%.2f all)" % (name, n, getattr(opts, name), ph["wall"], us, ph["ticks"], vol, allcs))
        for t, (ns, ticks, v, iv, mf) in sorted(ph["per"].items()):
            print("    %-24s %9.3f ms  %5d vol %5d invol %5d minor faults" % (t, ns / 1e6, v, iv, mf))
        if n != getattr(opts, name):
            print("!!!!!!!! %s: %d of %d samples arrived !!!!!!!!" % (name.upper(), n, getattr(opts, name)))
    i = r["idle"]
    print("idle %.1f s: %.3f ms cpu, %d ticks, %d voluntary + %d nonvoluntary switches, %d stray datagrams"
          % (i["wall"], i["ns"] / 1e6, i["ticks"], i["vol"], i["invol"], r["idle_stray"]))
    print("seccomp %s; VmHWM %d kB, VmRSS %d kB, VmSize %d kB, threads %s; exit %s"
          % (r["seccomp"], r["hwm"], r["rss"], r["vmsize"], r["threads"], r["rc"]))
    by_kind, maps, rollup = r["mem"]
    print("smaps_rollup: " + ", ".join("%s %s" % (k, rollup[k]) for k in
          ("Rss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty") if k in rollup))
    for kind, (rss, dirty) in sorted(by_kind.items(), key=lambda kv: -kv[1][0]):
        if rss:
            print("    %5d kB rss (%5d dirty)  %s" % (rss, dirty, kind))
    for m in maps[:10]:
        print("    %5d kB  %x-%x %s %s [%s]" % (m["Rss"], m["lo"], m["hi"], m["perms"], m["path"], m["kind"]))
    sys.stdout.flush()


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else float("nan")


def summary(labels, results, opts):
    print("\n## medians of %d rounds: %d samples at 20 Hz, %d flooded, %g s idle" %
          (opts.rounds, opts.paced, opts.flood, opts.idle))
    print("| binary | paced µs CPU/sample | paced vol. cs/sample | flood µs CPU/sample | flood vol. cs/sample "
          "| flood samples/s | idle CPU ms, wakeups | VmHWM kB | every sample arrived |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label in labels:
        rs = [r for r in results if r["label"] == label and r["ok"]]
        tried = len([r for r in results if r["label"] == label])
        if not rs:
            print("| %s | failed | | | | | | | no |" % label)
            continue
        p = [per_sample(r["paced"], r["paced_n"]) for r in rs]
        f = [per_sample(r["flood"], r["flood_n"]) for r in rs if r["flood"]]
        rate = [(r["flood_n"] - 1) / r["flood"]["wall"] for r in rs if r["flood"] and r["flood"]["wall"] > 0]
        arrived = all(r["paced_n"] == opts.paced and r["flood_n"] == opts.flood for r in rs) and len(rs) == tried
        print("| %s | %.0f (%s) | %.2f | %.0f (%s) | %.2f | %.0f | %.2f, %d | %d (%s) | %s |" % (
            label, med([x[0] for x in p]), ", ".join("%.0f" % x[0] for x in p), med([x[1] for x in p]),
            med([x[0] for x in f]), ", ".join("%.0f" % x[0] for x in f), med([x[1] for x in f]), med(rate),
            med([r["idle"]["ns"] / 1e6 for r in rs]), med([r["idle"]["vol"] + r["idle"]["invol"] for r in rs]),
            med([r["hwm"] for r in rs]), ", ".join(str(r["hwm"]) for r in rs),
            "yes" if arrived else "**NO: %s**" % ", ".join("%d+%d" % (r["paced_n"], r["flood_n"]) for r in rs)))
    print("(in brackets: each round's figure)")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--paced", type=int, default=200)
    ap.add_argument("--flood", type=int, default=2000)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--strace", action="store_true",
                    help="after the rounds, one more short session per bridge with strace -c -f over the paced "
                         "phase and over a flood of 500")
    ap.add_argument("bridges", nargs="+", metavar="[LABEL=]BRIDGE")
    opts = ap.parse_args(argv)
    runs = []
    for word in opts.bridges:
        label, eq, path = word.partition("=")
        if not eq:
            label, path = word, word
        runs.append((label, os.path.abspath(path)))
    try:
        jit = read("/proc/sys/net/core/bpf_jit_enable").strip()
    except OSError as e:
        jit = "unreadable (%s)" % e.strerror
    try:
        clock = read("/sys/devices/system/clocksource/clocksource0/current_clocksource").strip()
    except OSError:
        clock = "?"
    print("guest kernel %s; bpf_jit_enable %s; clocksource %s; %d CPUs" % (os.uname().release, jit, clock,
                                                                          os.cpu_count()), flush=True)
    results = []
    for n in range(opts.rounds):
        for label, path in runs:
            results.append(session(label, path, opts, n + 1))
    summary([label for label, _ in runs], results, opts)
    if opts.strace:
        short = argparse.Namespace(**dict(vars(opts), flood=min(opts.flood, 500), idle=1.0))
        for label, path in runs:
            session(label, path, short, 0, trace=True)
    return 0 if all(r["ok"] and r["paced_n"] == opts.paced and r["flood_n"] == opts.flood for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
