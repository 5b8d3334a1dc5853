#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The real bridge against the real Linux kernel, inside the test bed VM.

Each scenario starts BlueZ's emulated controllers, our simulated instrument on
one of them, a UDP listener, and the unmodified bridge binary; then checks what
the bridge printed, how it ended, and what the instrument saw on the air.

    scenarios.py --bridge BIN --feed FEED_BIN [NAME ...]

Runs as root in the guest (tests/scenarios/run.sh starts it there).
"""
import argparse
import ctypes
import errno
import fcntl
import glob
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.join(os.path.dirname(HERE), "testbed")
sys.path.insert(0, TESTBED)
import hcisock  # noqa: E402

PY = "/usr/bin/python3"
RESULTS = os.environ.get("RESULTS", "/tmp")
NO_DEVICE = "ERROR: Unable to get bluetooth device."
DISCONNECTED = "INFO: Disconnected from BLE peripheral.\n"
INSTRUMENT = "00:AA:01:01:00:01"  # hci1, where the instrument sits by convention
# What btvirt's emulated controllers answer to Read Local Version
# Information: company 0x05f1 and HCI version 9.
EMULATED = "is The Linux Foundation, Bluetooth 5.0 (HCI rev 0x0000, LMP subversion 0x0000)"
# btvirt puts RSSI 127 ("not available") in every advertising report.
NO_SIGNAL = "signal not measured by the controller"
STAMP = re.compile(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)")

# Waits are bounded for amd64's VM; an emulated foreign CPU (the ARM test
# bed) is about three times slower, so every bound stretches with it.
TIME_FACTOR = float(os.environ.get("SCENARIO_TIME_FACTOR") or (1 if os.uname().machine == "x86_64" else 3))

SCENARIOS = []


def scenario(fn):
    SCENARIOS.append(fn)
    return fn


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout * TIME_FACTOR
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Bed:
    """One scenario's processes; everything is stopped by close()."""

    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.dir = os.path.join(RESULTS, name)
        os.makedirs(self.dir, exist_ok=True)
        self.procs = []
        self.listener = None
        self.bridge_proc = None
        self.notify = None
        self.notices = []    # (monotonic time, UDP datagrams received so far, text)
        self.stored = []     # the file descriptor store: (FDNAME, descriptor)
        self.store_log = []  # its messages, in order
        self.udp_count = 0

    def log(self, what):
        return open(os.path.join(self.dir, what), "w+b")

    def controllers(self):
        return sorted(glob.glob("/sys/class/bluetooth/hci*"))

    def btvirt(self, *flags, count):
        before = len(self.controllers())
        p = subprocess.Popen(["btvirt", *flags], stdout=self.log("btvirt-%d.log" % len(self.procs)),
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        check(wait_for(lambda: len(self.controllers()) >= before + count, 10), "controllers did not appear")
        return p

    def le_controllers(self, n, *flags):
        """Starts n LE-only controllers, hci0 .. hci<n-1> when there were none,
        and returns their addresses as the kernel lists them. `flags` go to
        btvirt too."""
        first = len(self.controllers())
        self.btvirt("-L", "-l%d" % n, *flags, count=n)
        addresses = [wait_for(lambda i=i: hcisock.device_address(i), 10) for i in range(first, first + n)]
        check(all(addresses), "addresses %r" % addresses)
        return addresses

    def stop_btvirt(self, p):
        p.terminate()
        p.wait(10)
        wait_for(lambda: not self.controllers(), 10)

    def instrument(self, *opts, hci=1):
        self.record = os.path.join(self.dir, "instrument-hci%d.json" % hci)
        out = self.log("instrument-hci%d.log" % hci)
        p = subprocess.Popen([PY, "-S", os.path.join(TESTBED, "instrument.py"), "--hci", str(hci), "--record",
                              self.record, *opts], stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)

        def ready():
            with open(out.name, "rb") as f:  # not out itself: its offset is the instrument's too
                return b"ready\n" in f.read() or p.poll() is not None
        wait_for(ready, 20)
        check(p.poll() is None, "instrument did not start: " + open(out.name).read()[-500:])
        self.instrument_proc = p
        return p

    def seen(self):
        try:
            with open(self.record) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def connections(self):
        return self.seen().get("connections", [])

    def hold(self, hci):
        out = self.log("hold-hci%d.log" % hci)
        p = subprocess.Popen([PY, "-S", os.path.join(TESTBED, "hold_adapter.py"), "--hci", str(hci), "--seconds", "120"],
                             stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)

        def held():
            with open(out.name, "rb") as f:
                return b"held" in f.read()
        check(wait_for(held, 20), "could not hold the adapter")

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.listener.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % self.listener.getsockname()[1]

    def notify_socket(self):
        """A service manager's notification socket (abstract name); what
        arrives there lands in self.notices. Returns NOTIFY_SOCKET's value."""
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = "skyvaner-scenario-%d-%s" % (os.getpid(), self.name)
        self.notify.bind("\0" + name)
        return "@" + name

    def datagrams(self, wait=0.3, limit=None):
        """UDP datagrams that arrive within `wait` of each other (for at most
        `limit` seconds in all); notification datagrams meanwhile go to
        self.notices."""
        got = []
        socks = [self.listener] + ([self.notify] if self.notify else [])
        until = None if limit is None else time.monotonic() + limit
        while until is None or time.monotonic() < until:
            ready = select.select(socks, [], [], wait)[0]
            if not ready:
                return got
            if self.listener in ready:
                got.append(self.listener.recv(2048))
                self.udp_count += 1
            if self.notify in ready:
                self.notice()
        return got

    def notice(self):
        """One notification datagram: the file descriptor store's messages
        (FDSTORE=1, FDSTOREREMOVE=1) are kept apart, as systemd does them."""
        data, fds, _, _ = socket.recv_fds(self.notify, 4096, 4)
        text = data.decode()
        fields = dict(line.split("=", 1) for line in text.split("\n") if "=" in line)
        name = fields.get("FDNAME", "stored")
        if "FDSTORE" in fields or "FDSTOREREMOVE" in fields:
            self.store_log.append(text)
        else:
            self.notices.append((time.monotonic(), self.udp_count, text))
        if fields.get("FDSTOREREMOVE") == "1":
            for _, fd in [s for s in self.stored if s[0] == name]:
                os.close(fd)
            self.stored = [s for s in self.stored if s[0] != name]
        for fd in fds:
            if fields.get("FDSTORE") == "1":
                self.stored.append((name, fd))
            else:
                os.close(fd)

    def bridge(self, *args, env=None, service_uid=None, preexec=None, stdout=None, from_store=False):
        """Starts the bridge; `env` adds to the environment, which never holds
        NOTIFY_SOCKET, SKYVANER_ADAPTER, SKYVANER_INSTRUMENT or SKYVANER_ANGLE_OFFSET otherwise. As root, or with
        service_uid as that user with nothing but an ambient CAP_NET_ADMIN
        (what the service unit gives it). `stdout` (a file descriptor) takes
        the place of the log file for its standard output. With from_store,
        it is handed what the store keeps, as systemd hands it to a restart
        (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID; descriptors from 3 on)."""
        self.out = self.log("bridge.stdout")
        self.err = self.log("bridge.stderr")
        environ = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "SKYVANER_ADAPTER", "SKYVANER_INSTRUMENT",
                                                                      "SKYVANER_ANGLE_OFFSET")}
        environ.update(env or {})
        self.started_at = time.time()
        self.started_monotonic = time.monotonic()
        self.bridge_uid = service_uid
        argv = [self.args.bridge, *args]
        before = as_service_user(service_uid) if service_uid else preexec
        fds = [fd for _, fd in self.stored] if from_store else []
        if fds:
            environ.update(LISTEN_FDS=str(len(fds)), LISTEN_FDNAMES=":".join(n for n, _ in self.stored))
            argv = ["/bin/sh", "-c", 'export LISTEN_PID=$$; exec "$0" "$@"', *argv]

        def place():
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for fd in fds]
            for i, fd in enumerate(high):
                os.dup2(fd, 3 + i)
            if before:
                before()
        self.bridge_proc = subprocess.Popen(argv, stdout=self.out if stdout is None else stdout,
                                            stderr=self.err, env=environ, preexec_fn=place,
                                            pass_fds=range(3, 3 + len(fds)))
        return self.bridge_proc

    # Read through a file of their own: the bridge's stdout and stderr share
    # their open file (and so its offset) with self.out and self.err, and a
    # seek on those while it runs would make it write over its own lines.
    def stdout(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")

    def diags(self):
        """stderr's lines without their timestamps, once every line is seen to
        start with a local time between the bridge's start and now."""
        lines = []
        for line in self.stderr().splitlines():
            m = STAMP.fullmatch(line)
            check(m, "stderr line without a timestamp: %r" % line)
            t = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
            check(self.started_at - 1.5 <= t <= time.time() + 1.5, "timestamp %r, bridge started at %s" %
                  (line, time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(self.started_at))))
            lines.append(m.group(2))
        return lines

    def ended(self, timeout):
        try:
            rc = self.bridge_proc.wait(timeout * TIME_FACTOR)
        except subprocess.TimeoutExpired:
            raise Failed("bridge still running after %ss; stdout %r; stderr %r" %
                         (timeout, self.stdout()[-300:], self.stderr()[-600:]))
        check(rc != -signal.SIGSYS, "killed by the system call filter: %s" % filter_kills(self.bridge_proc.pid))
        refused = [l for l in self.stderr().splitlines() if "sandbox: refused system call" in l]
        check(not refused, "the sandbox refused a call: %s" % "; ".join(refused))
        return rc

    def close(self):
        for p in [self.bridge_proc] + self.procs[::-1]:
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5 * TIME_FACTOR)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.listener:
            self.listener.close()
        if self.notify:
            self.notify.close()
        for _, fd in self.stored:
            os.close(fd)
        # The next scenario starts from no controllers at all.
        wait_for(lambda: not self.controllers(), 10)


