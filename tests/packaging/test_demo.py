#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The demo as a user runs it, against a given bridge binary (the packaged one):

1. the forwarder alone: sentence lines become datagrams, other lines pass on;
2. `DEMO_SECONDS=15 scripts/demo.sh` (CI mode): plausible MWV sentences scroll
   on stdout and nothing else, the run stops by itself, and every system call
   and socket family the bridge used (run as the service runs it: an
   unprivileged user with CAP_NET_ADMIN only) is one the unit's
   SystemCallFilter= and RestrictAddressFamilies= allow;
3. `scripts/demo.sh 127.0.0.1:PORT`: datagrams arrive, then Ctrl-C (SIGINT to
   the process group, as a terminal sends it) ends it with no process left.

    tests/packaging/test_demo.py BRIDGE WORKDIR

WORKDIR (not under /tmp, which the VM has a fresh one of) keeps the runs.
"""
import functools
import os
import re
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(REPO, "packaging", "skyvaner-bridge@.service.in")
SENTENCE = re.compile(rb"^\$(WIMWV,(\d{1,3}\.\d),R,(\d+\.\d),N,A)\*([0-9A-F]{2})\r\n$")


def fail(what):
    print("test_demo: FAIL: " + what, file=sys.stderr)
    sys.exit(1)


def ok(what):
    print("ok - " + what, flush=True)


def check_sentences(lines, at_least):
    """Each line a well-formed MWV with the right checksum and demo-like wind."""
    winds = []
    for line in lines:
        m = SENTENCE.match(line)
        if not m:
            fail("not an MWV sentence: %r" % line)
        body, angle, speed, crc = m.groups()
        if functools.reduce(lambda a, c: a ^ c, body, 0) != int(crc, 16):
            fail("bad checksum: %r" % line)
        winds.append((float(angle), float(speed)))
    if len(winds) < at_least:
        fail("%d sentences, at least %d expected" % (len(winds), at_least))
    # The instrument's demo wind: about 225 degrees veering slowly, 4-13 kn.
    if not all(150 <= a <= 300 and 2 <= s <= 15 for a, s in winds):
        fail("implausible demo wind: %r" % winds[:10])
    if len(set(winds)) < 3:
        fail("the wind does not change: %r" % winds[:10])
    return winds


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    return s


def received(s):
    got = []
    while True:
        try:
            got.append(s.recv(2048))
        except socket.timeout:
            return got


def test_forwarder():
    s = listener()
    dest = "127.0.0.1:%d" % s.getsockname()[1]
    feed = (b"$WIMWV,225.0,R,6.5,N,A*2E\r\n" b"INFO: Disconnected from BLE peripheral.\n"
            b"$WIMWV,226.1,R,7.0,N,A*2E\n")
    r = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "demo-forward.py"), dest], input=feed,
                       capture_output=True, timeout=30)
    got = received(s)
    if r.returncode != 0 or got != [b"$WIMWV,225.0,R,6.5,N,A*2E\r\n", b"$WIMWV,226.1,R,7.0,N,A*2E\r\n"]:
        fail("forwarder: exit %d, datagrams %r, stderr %r" % (r.returncode, got, r.stderr))
    if r.stdout != b"INFO: Disconnected from BLE peripheral.\n":
        fail("forwarder passed on %r" % r.stdout)
    r = subprocess.run([sys.executable, os.path.join(REPO, "scripts", "demo-forward.py"), "127.0.0.1"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if r.returncode != 1 or b"missing port" not in r.stderr:
        fail("forwarder with no port: exit %d, %r" % (r.returncode, r.stderr))
    ok("forwarder: one datagram per sentence, other lines passed on")


def unit_values(key):
    values = []
    with open(UNIT) as f:
        for line in f:
            if line.startswith(key + "="):
                values.append(line.split("=", 1)[1].split())
    return values


def syscall_groups():
    groups, name = {}, None
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("@"):
            name = line.strip()
            groups[name] = []
        elif name and line.strip() and not line.strip().startswith("#"):
            groups[name].append(line.strip())
    return groups


def expand(names, groups):
    out = set()
    for n in names:
        if n.startswith("@"):
            out |= expand(groups[n], groups)
        else:
            out.add(n)
    return out


def check_trace(path):
    """What the bridge called, against what the unit lets it call."""
    groups = syscall_groups()
    # As systemd reads the lines of an allow list: in order, a plain one
    # adds to it, a "~" one takes out of it.
    allowed = set()
    for v in unit_values("SystemCallFilter"):
        if v[0].startswith("~"):
            allowed -= expand([v[0][1:]] + v[1:], groups)
        else:
            allowed |= expand(v, groups)
    families = {f for v in unit_values("RestrictAddressFamilies") for f in v}
    called, used_families = set(), set()
    execs = 0
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
            if not m:
                continue
            called.add(m.group(1))
            execs += m.group(1) == "execve" and "resumed" not in line
            s = re.match(r"^\d+\s+socket\((AF_[A-Z0-9]+)", line)
            if s:
                used_families.add(s.group(1))
    if execs != 1 or "socket" not in called:
        fail("trace %s: %d execve, calls %s" % (path, execs, sorted(called)))
    refused = sorted(c for c in called if c not in allowed)
    if refused:
        fail("the unit's SystemCallFilter= would refuse %s" % refused)
    if not used_families <= families or "AF_BLUETOOTH" not in used_families:
        fail("socket families used %s, RestrictAddressFamilies= %s" % (sorted(used_families), sorted(families)))
    ok("%d system calls and families %s, all allowed by the unit" % (len(called), sorted(used_families)))


def session_processes(sid):
    out = subprocess.run(["ps", "-o", "pid=", "-s", str(sid)], capture_output=True, text=True).stdout
    return out.split()


def test_ci_mode(bridge, results):
    env = dict(os.environ, DEMO_SECONDS="15", DEMO_TRACE="1", DEMO_BRIDGE=bridge, TESTBED_RESULTS=results,
               TESTBED_TIMEOUT="300")
    start = time.monotonic()
    r = subprocess.run([os.path.join(REPO, "scripts", "demo.sh")], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=360)
    took = time.monotonic() - start
    if r.returncode != 0:
        fail("demo.sh (DEMO_SECONDS=15) exit %d; stderr %s" % (r.returncode, r.stderr.decode(errors="replace")[-2000:]))
    lines = r.stdout.splitlines(keepends=True)
    # 15 s at 4 Hz is 60; connecting under emulation, traced, on a busy
    # machine can take most of it.
    winds = check_sentences(lines, 5)
    ok("DEMO_SECONDS=15: %d sentences, e.g. %s, in %.0f s" % (len(winds), lines[0].decode().strip(), took))
    check_trace(os.path.join(results, "bridge.strace"))
    # The unit is Type=notify: readiness, then the status lines, as the service manager gets them.
    # Before them the two descriptors the service manager keeps between runs.
    with open(os.path.join(results, "notify.log"), errors="replace") as f:
        notes = f.read().splitlines()
    stored = [n for n in notes if n.startswith("FDSTORE")]
    notes = [n for n in notes if not n.startswith("FDSTORE")]
    if stored != ["FDSTORE=1|FDNAME=record", "FDSTORE=1|FDNAME=adapter"]:
        fail("descriptors stored: %r" % stored)
    if not notes or notes[0] != "READY=1|STATUS=scanning for Skyvaner" or \
            sum("READY=1" in n for n in notes) != 1 or \
            not any(n.startswith("STATUS=connected to ") for n in notes) or \
            not any(n.startswith("STATUS=streaming: ") for n in notes):
        fail("notifications %r" % notes)
    ok("notifications under the sandbox: %s" % " / ".join(notes[:4]))


def test_destination_and_ctrl_c(bridge, results):
    s = listener()
    dest = "127.0.0.1:%d" % s.getsockname()[1]
    env = dict(os.environ, DEMO_BRIDGE=bridge, TESTBED_RESULTS=results, TESTBED_TIMEOUT="300")
    log = open(os.path.join(os.path.dirname(results), "demo-dest.log"), "w+b")
    # Ctrl-C at a terminal reaches a demo that has SIGINT's default action,
    # whatever this test's own parent ignores (a job started with & in a
    # script ignores it, and so would everything the demo starts).
    p = subprocess.Popen([os.path.join(REPO, "scripts", "demo.sh"), dest], env=env, stdin=subprocess.DEVNULL,
                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    got = []
    end = time.monotonic() + 240
    while len(got) < 12 and time.monotonic() < end and p.poll() is None:
        got += received(s)
    if len(got) < 12:
        os.killpg(p.pid, signal.SIGKILL)
        log.seek(0)
        fail("%d datagrams at %s; demo said %s" % (len(got), dest, log.read().decode(errors="replace")[-2000:]))
    check_sentences(got, 12)
    os.killpg(p.pid, signal.SIGINT)
    try:
        rc = p.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        fail("demo.sh still running 20 s after Ctrl-C")
    left = []
    for _ in range(50):
        left = session_processes(p.pid)
        if not left:
            break
        time.sleep(0.2)
    if left:
        ps = subprocess.run(["ps", "-o", "pid,args", "-s", str(p.pid)], capture_output=True, text=True).stdout
        os.killpg(p.pid, signal.SIGKILL)
        fail("processes left after Ctrl-C:\n" + ps)
    ok("destination %s: %d datagrams; Ctrl-C ended it (exit %d), nothing left running" % (dest, len(got), rc))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    bridge = os.path.realpath(argv[1])
    work = os.path.realpath(argv[2])
    os.makedirs(work, exist_ok=True)
    test_forwarder()
    test_ci_mode(bridge, os.path.realpath(os.path.join(work, "ci")))
    test_destination_and_ctrl_c(bridge, os.path.realpath(os.path.join(work, "dest")))
    print("test_demo: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
