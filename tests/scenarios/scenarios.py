#!/usr/bin/env python3
"""The real bridge against the real Linux kernel, inside the test bed VM.

Each scenario starts BlueZ's emulated controllers, our simulated instrument on
one of them, a UDP listener, and the unmodified bridge binary; then checks what
the bridge printed, how it ended, and what the instrument saw on the air.

    scenarios.py --bridge BIN --feed FEED_BIN [NAME ...]

Runs as root in the guest (tests/scenarios/run.sh starts it there).
"""
import argparse
import glob
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.join(os.path.dirname(HERE), "testbed")
PY = "/usr/bin/python3"
RESULTS = os.environ.get("RESULTS", "/tmp")
NO_DEVICE = "ERROR: Unable to get bluetooth device."
DISCONNECTED = "INFO: Disconnected from BLE peripheral.\n"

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
    end = time.monotonic() + timeout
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

    def stop_btvirt(self, p):
        p.terminate()
        p.wait(10)
        wait_for(lambda: not self.controllers(), 10)

    def instrument(self, *opts, hci=1):
        self.record = os.path.join(self.dir, "instrument.json")
        out = self.log("instrument.log")
        p = subprocess.Popen([PY, os.path.join(TESTBED, "instrument.py"), "--hci", str(hci), "--record",
                              self.record, *opts], stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)

        def ready():
            out.seek(0)
            return b"ready\n" in out.read() or p.poll() is not None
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
        out = self.log("hold.log")
        p = subprocess.Popen([PY, os.path.join(TESTBED, "hold_adapter.py"), "--hci", str(hci), "--seconds", "120"],
                             stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)

        def held():
            out.seek(0)
            return b"held" in out.read()
        check(wait_for(held, 20), "could not hold the adapter")

    def listen(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.listener.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % self.listener.getsockname()[1]

    def datagrams(self, wait=0.3):
        got = []
        while select.select([self.listener], [], [], wait)[0]:
            got.append(self.listener.recv(2048))
        return got

    def bridge(self, *args):
        self.out = self.log("bridge.stdout")
        self.err = self.log("bridge.stderr")
        self.bridge_proc = subprocess.Popen([self.args.bridge, *args], stdout=self.out, stderr=self.err)
        return self.bridge_proc

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def ended(self, timeout):
        try:
            return self.bridge_proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failed("bridge still running after %ss; stdout %r; stderr %r" %
                         (timeout, self.stdout()[-300:], self.stderr()[-600:]))

    def close(self):
        for p in [self.bridge_proc] + self.procs[::-1]:
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.listener:
            self.listener.close()
        # The next scenario starts from no controllers at all.
        wait_for(lambda: not self.controllers(), 10)


def expected_sentences(args, values):
    """The sentences the bridge must send for these sample values (hex)."""
    r = subprocess.run([args.feed, "127.0.0.1:9", "debug"], input="\n".join(values).encode() + b"\n",
                       capture_output=True, timeout=30)
    lines = r.stdout.split(b"\r\n")
    return [l + b"\r\n" for l in lines if l.startswith(b"$")]


# ----------------------------------------------------------------- discovery

def connects_and_ends(bed, *instrument_opts):
    bed.btvirt("-L", "-l2", count=2)
    bed.instrument("--disconnect-after", "2", *instrument_opts)
    bed.bridge(bed.listen())
    check(bed.ended(30) == 0, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout().endswith(DISCONNECTED), "stdout %r" % bed.stdout())
    conns = bed.connections()
    check(len(conns) == 1, "instrument saw %d connections" % len(conns))
    return conns[0]


@scenario
def name_in_advertising_data(bed):
    c = connects_and_ends(bed, "--scenario", "adv-name")
    # The link parameters the bridge asks for.
    check((c["interval"], c["latency"], c["supervision_timeout"]) == (6, 0, 10), "link parameters %r" % c)
    check(c["peer_address"] == "00:AA:01:00:00:00", "peer %s" % c["peer_address"])
    err = bed.stderr()
    for line in ["dev: hci0 up", "dev: hci0 down", "dev: hci0 opened"]:
        check(line in err, "stderr lacks %r: %r" % (line, err))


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
    for i, opts in enumerate([["--name", "Skyvaner-2"], ["--name", "Skyvane"], ["--name", "Skyvaner "],
                              ["--name", "WindMaster"], ["--no-name"]]):
        sub = Bed("%s-%d" % (bed.name, i), bed.args)
        try:
            sub.btvirt("-L", "-l2", count=2)
            sub.instrument("--scenario", "adv-name", *opts)
            sub.bridge(sub.listen())
            time.sleep(3)
            check(sub.bridge_proc.poll() is None, "bridge ended: %r" % sub.stdout())
            check(sub.connections() == [], "connected to %r" % opts)
            check(sub.stdout() == "", "stdout %r" % sub.stdout())
        finally:
            sub.close()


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


@scenario
def adapter_held_by_another_program(bed):
    bed.btvirt("-L", "-l1", count=1)
    bed.hold(0)
    start = time.monotonic()
    bed.bridge("127.0.0.1:10110")
    check(bed.ended(30) == 1, "exit status %s" % bed.bridge_proc.returncode)
    check(bed.stdout() == NO_DEVICE, "stdout %r" % bed.stdout())
    check(time.monotonic() - start >= 3.5, "gave up after %.1fs, before five attempts" % (time.monotonic() - start))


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--feed", required=True)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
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