# ------------------------------------------------------------- the sandbox

def as_service_user(uid):
    """For preexec_fn: the child becomes uid (and gid uid) with CAP_NET_ADMIN
    as its only capability, ambient, so the program it runs holds it too."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_KEEPCAPS, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN = 8, 47, 2, 12

    def become():
        def ok(rc, what):
            if rc != 0:
                raise OSError(ctypes.get_errno(), what)
        ok(libc.prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), "PR_SET_KEEPCAPS")
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
        header = (ctypes.c_uint32 * 2)(0x20080522, 0)  # _LINUX_CAPABILITY_VERSION_3, this process
        bit = 1 << CAP_NET_ADMIN
        data = (ctypes.c_uint32 * 6)(bit, bit, bit, 0, 0, 0)  # effective, permitted, inheritable; upper word
        ok(libc.capset(header, data), "capset")
        ok(libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0), "PR_CAP_AMBIENT_RAISE")
    return become


def root_without_setgid():
    """For preexec_fn: root, but CAP_SETGID out of the bounding set, so the
    program it runs cannot clear its groups."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_SETGID = 24, 6

    def drop():
        if libc.prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_CAPBSET_DROP")
    return drop


def filter_kills(pid):
    """The kernel's lines for seccomp kills of pid (audit type 1326: they name
    the call's number and arch), or a note that it logged none."""
    lines = []
    try:
        fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        return "(no kernel log: %s)" % e
    try:
        while True:
            try:
                record = os.read(fd, 8192).decode(errors="replace")
            except BlockingIOError:
                break
            except OSError:  # EPIPE: the ring wrapped under us; go on from there
                continue
            if "type=1326" in record and re.search(r"\bpid=%d\b" % pid, record):
                lines.append(record.split(";", 1)[-1].strip())
    finally:
        os.close(fd)
    return "; ".join(lines) or "(the kernel logged no seccomp kill of pid %d)" % pid


def unprivileged_ids():
    """Whom the bridge becomes when started as root: the package's user, else
    nobody, else (no such user: the ARM test bed's root) nobody's ids."""
    for name in ("_skyvaner-bridge", "nobody"):
        try:
            pw = pwd.getpwnam(name)
            return pw.pw_uid, pw.pw_gid
        except KeyError:
            pass
    return 65534, 65534


