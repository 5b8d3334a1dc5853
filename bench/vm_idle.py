#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real bridge's idle cost and memory, inside the test bed VM.

    tests/testbed/vm/run.sh bench/vm_idle_guest.sh BRIDGE [[NAME=VALUE ...] BRIDGE ...]

For each BRIDGE (NAME=VALUE words before it go into its environment, e.g.
MALLOC_ARENA_MAX=1): btvirt's two controllers, the simulated instrument with
one sample and a disconnection after 14 s, the bridge against a UDP listener.
Once it has subscribed and the sample has arrived, the script watches the
bridge for 10 s of idle connection: CPU time (utime+stime from /proc/PID/stat,
and the scheduler's nanoseconds from schedstat), context switches of all its
threads (each one is a wakeup), and at the end its peak RSS (VmHWM).
"""
import glob
import os
import socket
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "scenarios"))
import scenarios  # noqa: E402
from scenarios import Bed, check, wait_for  # noqa: E402

IDLE_SECONDS = 10.0
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def threads(pid):
    """{tid: (name, context switches, ns on cpu)} for every thread."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            ns = 0
            if os.path.exists(task + "/schedstat"):
                with open(task + "/schedstat") as f:
                    ns = int(f.read().split()[0])
            out[int(os.path.basename(task))] = (name, switches, ns)
        except OSError:
            pass  # the thread ended meanwhile
    return out


def status(pid, keys):
    got = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in keys:
                got[k] = v.strip()
    return got


def rollup(pid):
    got = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Rss", "Pss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty"):
                    got[k] = v.strip()
    except OSError:
        pass
    return got


def biggest_mappings(pid, n=8):
    """The mappings with the most resident memory, to see where RSS goes."""
    rows, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                current = [parts[5] if len(parts) > 5 else "[anon]", parts[0], 0]
                rows.append(current)
            elif parts[0] == "Rss:":
                current[2] = int(parts[1])
    rows.sort(key=lambda r: -r[2])
    return rows[:n]


class Args:
    def __init__(self, bridge):
        self.bridge = bridge
        self.feed = None


def measure(bridge, env):
    label = " ".join(["%s=%s" % kv for kv in env.items()] + [bridge])
    print("== %s" % label, flush=True)
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    bed = Bed("vm_idle-%d" % int(time.monotonic() * 1000), Args(bridge))
    notify = None
    if env.get("NOTIFY_SOCKET", "").startswith("@"):
        # Someone must listen, as systemd does, or each message fails at once.
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind("\0" + env["NOTIFY_SOCKET"][1:])
        notify.setblocking(False)
    try:
        bed.btvirt("-L", "-l2", count=2)
        bed.instrument("--scenario", "notify-read", "--samples", "1", "--disconnect-after", "14")
        start = time.monotonic()
        bed.bridge(bed.listen(), env=env)
        pid = bed.bridge_proc.pid
        got = []

        def ready():
            got.extend(bed.datagrams(0.1))
            conns = bed.connections()
            return got and conns and scenarios.cccd_writes(conns[0])
        check(wait_for(ready, 30, step=0.1), "no sample within 30 s: got %r, stderr %r" % (got, bed.stderr()[-300:]))
        print("subscribed, 1 sample in %.1fs: %r" % (time.monotonic() - start, got[0]), flush=True)

        t0, before = cpu_ticks(pid), threads(pid)
        time.sleep(IDLE_SECONDS)
        t1, after = cpu_ticks(pid), threads(pid)
        check(bed.bridge_proc.poll() is None, "the bridge ended during the idle window")
        mem = status(pid, ("VmHWM", "VmRSS", "VmSize", "Threads", "VmStk"))
        roll = rollup(pid)
        top = biggest_mappings(pid)
        more = bed.datagrams(0.1)

        switches = sum(after[t][1] - before.get(t, (None, 0, 0))[1] for t in after)
        ns = sum(after[t][2] - before.get(t, (None, 0, 0))[2] for t in after)
        print("idle %.0fs: cpu %d ticks (%.3f s utime+stime), %.3f ms on cpu (schedstat), %d context switches"
              % (IDLE_SECONDS, t1 - t0, (t1 - t0) / TICK, ns / 1e6, switches))
        for t in sorted(after):
            name, s, n = after[t]
            print("  thread %-6d %-16s %4d switches, %8.3f ms on cpu" %
                  (t, name, s - before.get(t, (None, 0, 0))[1], (n - before.get(t, (None, 0, 0))[2]) / 1e6))
        print("memory: VmHWM %s, VmRSS %s, VmSize %s, VmStk %s, threads %s" %
              (mem.get("VmHWM"), mem.get("VmRSS"), mem.get("VmSize"), mem.get("VmStk"), mem.get("Threads")))
        print("smaps_rollup: " + ", ".join("%s %s" % kv for kv in roll.items()))
        for path, span, kb in top:
            print("  %6d kB  %s %s" % (kb, span, path))
        if notify:
            messages = []
            while True:
                try:
                    messages.append(notify.recv(512).decode(errors="replace"))
                except BlockingIOError:
                    break
            print("notifications: %r" % messages)
        code = bed.ended(20)
        print("extra datagrams %d; bridge exit %s; stdout %r" % (len(more), code, bed.stdout()[-120:]), flush=True)
        return True
    except Exception as e:  # report and go on with the next variant
        print("FAILED: %s" % e, flush=True)
        return False
    finally:
        bed.close()
        if notify:
            notify.close()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    ok, env = True, {}
    for word in argv:
        name, eq, value = word.partition("=")
        if eq and "/" not in name:
            env[name] = value
            continue
        ok = measure(os.path.abspath(word), env) and ok
        env = {}
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