def status_fields(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def check_sandboxed(bed):
    """Every thread of the running bridge has dropped it all: another user
    than root (or the service's, kept), no capability, no_new_privs and the
    system call filter. Returns the number of threads."""
    pid = bed.bridge_proc.pid
    tasks = sorted(glob.glob("/proc/%d/task/*/status" % pid))
    if not tasks and status_fields("/proc/%d/status" % pid)["State"][:1] in ("Z", "X"):
        raise ProcessLookupError(pid)  # it has just ended, not yet reaped: no threads left to look at
    check(tasks, "no threads of the bridge in /proc")
    for path in ["/proc/%d/status" % pid] + tasks:
        f = status_fields(path)
        uids, gids = f["Uid"].split(), f["Gid"].split()
        if bed.bridge_uid is None:
            uid, gid = unprivileged_ids()
            check(uids == [str(uid)] * 4 and gids == [str(gid)] * 4 and f["Groups"].strip() == "",
                  "%s: Uid %s Gid %s Groups %r, expected %d:%d" % (path, f["Uid"], f["Gid"], f["Groups"], uid, gid))
            check(int(f["CapBnd"], 16) == 0, "%s: CapBnd %s" % (path, f["CapBnd"]))
        else:
            want = [str(bed.bridge_uid)] * 4
            check(uids == want and gids == want, "%s: Uid %s Gid %s" % (path, f["Uid"], f["Gid"]))
        for cap in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
            check(int(f[cap], 16) == 0, "%s: %s %s" % (path, cap, f[cap]))
        check(f["NoNewPrivs"] == "1" and f["Seccomp"] == "2", "%s: NoNewPrivs %s, Seccomp %s" %
              (path, f["NoNewPrivs"], f["Seccomp"]))
    return len(tasks)


class SandboxWatch(threading.Thread):
    """Looks at the running bridge every 10 ms, from its filter on (the
    drop's last step) to its end, and keeps the most threads it saw at once,
    all sandboxed (`most`; 3 once the connected handler runs: main, reader,
    connected handler). Beside the scenario, so its reads keep
    their pace. A short session may stream for a tenth of a second, which a
    loaded machine may never show it."""

    def __init__(self, bed):
        super().__init__(daemon=True)
        self.bed, self.most, self.error = bed, 0, None
        self.start()

    def run(self):
        proc = self.bed.bridge_proc
        while proc.poll() is None and self.error is None:
            try:
                if status_fields("/proc/%d/status" % proc.pid)["Seccomp"] != "0":
                    self.most = max(self.most, check_sandboxed(self.bed))
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread or the bridge ended meanwhile
            except Failed as e:
                self.error = str(e)
            time.sleep(0.01)


def expected_sentences(args, values):
    """The sentences the bridge must send for these sample values (hex)."""
    r = subprocess.run([args.feed, "127.0.0.1:9", "debug"], input="\n".join(values).encode() + b"\n",
                       capture_output=True, timeout=30)
    return re.findall(rb"\$[^\r\n]*\r\n", r.stdout)


def link_text(interval, latency, timeout):
    """How the bridge words a link: interval in 1.25 ms, timeout in 10 ms."""
    ms = ("%.2f" % (interval * 1.25)).rstrip("0").rstrip(".")
    return "%s, interval %s ms, latency %d, supervision timeout %d ms" % (NO_SIGNAL, ms, latency, timeout * 10)


def connected_line(c, dev="hci0", peer=INSTRUMENT):
    """The connection line for the link the instrument recorded as `c`."""
    return "dev: %s connected to %s, %s" % (dev, peer, link_text(c["interval"], c["latency"],
                                                                 c["supervision_timeout"]))


def disconnected_line(dev="hci0", peer=INSTRUMENT):
    return "dev: %s disconnected from %s, reason: remote user terminated connection (0x13)." % (dev, peer)


def check_link_lines(bed, c, dev="hci0", peer=INSTRUMENT):
    """The connection line comes before the disconnection line (the
    instrument ended the link with 0x13); returns stderr's lines."""
    lines = bed.diags()
    want = [connected_line(c, dev, peer), disconnected_line(dev, peer)]
    got = [x for x in lines if x.startswith(("dev: %s connected" % dev, "dev: %s disconnected" % dev))]
    check(got == want, "link lines %r, expected %r" % (got, want))
    return lines


# ----------------------------------------------------------------- discovery

def connects_and_ends(bed, *instrument_opts):
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--disconnect-after", "2", *instrument_opts)
    bed.bridge(bed.listen())
    check(bed.ended(30) == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout().endswith(DISCONNECTED), "stdout %r" % bed.stdout())
    wait_for(lambda: (bed.connections() or [{}])[-1].get("disconnect"), 5)
    conns = bed.connections()
    check(len(conns) == 1, "instrument saw %d connections" % len(conns))
    # The instrument asked for 0x13 (the bridge's line says so below); what its
    # own controller reports back differs by btvirt's version: Debian 12's
    # echoes the reason asked for, Debian 13's says 0x16, terminated by the
    # local host, as a controller does.
    check(conns[0]["disconnect"]["reason"] in (0x13, 0x16) and conns[0]["disconnect"]["initiated_by"] == "instrument"
          and conns[0]["disconnect_requested"]["reason"] == 0x13, "disconnect %r" % conns[0]["disconnect"])
    check_link_lines(bed, conns[0])
    return conns[0]


@scenario
def name_in_advertising_data(bed):
    c = connects_and_ends(bed, "--scenario", "adv-name")
    # The link parameters the bridge asks for.
    check((c["interval"], c["latency"], c["supervision_timeout"]) == (6, 0, 10), "link parameters %r" % c)
    check(c["peer_address"] == "00:AA:01:00:00:00", "peer %s" % c["peer_address"])
    lines = bed.diags()
    want = ["dev: hci0 up", "dev: hci0 down", "dev: hci0 opened", "dev: hci0 has the address 00:AA:01:00:00:00",
            "dev: hci0 " + EMULATED, connected_line(c), disconnected_line()]
    check(lines == want, "stderr %r, expected %r" % (lines, want))


@scenario
def name_only_in_scan_response(bed):
    connects_and_ends(bed, "--scenario", "scanrsp-name")


@scenario
def name_in_other_letter_case(bed):
    for name in ["skyvaner", "SKYVANER"]:
        sub = Bed(bed.name + "-" + name, bed.args)
        try:
            connects_and_ends(sub, "--scenario", "adv-name", "--name", name)
        finally:
            sub.close()


@scenario
def other_names_are_ignored(bed):
    # Five near misses at once, each on its own controller; the bridge on hci0.
    near_misses = [["--name", "Skyvaner-2"], ["--name", "Skyvane"], ["--name", "Skyvaner "],
                   ["--name", "WindMaster"], ["--no-name"]]
    bed.btvirt("-L", "-l%d" % (len(near_misses) + 1), count=len(near_misses) + 1)
    records = []
    for i, opts in enumerate(near_misses, start=1):
        bed.instrument("--scenario", "adv-name", *opts, hci=i)
        records.append(bed.record)
    bed.bridge(bed.listen())
    check(wait_for(lambda: "dev: hci0 opened" in bed.stderr(), 20), "adapter not opened: %r" % bed.stderr())
    time.sleep(3)
    check(bed.bridge_proc.poll() is None, "bridge ended: %r" % bed.stdout())
    for opts, record in zip(near_misses, records):
        bed.record = record
        check(bed.connections() == [], "connected to %r" % opts)
    check(bed.stdout() == "", "stdout %r" % bed.stdout())


@scenario
def instrument_chosen_by_address(bed):
    # Two instruments with the name; SKYVANER_INSTRUMENT (in lower case)
    # names the one on hci2. The one on hci1 advertises first and is told
    # about once, never connected to; the chosen one, once it advertises too,
    # is connected to and streams.
    addresses = bed.le_controllers(3)
    chosen = addresses[2]
    bed.instrument("--scenario", "adv-name", hci=1)
    other = bed.record
    dest = bed.listen()
    bed.bridge(dest, env={"SKYVANER_INSTRUMENT": chosen.lower()})
    ignored = "dev: hci0 ignores %s (signal not measured): not the chosen instrument %s (SKYVANER_INSTRUMENT)." % (
        INSTRUMENT, chosen)
    check(wait_for(lambda: ignored in bed.stderr(), 20), "no line about the other instrument: %r" % bed.stderr())
    bed.instrument("--scenario", "adv-name", "--samples", "3", "--disconnect-after-samples", "3", hci=2)
    got = []
    end = time.monotonic() + 60 * TIME_FACTOR
    while bed.bridge_proc.poll() is None and time.monotonic() < end:
        got += bed.datagrams(0.2)
    check(bed.ended(10) == 0, "exit status %s" % bed.bridge_proc.returncode)
    got += bed.datagrams(0.2)
    wait_for(lambda: (bed.connections() or [{}])[-1].get("disconnect"), 5)
    conns = bed.connections()
    check(len(conns) == 1 and len(conns[0]["samples"]) == 3, "chosen instrument saw %r" % conns)
    lines = check_link_lines(bed, conns[0], peer=chosen)
    check(lines.count(ignored) == 1 and len([x for x in lines if "not the chosen" in x]) == 1,
          "stderr %r" % lines)
    check(got == expected_sentences(bed.args, [x["value"] for x in conns[0]["samples"]]), "datagrams %r" % got)
    check(bed.stdout() == DISCONNECTED, "stdout %r" % bed.stdout())
    bed.record = other
    check(bed.connections() == [], "connected to the other instrument: %r" % bed.connections())


# ------------------------------------------------------------------ adapters

@scenario
def no_adapter(bed):
    bed.bridge("127.0.0.1:10110")
    check(bed.ended(30) == 1, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == NO_DEVICE, "stdout %r" % bed.stdout())


@scenario
def adapter_without_le_is_skipped(bed):
    bed.btvirt("-B", "-l1", count=1)   # hci0: BR/EDR only
    bed.btvirt("-L", "-l2", count=2)   # hci1 for the bridge, hci2 for the instrument
    bed.instrument("--scenario", "adv-name", "--disconnect-after", "2", hci=2)
    bed.bridge(bed.listen())
    check(bed.ended(30) == 0, "exit status %s" % bed.bridge_proc.returncode)
    err = bed.stderr()
    check("dev: hci0 does not support LE" in err, "stderr %r" % err)
    check("dev: hci1 opened" in err, "stderr %r" % err)
    check(len(bed.connections()) == 1, "no connection")
    env = {"SKYVANER_ADAPTER": "hci0"}   # chosen, but it lacks LE: no other is tried
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(bed.diags() == ["dev: hci0 does not support LE"], "%r: stderr %r" % (env, bed.diags()))


@scenario
def adapter_held_by_another_program(bed):
    bed.btvirt("-L", "-l1", count=1)
    bed.hold(0)
    start = time.monotonic()
    bed.bridge("127.0.0.1:10110")
    check(bed.ended(30) == 1, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == NO_DEVICE, "stdout %r" % bed.stdout())
    check(time.monotonic() - start >= 3.5, "gave up after %.1fs, before five attempts" % (time.monotonic() - start))


def session_through(bed, dest, dev, env, from_store=False, instrument="00:AA:01:02:00:02"):
    """One bridge run that must connect through `dev` to the instrument (on
    hci2 unless said) and stream its 3 samples to `dest`; returns stderr's
    lines."""
    before = len(bed.connections())
    bed.bridge(dest, env=env, from_store=from_store)
    got = []
    end = time.monotonic() + 30
    while bed.bridge_proc.poll() is None and time.monotonic() < end:
        got += bed.datagrams(0.2)
    check(bed.ended(5) == 0, "%r: exit status %s" % (env, bed.bridge_proc.returncode))
    got += bed.datagrams(0.2)
    check(wait_for(lambda: len(bed.connections()) == before + 1 and bed.connections()[-1]["disconnect"], 5),
          "%r: no whole connection at the instrument" % env)
    c = bed.connections()[-1]
    peer = hcisock.device_address(int(dev[3:]))
    check(c["peer_address"] == peer, "%r: instrument connected from %s, not %s" % (env, c["peer_address"], peer))
    want = expected_sentences(bed.args, [x["value"] for x in c["samples"]])
    check(len(want) == 3 and got == want and bed.stdout() == DISCONNECTED,
          "%r: stdout %r, datagrams %r, expected %r" % (env, bed.stdout(), got, want))
    return check_link_lines(bed, c, dev, instrument)


def untouched(bed, env, *devs):
    lines = bed.diags()
    touched = [x for x in lines if x.startswith(tuple("dev: %s " % d for d in devs))]
    check(not touched, "%r: touched %r" % (env, touched))
    return lines


@scenario
def adapter_chosen_by_environment(bed):
    # SKYVANER_ADAPTER names the one adapter to use, by its index or its
    # address: hci0, held by another program, is neither touched nor waited
    # for; then an address no adapter has, a missing adapter and a busy one
    # end in "no device" without touching the others.
    bed.le_controllers(3)
    bed.hold(0)
    bed.instrument("--scenario", "adv-name", "--samples", "3", "--disconnect-after-samples", "3", hci=2)
    dest = bed.listen()
    flags = [hcisock.device_flags(0), hcisock.device_flags(1)]
    for chosen in ["hci1", "1"]:
        env = {"SKYVANER_ADAPTER": chosen}
        lines = session_through(bed, dest, "hci1", env)
        check(lines[0] in ("dev: hci1 up", "dev: hci1 reset") and "dev: hci1 opened" in lines,
              "%r: stderr %r" % (env, lines))
        untouched(bed, env, "hci0", "hci2")
        check(hcisock.device_flags(0) == flags[0], "%r: hci0's flags %#x, were %#x" %
              (env, hcisock.device_flags(0), flags[0]))
    flags[1] = hcisock.device_flags(1)

    # By its address (either case): the same adapter, said which it is.
    for chosen in ["00:AA:01:01:00:01", "00:aa:01:01:00:01"]:
        env = {"SKYVANER_ADAPTER": chosen}
        lines = session_through(bed, dest, "hci1", env)
        check(lines[0] == "dev: 00:AA:01:01:00:01 is hci1" and "dev: hci1 opened" in lines,
              "%r: stderr %r" % (env, lines))
        untouched(bed, env, "hci0", "hci2")
    env = {"SKYVANER_ADAPTER": "00:AA:01:09:00:09"}
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(bed.diags() == ["dev: no adapter has the address 00:AA:01:09:00:09."], "%r: stderr %r" % (env, bed.diags()))

    env = {"SKYVANER_ADAPTER": "hci7"}
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(bed.diags() == ["dev: hci7 not found."], "%r: stderr %r" % (env, bed.diags()))

    env = {"SKYVANER_ADAPTER": "hci0"}   # held: busy, tried again, given up
    start = time.monotonic()
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(30) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(time.monotonic() - start >= 3.5, "%r: gave up after %.1fs, before five attempts" %
          (env, time.monotonic() - start))
    untouched(bed, env, "hci1", "hci2")
    check([hcisock.device_flags(0), hcisock.device_flags(1)] == flags, "%r: flags %r, were %r" %
          (env, [hcisock.device_flags(0), hcisock.device_flags(1)], flags))
    check(len(bed.connections()) == 4, "instrument saw %d connections" % len(bed.connections()))


def block_radio(hci):
    """Soft-blocks the adapter's radio through its rfkill entry."""
    soft = glob.glob("/sys/class/bluetooth/hci%d/rfkill*/soft" % hci)
    check(len(soft) == 1, "rfkill entries of hci%d: %r" % (hci, soft))
    with open(soft[0], "w") as f:
        f.write("1")


def kept_between_two_runs(bed, dest, dev, env, instrument="00:AA:01:02:00:02"):
    """Two runs under a service manager through `dev`: the first takes it and
    leaves it in the store, taken; the second is handed it and streams
    through it without taking it afresh."""
    lines = session_through(bed, dest, dev, env, instrument=instrument)
    check("dev: %s opened" % dev in lines, "stderr %r" % lines)
    check(sorted(n for n, _ in bed.stored) == ["adapter", "record"], "store %r" % bed.store_log)
    try:
        hcisock.open_user_channel(int(dev[3:]), busy_timeout=0.5).close()
        check(False, "%s was free between two runs" % dev)
    except OSError as e:
        check(e.errno == errno.EBUSY, "%s between two runs: %s" % (dev, e))
    lines = session_through(bed, dest, dev, env, from_store=True, instrument=instrument)
    check(lines[0] == "dev: %s opened, kept from the last run" % dev and
          not [x for x in lines if x in ("dev: %s %s" % (dev, w) for w in ("up", "reset", "down", "opened"))],
          "stderr %r" % lines)
    check(sum("FDNAME=adapter" in m and "FDSTORE=1" in m for m in bed.store_log) == 1, "store %r" % bed.store_log)


@scenario
def adapter_kept_between_runs_by_the_service(bed):
    # Under a service manager the bound adapter socket and the runs' record
    # go into its file descriptor store, and the adapter stays taken between
    # two runs; the next run is handed the socket and takes it on (its own
    # HCI Reset, no up, down or bind) and streams again. A kept socket of
    # another adapter than the chosen one is let go, and the chosen one taken.
    bed.le_controllers(3)
    bed.instrument("--scenario", "adv-name", "--samples", "3", "--disconnect-after-samples", "3", hci=2)
    dest = bed.listen()
    env = {"NOTIFY_SOCKET": bed.notify_socket(), "SKYVANER_ADAPTER": "hci1"}
    kept_between_two_runs(bed, dest, "hci1", env)

    env["SKYVANER_ADAPTER"] = "hci0"
    lines = session_through(bed, dest, "hci0", env, from_store=True)
    check(lines[0] == "dev: the adapter kept from the last run will not do: it is hci1 (00:AA:01:01:00:01), "
                      "not the chosen adapter; taking an adapter afresh." and "dev: hci0 opened" in lines,
          "stderr %r" % lines)
    check(bed.store_log[-2:] == ["FDSTOREREMOVE=1\nFDNAME=adapter", "FDSTORE=1\nFDNAME=adapter"],
          "store %r" % bed.store_log)
    hcisock.open_user_channel(1, busy_timeout=5).close()  # hci1 let go


# ---------------------------------------------------- an adapter on a UART

HCI_UART = 3  # the bus in the low nibble of hci_dev_info's type
BT_SERVER = "/tmp/bt-server-le"  # where btvirt -s serves LE-only controllers
TIOCSETD, N_HCI = 0x5423, 15


def uart_missing():
    """What this test bed lacks for an adapter on a serial line, None when
    nothing: btattach, the kernel's HCI line discipline (hci_uart). The
    kernel is asked by setting that discipline on a pseudo-terminal of its
    own, which loads the module if the kernel has it."""
    if not shutil.which("btattach"):
        return "no btattach in the guest's root (Debian's bluez package)"
    mount_devpts()
    master, slave = pty.openpty()
    try:
        fcntl.ioctl(slave, TIOCSETD, struct.pack("i", N_HCI))
    except OSError as e:
        return "the kernel has no HCI line discipline (module hci_uart): TIOCSETD: %s" % e.strerror
    finally:
        os.close(slave)
        os.close(master)
    return None


def mount_devpts():
    """The guest's /dev is a devtmpfs of its own, without the pseudo-terminals'
    file system."""
    if os.path.exists("/dev/pts/ptmx"):
        return
    os.makedirs("/dev/pts", exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"devpts", b"/dev/pts", b"devpts", 0, b"ptmxmode=0666") != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount devpts on /dev/pts: " + os.strerror(e))


def uart_controllers(bed, n):
    """n LE-only controllers as le_controllers(n) gives them, and one more on
    a serial line, attached as a Raspberry Pi's own is: btvirt's LE server
    socket (the same btvirt, so all of them hear each other) relayed to a
    pseudo-terminal, which btattach hands to the kernel's H4 line discipline.
    Returns the serial one's index and address."""
    mount_devpts()
    for stale in glob.glob("/tmp/bt-server-*"):
        os.unlink(stale)
    bed.le_controllers(n, "-s")
    check(wait_for(lambda: os.path.exists(BT_SERVER), 10), "btvirt made no " + BT_SERVER)
    out = bed.log("uart-relay.log")
    relay = subprocess.Popen([PY, "-S", os.path.join(TESTBED, "uart_relay.py"), "--socket", BT_SERVER],
                             stdout=out, stderr=subprocess.STDOUT)
    bed.procs.append(relay)

    def line():
        with open(out.name) as f:
            m = re.search(r"^ready (/dev/pts/\d+)$", f.read(), re.M)
        return m.group(1) if m else relay.poll() is not None
    pts = wait_for(line, 20)
    check(isinstance(pts, str), "the relay did not start: %r" % open(out.name).read()[-500:])
    index = len(bed.controllers())
    attach_log = bed.log("btattach.log")
    bed.procs.append(subprocess.Popen(["btattach", "-P", "h4", "-B", pts], stdout=attach_log,
                                      stderr=subprocess.STDOUT))
    address = wait_for(lambda: hcisock.device_address(index), 10)
    check(address, "no hci%d after btattach: %r" % (index, open(attach_log.name).read()[-500:]))
    bus = hcisock.device_info(index)[20] & 0x0F
    check(bus == HCI_UART, "hci%d is on bus %d, not on a UART (%d)" % (index, bus, HCI_UART))
    return index, address


@scenario
def adapter_on_a_uart(bed):
    # A Raspberry Pi's own controller is on a UART, attached by hciuart: the
    # kernel's hci_uart driver, not vhci or USB, carries its HCI. Through such
    # an adapter the bridge streams, sees the instrument end the link, and
    # under a service keeps the adapter across two runs.
    missing = uart_missing()
    if missing:
        print("# adapter_on_a_uart SKIPPED: %s" % missing, flush=True)
        return
    index, _ = uart_controllers(bed, 1)
    dev = "hci%d" % index
    bed.instrument("--scenario", "adv-name", "--samples", "3", "--disconnect-after-samples", "3", hci=0)
    env = {"NOTIFY_SOCKET": bed.notify_socket(), "SKYVANER_ADAPTER": dev}
    kept_between_two_runs(bed, bed.listen(), dev, env, instrument=hcisock.device_address(0))


@scenario
def radio_blocked_by_rfkill(bed):
    # A blocked radio cannot come up: that adapter is skipped (at once, not
    # tried again) and the next one used; chosen, or with every radio blocked,
    # there is no device.
    rfkilled = "dev: hci%d up failed, err: Operation not possible due to RF-kill."
    bed.le_controllers(3)
    instrument = bed.instrument("--scenario", "adv-name", "--samples", "3", "--disconnect-after-samples", "3", hci=2)
    block_radio(0)
    lines = session_through(bed, bed.listen(), "hci1", {})
    check(lines[:2] == ["dev: hci0 up", rfkilled % 0] and "dev: hci0 up" not in lines[2:]
          and "dev: hci1 opened" in lines, "stderr %r" % lines)

    env = {"SKYVANER_ADAPTER": "hci0"}
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(bed.diags() == ["dev: hci0 up", rfkilled % 0], "%r: stderr %r" % (env, bed.diags()))

    instrument.terminate()
    instrument.wait(10)
    block_radio(1)
    block_radio(2)
    bed.bridge("127.0.0.1:10110")
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "all blocked: exit status %s, stdout %r" %
          (bed.bridge_proc.returncode, bed.stdout()))
    want = [x for i in range(3) for x in ("dev: hci%d up" % i, rfkilled % i)]
    check(bed.diags() == want, "all blocked: stderr %r" % bed.diags())


@scenario
def adapter_vanishing_while_connected(bed):
    bt = bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--scenario", "adv-name")
    bed.bridge(bed.listen())
    check(wait_for(lambda: bed.connections(), 20), "no connection")
    time.sleep(0.5)
    bed.stop_btvirt(bt)
    check(bed.ended(20) == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout().endswith(DISCONNECTED), "stdout %r" % bed.stdout())


@scenario
def adapter_vanishing_while_scanning(bed):
    bt = bed.btvirt("-L", "-l1", count=1)
    bed.bridge(bed.listen())
    check(wait_for(lambda: "dev: hci0 opened" in bed.stderr(), 20), "adapter not opened: %r" % bed.stderr())
    time.sleep(0.5)
    bed.stop_btvirt(bt)
    check(bed.ended(20) == 1, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == "", "stdout %r" % bed.stdout())


# ------------------------------------------------------------------ streaming

def stream(bed, *instrument_opts, debug=False, samples=10, wait=60, connect_within=None, env=None,
           service_uid=None, all_threads=False):
    """Runs one whole session that ends after the instrument sent its samples;
    returns (stdout, datagrams, connection record, expected sentences).
    With connect_within, fails early if the bridge has not connected by then.
    `env` adds to the bridge's environment. Every thread of the bridge seen
    from its drop on must be sandboxed (check_sandboxed); with all_threads
    (a session that streams for seconds) all three must have been seen."""
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--disconnect-after-samples", str(samples), "--samples", str(samples), *instrument_opts)
    dest = bed.listen()
    bed.bridge(*([dest, "debug"] if debug else [dest]), env=env, service_uid=service_uid)
    if connect_within is not None:
        check(wait_for(bed.connections, connect_within),
              "no connection within %ss; stdout %r; stderr %r" % (connect_within, bed.stdout()[-300:],
                                                                 bed.stderr()[-300:]))
    watch = SandboxWatch(bed)
    got = []
    end = time.monotonic() + wait * TIME_FACTOR
    # When the disconnection line was first seen with the process still there.
    bed.disconnected_seen = None
    while bed.bridge_proc.poll() is None and time.monotonic() < end:
        got += bed.datagrams(0.2)
        if bed.disconnected_seen is None and DISCONNECTED in bed.stdout() and bed.bridge_proc.poll() is None:
            bed.disconnected_seen = time.monotonic()
    check(bed.ended(10) == 0, "exit status %s" % bed.bridge_proc.returncode)
    bed.ended_at = time.monotonic()
    watch.join()
    check(watch.error is None, watch.error)
    need = 3 if all_threads else 1
    check(watch.most >= need, "at most %d of the bridge's threads seen sandboxed at once, %d wanted" %
          (watch.most, need))
    got += bed.datagrams(0.2)
    # The bridge may be gone before the instrument has rewritten its record
    # (a big one takes a while under emulation); its disconnection comes last.
    wait_for(lambda: (bed.connections() or [{}])[-1].get("disconnect"), 5)
    conns = bed.connections()
    check(len(conns) == 1, "instrument saw %d connections" % len(conns))
    c = conns[0]
    sent = [x["value"] for x in c["samples"]]
    check(len(sent) == samples, "instrument sent %d of %d samples" % (len(sent), samples))
    check_link_lines(bed, c)
    return bed.stdout(), got, c, expected_sentences(bed.args, sent)


def att_requests(c, name):
    return [a for a in c["att"] if a["dir"] == "rx" and a.get("name") == name]


def cccd_writes(c):
    return [a.get("value") for a in att_requests(c, "WriteReq")]


@scenario
def streams_one_datagram_per_sample(bed):
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--interval-ms", "20", samples=20)
    check(got == want, "datagrams %r, expected %r" % (got[:3], want[:3]))
    check(out == DISCONNECTED, "stdout %r" % out)
    mtu = att_requests(c, "ExchangeMtuReq")
    check([m["pdu"] for m in mtu] == ["02f401"], "MTU requests %r" % mtu)  # client receive MTU 500
    check(cccd_writes(c) == ["0100"], "CCCD writes %r" % cccd_writes(c))
    check(len(att_requests(c, "ReadReq")) == 1, "reads %r" % att_requests(c, "ReadReq"))
    check(c["disconnect"]["initiated_by"] == "instrument", "disconnect %r" % c["disconnect"])


@scenario
def large_database(bed):
    # 3000 other characteristics before the wind one: discovery holds and then
    # frees far more than malloc keeps, which glibc gives back to the kernel
    # on its own on whichever thread frees it, under the filter.
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--other-characteristics", "3000",
                               "--interval-ms", "20", samples=10)
    check(got == want, "datagrams %r, expected %r" % (got[:3], want[:3]))
    check(out == DISCONNECTED, "stdout %r" % out)
    check(cccd_writes(c) == ["0100"], "CCCD writes %r" % cccd_writes(c))


@scenario
def debug_prints_the_sentences(bed):
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--interval-ms", "20", debug=True, samples=5)
    check(got == [], "sent %d datagrams in debug mode" % len(got))
    check(out == (b"".join(want)).decode() + DISCONNECTED, "stdout %r" % out)


@scenario
def notify_without_read(bed):
    out, got, c, want = stream(bed, "--scenario", "notify-only", samples=5)
    check(att_requests(c, "ReadReq") == [], "read a characteristic without read")
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams" % (out, len(got)))


@scenario
def indicate_only(bed):
    out, got, c, want = stream(bed, "--scenario", "indicate-only", samples=5)
    check(cccd_writes(c) == ["0200"], "CCCD writes %r" % cccd_writes(c))
    check(all(x.get("confirmed") for x in c["samples"]), "unconfirmed indications")
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams" % (out, len(got)))


@scenario
def angle_offset_from_environment(bed):
    # SKYVANER_ANGLE_OFFSET=-3.5: each sentence is the one an instrument
    # mounted straight would have given (the angle's tenths less 35, modulo
    # 3600; above 359.9 as sent; the speed untouched), so the feed, which has
    # no offset, says what to expect for the corrected samples. A value that
    # is no offset is refused before any adapter is touched.
    angles = [35, 0, 34, 36, 3599, 1800, 3600, 65535]
    values = ["%02x" % i + struct.pack("<HH", a, 1234 + i).hex() for i, a in enumerate(angles)]
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--values", ",".join(values), samples=len(values),
                               env={"SKYVANER_ANGLE_OFFSET": "-3.5"})
    sent = [bytes.fromhex(x["value"]) for x in c["samples"]]
    straight = [(v[:1] + struct.pack("<H", a if a > 3599 else (a - 35) % 3600) + v[3:]).hex()
                for v, a in ((v, struct.unpack_from("<H", v, 1)[0]) for v in sent)]
    check(out == DISCONNECTED, "stdout %r" % out)
    check(got == expected_sentences(bed.args, straight), "datagrams %r, uncorrected %r" % (got, want))
    check([g.split(b",")[1] for g in got] == [b"0.0", b"356.5", b"359.9", b"0.1", b"356.4", b"176.5", b"360.0",
                                              b"6553.5"], "angles in %r" % got)

    flags = [hcisock.device_flags(0), hcisock.device_flags(1)]
    env = {"SKYVANER_ANGLE_OFFSET": "1.25"}
    bed.bridge("127.0.0.1:10110", env=env)
    check(bed.ended(20) == 1 and bed.stdout() == NO_DEVICE, "%r: exit status %s, stdout %r" %
          (env, bed.bridge_proc.returncode, bed.stdout()))
    check(bed.diags() == ["dev: SKYVANER_ANGLE_OFFSET=1.25 is not an angle offset (degrees from -180.0 to 180.0, "
                          "at most one decimal, like -3.5)."], "%r: stderr %r" % (env, bed.diags()))
    check([hcisock.device_flags(0), hcisock.device_flags(1)] == flags, "%r: flags %r, were %r" %
          (env, [hcisock.device_flags(0), hcisock.device_flags(1)], flags))


@scenario
def notification_before_the_write_response(bed):
    out, got, c, want = stream(bed, "--scenario", "notify-before-write-rsp", samples=5)
    check(got == want, "datagrams %r, expected %r" % (got, want))


@scenario
def mtu_request_rejected(bed):
    out, got, c, want = stream(bed, "--scenario", "mtu-reject", samples=3)
    check(out == "ERROR: Failed to set MTU - request not supported (0x06)\n" + DISCONNECTED, "stdout %r" % out)
    check(got == want, "datagrams %r" % got)


@scenario
def samples_shorter_than_five_bytes(bed):
    out, got, c, want = stream(bed, "--scenario", "short-samples", samples=9)
    short = [x for x in c["samples"] if x.get("short")]
    check(short, "the instrument sent no short samples")
    lines = ["ERROR: Failed to decode wind sample - value has %d bytes, at least 5 needed\n" % (len(x["value"]) // 2)
             for x in short]
    check(out == "".join(lines) + DISCONNECTED, "stdout %r" % out)
    check(got == want and len(got) == 9 - len(short), "datagrams %r" % got)


@scenario
def flood_of_samples(bed):
    out, got, c, want = stream(bed, "--scenario", "flood", samples=500, wait=120)
    check(len(got) == 500 and got == want, "%d datagrams of 500" % len(got))


@scenario
def held_up_output_loses_no_sample(bed):
    # Debug mode into a pipe nobody reads for seconds while the instrument
    # floods: the bridge's writes block, and its reader with them. What the
    # instrument sends meanwhile waits in the HCI socket and comes out whole,
    # in order, once the pipe is read. (The emulated link carries some 60
    # notifications a second: held up for a thousand of them, some 17 s.)
    samples = 1100
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--disconnect-after-samples", str(samples), "--samples", str(samples), "--scenario", "flood")
    dest = bed.listen()
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)  # full after some 150 sentences
    bed.bridge(dest, "debug", stdout=w)
    os.close(w)
    check(wait_for(bed.connections, 60 * TIME_FACTOR), "no connection; stderr %r" % bed.stderr()[-300:])
    # Held up until the instrument has sent most of its samples, or long enough.
    wait_for(lambda: len((bed.connections() or [{}])[-1].get("samples", [])) >= 1000, 30 * TIME_FACTOR)
    held = len((bed.connections() or [{}])[-1].get("samples", []))
    out = b""
    with os.fdopen(r, "rb") as pipe:
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                break
            out += chunk
    check(bed.ended(30) == 0, "exit status %s" % bed.bridge_proc.returncode)
    wait_for(lambda: (bed.connections() or [{}])[-1].get("disconnect"), 5)
    c = bed.connections()[-1]
    sent = [x["value"] for x in c["samples"]]
    check(len(sent) == samples, "instrument sent %d of %d samples" % (len(sent), samples))
    want = b"".join(expected_sentences(bed.args, sent)) + DISCONNECTED.encode()
    check(out == want, "held up while %d samples were sent: %d of %d sentences came out, first difference at %d" %
          (held, out.count(b"$WIMWV"), samples, next((i for i, (a, b) in enumerate(zip(out, want)) if a != b),
                                                   min(len(out), len(want)))))
    check(bed.datagrams(0.2) == [], "datagrams sent in debug mode")


@scenario
def flood_of_unsubscribed_notifications(bed):
    # Two thousand notifications of a handle the bridge never subscribed (400
    # times what may be written a minute), with Read Requests among them: the
    # bridge's set-up completes, samples flow, every request gets its Error
    # Response, and stderr stays short, the flood counted rather than written.
    flood = 2000
    out, got, c, want = stream(bed, "--unsubscribed-flood", str(flood), "--flood-ask-every", "50", samples=5,
                               wait=120)
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams" % (out, len(got)))
    f = c["flood"]
    check(f["sent"] == flood and f["done"], "instrument flooded %r" % {k: f[k] for k in ("sent", "done")})
    check(len(f["requests"]) >= 10, "%d Read Requests" % len(f["requests"]))
    answers = [a["pdu"] for a in f["answers"]]
    # Error Response: Read Request, handle 0, request not supported.
    check(answers == ["010a000006"] * len(f["requests"]), "%d requests, answers %r" % (len(f["requests"]), answers))
    lines = bed.diags()
    written = lines.count("notified by unsubscribed handle")
    left = [int(m.group(1)) for m in (re.fullmatch(r'left out (\d+) more "notified by unsubscribed handle" lines '
                                                   r'\(at most 5 a minute are written\)', x) for x in lines) if m]
    # 5 a minute: a slow run may span a few minutes.
    minutes = 1 + int((time.time() - bed.started_at) // 60)
    check(written <= 5 * minutes and left and written + sum(left) == flood,
          "%d written, left out %r, of %d" % (written, left, flood))
    check(len(lines) <= 10 + 6 * minutes, "%d stderr lines: %r" % (len(lines), lines[:20]))


@scenario
def decoys_are_never_touched(bed):
    out, got, c, want = stream(bed, "--scenario", "decoys", samples=3)
    seen = bed.seen()
    check(not seen.get("decoy_access"), "touched %r" % seen.get("decoy_access"))
    check(got == want and out == DISCONNECTED, "stdout %r" % out)


@scenario
def instrument_asks_for_the_mtu(bed):
    out, got, c, want = stream(bed, "--scenario", "asks-mtu", samples=3)
    answer = c.get("asked_mtu", {}).get("answer")
    check(answer and "rsp" in answer, "MTU answer %r" % answer)
    check(got == want, "datagrams %r" % got)


@scenario
def connection_parameter_update_request(bed):
    # Accepted, the request becomes LE Connection Update; btvirt hands it to
    # the instrument's host as a Remote Connection Parameter Request and,
    # once that is answered, reports LE Connection Update Complete on both
    # sides. The bridge tells the parameters its controller reported.
    out, got, c, want = stream(bed, "--scenario", "conn-param-update", samples=3)
    check(c.get("conn_param_update", {}).get("result") == 0, "update %r" % c.get("conn_param_update"))
    check(got == want, "datagrams %r" % got)
    asked = c.get("remote_conn_param_requests", [])
    check([(x["min_interval"], x["max_interval"], x["latency"], x["supervision_timeout"]) for x in asked]
          == [(24, 40, 0, 400)], "the controller asked the instrument %r" % asked)
    updates = [u for u in c.get("conn_updates", []) if u["status"] == 0]
    check(len(updates) == 1, "LE Connection Update Complete at the instrument: %r" % c.get("conn_updates"))
    u = updates[0]
    check(24 <= u["interval"] <= 40 and (u["latency"], u["supervision_timeout"]) == (0, 400), "updated to %r" % u)
    lines = bed.diags()
    updated = "dev: hci0 connection updated: %s, %s" % (INSTRUMENT, link_text(u["interval"], u["latency"],
                                                                             u["supervision_timeout"]))
    check([x for x in lines if "connection updated" in x] == [updated], "stderr %r, expected %r" % (lines, updated))
    check(lines.index(connected_line(c)) < lines.index(updated) < lines.index(disconnected_line()),
          "stderr out of order %r" % lines)


STREAMING = re.compile(r"STATUS=streaming: (\d+) samples, last (\d+\.\d) s ago, (signal not measured|-\d+ dBm)")


@scenario
def service_manager_notifications(bed):
    # NOTIFY_SOCKET set: readiness once, then what the bridge is doing; while
    # streaming, a line at most every 10 s, each on a sample. 12 s of samples
    # give a second streaming line about 10 s after the first. The sentences
    # are the same as without it.
    notify = bed.notify_socket()
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--interval-ms", "100", samples=120, wait=90,
                               all_threads=True,
                               env={"NOTIFY_SOCKET": notify})
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams of %d" % (out, len(got), len(want)))
    texts = [n[2] for n in bed.notices]
    with open(os.path.join(bed.dir, "notifications"), "w") as f:
        f.write("".join("%.2f %d %r\n" % n for n in bed.notices))
    check(sum(t.split("\n").count("READY=1") for t in texts) == 1, "READY=1 not exactly once: %r" % texts)
    check(texts[:3] == ["READY=1\nSTATUS=scanning for Skyvaner", "STATUS=connected to %s, setting up" % INSTRUMENT,
                        "STATUS=streaming: 1 samples, last 0.0 s ago, signal not measured"], "notifications %r" % texts)
    streaming = bed.notices[2:]
    check(len(streaming) >= 2, "one streaming line in %.1f s of samples: %r" %
          (c["samples"][-1]["t"] - c["samples"][0]["t"], texts))
    gaps = [x["t"] - w["t"] for w, x in zip(c["samples"], c["samples"][1:])]
    for previous, (t, udp, text) in zip(streaming, streaming[1:]):
        m = STREAMING.fullmatch(text)
        check(m, "notification %r" % text)
        n, last = int(m.group(1)), float(m.group(2))
        # Sent just after the sample's datagram: all of it is here, hardly more.
        check(n <= udp <= n + 2, "%r with %d datagrams received" % (text, udp))
        check(int(STREAMING.fullmatch(previous[2]).group(1)) < n, "samples did not grow: %r" % texts)
        check(9.8 <= t - previous[0] <= 10.5 + max(gaps), "%r %.2f s after %r" % (text, t - previous[0], previous[2]))
        check(last <= max(gaps) + 0.15, "%r, the instrument's gaps at most %.2f s" % (text, max(gaps)))
        # btvirt's LE-only controllers answer HCI Read RSSI with Command
        # Status 0x01 (unknown command): no value ever comes back.
        check(m.group(3) == "signal not measured", "%r though the controller cannot read RSSI" % text)


@scenario
def disconnection_under_a_service_ends_at_once(bed):
    # Only a failed run holds its end under a service manager: after a
    # disconnection the bridge ends at once, however young the run is, so
    # that the service starts the next one at once.
    out, got, c, want = stream(bed, "--scenario", "notify-read", "--interval-ms", "20", samples=5,
                               env={"NOTIFY_SOCKET": bed.notify_socket()})
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams of %d" % (out, len(got), len(want)))
    seen = bed.disconnected_seen
    if seen is not None and seen - bed.started_monotonic > 4.0:
        print("# the hold NOT CHECKED: the run took %.1f s to its disconnection, a hold would be under 1 s"
              % (seen - bed.started_monotonic), flush=True)
    elif seen is not None:  # None: gone before its line was even looked for
        check(bed.ended_at - seen < 1.0, "ended %.2f s after its disconnection line, %.2f s after its start" %
              (bed.ended_at - seen, bed.ended_at - bed.started_monotonic))


@scenario
def whole_session_as_the_service_user(bed):
    # As the service runs it: its own user with an ambient CAP_NET_ADMIN and
    # nothing else. Scanning, connecting, a connection update, streaming,
    # status notifications with the signal-strength read they start, and
    # the disconnection, all under the filter; the user is kept, every
    # capability dropped (check_sandboxed, in stream).
    notify = bed.notify_socket()
    out, got, c, want = stream(bed, "--scenario", "conn-param-update", samples=5, env={"NOTIFY_SOCKET": notify},
                               service_uid=61234)
    check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams of %d" % (out, len(got), len(want)))
    check([u for u in c.get("conn_updates", []) if u["status"] == 0], "no connection update: %r" % c)
    texts = [n[2] for n in bed.notices]
    check(texts[:3] == ["READY=1\nSTATUS=scanning for Skyvaner", "STATUS=connected to %s, setting up" % INSTRUMENT,
                        "STATUS=streaming: 1 samples, last 0.0 s ago, signal not measured"], "notifications %r" % texts)
    check(any("connection updated" in x for x in check_link_lines(bed, c)), "stderr %r" % bed.diags())


@scenario
def failed_drop_ends_the_bridge(bed):
    # A step of the drop that fails (root without CAP_SETGID cannot clear its
    # groups) is said, and the bridge ends before it scans.
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--scenario", "adv-name")
    bed.bridge(bed.listen(), preexec=root_without_setgid())
    check(bed.ended(30) == 1, "exit status %s" % bed.bridge_proc.returncode)
    lines = bed.diags()
    check(lines == ["dev: hci0 up", "dev: hci0 down", "dev: hci0 opened", "dev: hci0 has the address 00:AA:01:00:00:00",
                    "dev: hci0 " + EMULATED,
                    "sandbox: can't drop privileges, err: setgroups: Operation not permitted."], "stderr %r" % lines)
    check(bed.stdout() == "", "stdout %r" % bed.stdout())
    time.sleep(1)
    check(bed.connections() == [], "connected: %r" % bed.connections())


REFUSED = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d sandbox: refused system call \d+"
                     rb"( \(\w+\)| of another ABI \(audit arch 0x[0-9a-f]{8}\))?: "
                     rb"the bridge ends; please report this line\.\n$")


@scenario
def filter_refuses_forbidden_calls(bed):
    # The test build's probe enters the same sandbox and then makes one call:
    # the bridge's own kinds go through (threads; malloc giving memory back
    # and the C library's own work on every kind of thread), anything else is
    # refused with one line that names the call, and status 1.
    probe = os.path.join(os.path.dirname(bed.args.feed), "sandbox_probe")
    check(os.access(probe, os.X_OK), "no %s" % probe)
    entry = subprocess.run([probe, "ia32-entry"], capture_output=True, timeout=60 * TIME_FACTOR)
    no_ia32 = entry.returncode == -signal.SIGSEGV  # the kernel has no 32-bit entry: nothing to filter
    if no_ia32:
        print("# foreign-abi SKIPPED: this kernel has no 32-bit system call entry (int 0x80 faults before any filter)",
              flush=True)
    for call in ["threads", "trim", "libc", "open", "socket", "fork", "ioctl", "recv", "exec-mapping", "foreign-abi",
                 "x32"]:
        if call == "foreign-abi" and no_ia32:
            continue
        p = subprocess.Popen([probe, call], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout, p.stderr = p.communicate(timeout=60 * TIME_FACTOR)
        if call in ("threads", "trim", "libc"):
            check((p.returncode, p.stdout, p.stderr) == (0, call.encode() + b": ok\n", b""),
                  "%s: status %s, %r, %r" % (call, p.returncode, p.stdout, p.stderr))
        elif p.returncode == -signal.SIGSYS:
            # Made with every signal blocked (glibc's fork): the kernel names it.
            kills = filter_kills(p.pid)
            check("syscall=" in kills, "%s: ended by SIGSYS, no kernel line for it: %s" % (call, kills))
        elif p.returncode != 4:  # 4: no such call on this architecture
            check(p.returncode == 1 and REFUSED.match(p.stderr),
                  "%s: status %s, %r, %r" % (call, p.returncode, p.stdout, p.stderr))
    # Under a service manager a refusal ends the run at once too (the next
    # run is the one that waits).
    began = time.monotonic()
    p = subprocess.run([probe, "open"], capture_output=True, timeout=60 * TIME_FACTOR,
                       env=dict(os.environ, NOTIFY_SOCKET="@skyvaner-scenario-probe"))
    took = time.monotonic() - began
    check(p.returncode == 1 and REFUSED.match(p.stderr) and took < 5.0,
          "open under NOTIFY_SOCKET: status %s after %.2f s, %r" % (p.returncode, took, p.stderr))


@scenario
def adv_padded_name_in_scan_response(bed):
    # Advertising data of all 31 bytes, the name only in the scan response:
    # padded with zeros, and ending in a structure whose length runs past the
    # end. Each block is read on its own, so the name is found either way.
    failures = []
    for pad in ["zeros", "broken"]:
        sub = Bed(bed.name + "-" + pad, bed.args)
        try:
            out, got, c, want = stream(sub, "--scenario", "scanrsp-name", "--adv-pad", pad, samples=5, wait=40,
                                       connect_within=20)
            seen = sub.seen()
            check(len(seen["adv_data"]) == 62 and seen["scan_rsp_data"].endswith(b"Skyvaner".hex()),
                  "advertised %s + %s" % (seen["adv_data"], seen["scan_rsp_data"]))
            check(got == want and out == DISCONNECTED, "stdout %r, %d datagrams of %d" % (out, len(got), len(want)))
        except Failed as e:
            failures.append("%s: %s" % (pad, e))
        finally:
            sub.close()
    check(not failures, "; ".join(failures))


def silent_until_disconnect(bed, *opts, why, expect_out=""):
    """The link stays up and silent until the instrument ends it; stderr says
    once, before the disconnection, why no wind will come."""
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--disconnect-after", "4", *opts)
    bed.bridge(bed.listen())
    check(wait_for(lambda: bed.connections(), 20), "no connection")
    time.sleep(2.5)
    check(bed.bridge_proc.poll() is None, "bridge ended early: %r" % bed.stdout())
    check(bed.datagrams(0.1) == [], "datagrams while silent")
    check(bed.ended(20) == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == expect_out + DISCONNECTED, "stdout %r" % bed.stdout())
    lines = bed.diags()
    said = "dev: hci0 no wind will come from %s: %s; waiting for it to disconnect." % (INSTRUMENT, why)
    check(lines.count(said) == 1 and disconnected_line() in lines
          and lines.index(said) < lines.index(disconnected_line()), "stderr %r" % lines)
    return bed.connections()[0]


@scenario
def read_fails(bed):
    c = silent_until_disconnect(bed, "--scenario", "read-fails", why="its wind characteristic's read was refused",
                                expect_out="ERROR: Failed to read characteristic - read not permitted (0x02)\n")
    check(cccd_writes(c) == [], "subscribed after a failed read")


@scenario
def no_wind_service(bed):
    c = silent_until_disconnect(bed, "--scenario", "no-service", why="it has no wind service (0xCC90)")
    check(att_requests(c, "ReadByTypeReq") == [], "looked for characteristics")


@scenario
def characteristic_without_cccd(bed):
    silent_until_disconnect(bed, "--scenario", "no-cccd", why="the subscription to its wind characteristic failed",
                            expect_out=(
        "ERROR: Failed to subscribe characteristic - no client configuration descriptor\n"))


@scenario
def service_discovery_fails(bed):
    # The bridge gives up on the instrument: it ends the link itself.
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--scenario", "services-fail")
    bed.bridge(bed.listen())
    check(bed.ended(30) == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == "ERROR: Failed to discover services - insufficient authentication (0x05)\n" + DISCONNECTED,
          "stdout %r" % bed.stdout())
    time.sleep(0.5)  # the record is rewritten a moment after the disconnection
    d = bed.connections()[0]["disconnect"]
    check(d and d["reason_hex"] == "0x13" and d["initiated_by"] == "central", "disconnect %r" % d)


@scenario
def characteristic_discovery_fails(bed):
    silent_until_disconnect(bed, "--scenario", "characteristics-fail",
                            why="its wind service's characteristics could not be discovered", expect_out=(
        "ERROR: Failed to discover characteristics - insufficient authentication (0x05)\n"))


@scenario
def descriptor_discovery_fails(bed):
    c = silent_until_disconnect(bed, "--scenario", "descriptors-fail",
                                why="its wind characteristic's descriptors could not be discovered", expect_out=(
        "ERROR: Failed to discover descriptors - insufficient authentication (0x05)\n"))
    check(cccd_writes(c) == [], "subscribed without descriptors")


@scenario
def read_never_answered(bed):
    # The instrument keeps the link up and never answers the Read Request for
    # the wind value. After its 30 s transaction timeout the bridge reports,
    # ends the link itself and sends no other ATT PDU.
    read_timeout = "ERROR: Failed to read characteristic - timeout\n"
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--scenario", "read-never-answered")
    bed.bridge(bed.listen())
    end = time.monotonic() + 60 * TIME_FACTOR
    while bed.bridge_proc.poll() is None and time.monotonic() < end:
        # The record first, then stdout: a disconnection already in the
        # record must come after the error line.
        conns = bed.connections()
        out = bed.stdout()
        if conns and conns[0]["disconnect"]:
            check(out.startswith(read_timeout), "link ended before the error was printed: stdout %r" % out)
        time.sleep(0.1)
    check(bed.bridge_proc.poll() is not None, "bridge still running 60 s after it started; stdout %r; stderr %r"
          % (bed.stdout()[-300:], bed.stderr()[-300:]))
    check(bed.bridge_proc.returncode == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == read_timeout + DISCONNECTED, "stdout %r" % bed.stdout())
    check(wait_for(lambda: bed.connections() and bed.connections()[0]["disconnect"], 5),
          "the instrument saw no disconnection")
    conns = bed.connections()
    check(len(conns) == 1, "instrument saw %d connections" % len(conns))
    c = conns[0]
    reads = att_requests(c, "ReadReq")
    check(len(reads) == 1 and reads[0]["handle"] == bed.seen()["wind_value_handle"]
          and len(c.get("unanswered", [])) == 1, "reads %r, unanswered %r" % (reads, c.get("unanswered")))
    later = [a for a in c["att"][c["att"].index(reads[0]) + 1:] if a["dir"] == "rx"]
    check(later == [], "ATT PDUs after the unanswered read: %r" % later)
    d = c["disconnect"]
    check(d["reason"] == 0x13 and d["initiated_by"] == "central", "disconnect %r" % d)
    waited = d["t"] - reads[0]["t"]
    check(29.5 <= waited <= 30 + 15 * TIME_FACTOR, "link ended %.1f s after the read" % waited)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--feed", required=True)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    # Some scenarios run the bridge as the service's user, which cannot reach
    # a checkout under /root or a home folder (mode 0700): a copy in the
    # guest's own /run, for every scenario alike.
    copies = "/run/skyvaner-scenarios"
    os.makedirs(copies, mode=0o755, exist_ok=True)
    args.bridge = shutil.copy(args.bridge, os.path.join(copies, "skyvaner-bridge"))
    os.chmod(args.bridge, 0o755)
    passed = failed = 0
    for fn in SCENARIOS:
        if args.names and fn.__name__ not in args.names:
            continue
        bed = Bed(fn.__name__, args)
        start = time.monotonic()
        try:
            fn(bed)
            passed += 1
            print("ok      %-40s %5.1fs" % (fn.__name__, time.monotonic() - start), flush=True)
        except Exception as e:
            failed += 1
            print("FAILED  %-40s %5.1fs  %s" % (fn.__name__, time.monotonic() - start, e), flush=True)
            if not isinstance(e, Failed):
                traceback.print_exc()
        finally:
            bed.close()
    print("scenarios: %d passed, %d failed" % (passed, failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
