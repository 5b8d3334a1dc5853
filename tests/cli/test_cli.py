#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program's command line, output channel and exit statuses, run for real.

BRIDGE is the shipped binary; FEED is the same main built to take hex samples on
standard input in place of the BLE stack, so sentences can be checked on a
loopback listener without an adapter.
"""
import fcntl
import glob
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import types
import unittest

BRIDGE = os.environ.get("BRIDGE", "build/skyvaner-bridge")
FEED = os.environ.get("FEED", "build/tests/skyvaner-bridge-feed")
PROBE = os.environ.get("PROBE", "build/tests/sandbox_probe")
# A cross build's programs run under this, e.g. "qemu-arm-static -L /usr/arm-linux-gnueabihf".
EMULATOR = os.environ.get("EMULATOR", "").split()
# The tests' own runner may be a service: a bridge that saw its notification
# socket would hold every failed run (UnderAServiceManager).
os.environ.pop("NOTIFY_SOCKET", None)
USAGE = b"Please provide a host:port string - eg 0.0.0.0:3000 \n"
NO_DEVICE = b"ERROR: Unable to get bluetooth device."


def run(binary, *args, stdin=b""):
    return subprocess.run([*EMULATOR, binary, *args], input=stdin, capture_output=True, timeout=60)


class Listener:
    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.dest = f"127.0.0.1:{self.port}"

    def datagrams(self, wait=0.3, first=None):
        """What arrives until `wait` s pass without a datagram; the first one
        may take `first` s (a program still running, on a slow machine)."""
        got = []
        while select.select([self.sock], [], [], first if first and not got else wait)[0]:
            got.append(self.sock.recv(2048))
        return got

    def close(self):
        self.sock.close()


class CommandLine(unittest.TestCase):
    def test_no_destination_prints_usage(self):
        r = run(BRIDGE)
        self.assertEqual((r.stdout, r.stderr, r.returncode), (USAGE, b"", 2))

    def test_help_and_version_alone(self):
        for flag in ["-h", "--help"]:
            with self.subTest(flag=flag):
                r = run(BRIDGE, flag)
                self.assertEqual((r.stderr, r.returncode), (b"", 0))
                text = r.stdout.decode()
                for part in ["skyvaner-bridge HOST:PORT [debug]", "SKYVANER_ADAPTER", "SKYVANER_INSTRUMENT",
                             "SKYVANER_ANGLE_OFFSET", "man 8 skyvaner-bridge"]:
                    self.assertIn(part, text)
        r = run(BRIDGE, "--version")
        self.assertEqual((r.stdout, r.stderr, r.returncode), (b"skyvaner-bridge 0.1.0\n", b"", 0))
        # Anywhere else they are what they always were: a destination, or a third argument.
        r = run(BRIDGE, "--help", "debug")
        self.assertEqual((r.stdout, r.returncode), (b"address --help: missing port in address\n", 1))
        r = run(BRIDGE, "127.0.0.1:10110", "--version")
        self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))

    def test_chosen_adapter_that_is_no_adapter(self):
        for value in ["usb0", "hci", "-1", "00:1A:7D:DA:71", "00:1A:7D:DA:71:1G", "00-1A-7D-DA-71-13"]:
            with self.subTest(value=value):
                env = dict(os.environ, SKYVANER_ADAPTER=value)
                r = subprocess.run([*EMULATOR, BRIDGE, "127.0.0.1:10110"], capture_output=True, timeout=30, env=env)
                self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
                self.assertRegex(r.stderr.decode(),
                                 r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dev: SKYVANER_ADAPTER=%s is not an adapter "
                                 r"\(its address like 00:1A:7D:DA:71:13, hciN or N\)\.\n$"
                                 % re.escape(value))

    def test_chosen_instrument_that_is_no_address(self):
        # Refused before any adapter is looked at: that line is all of stderr.
        for value in ["C4:7F:51:0A:3E", "C4:7F:51:0A:3E:12:00", "C4-7F-51-0A-3E-12", "C4:7F:51:0A:3E:1G",
                      "hci0", " C4:7F:51:0A:3E:12"]:
            with self.subTest(value=value):
                env = dict(os.environ, SKYVANER_INSTRUMENT=value)
                r = subprocess.run([*EMULATOR, BRIDGE, "127.0.0.1:10110"], capture_output=True, timeout=30, env=env)
                self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
                self.assertRegex(r.stderr.decode(),
                                 r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dev: SKYVANER_INSTRUMENT=%s is not an address "
                                 r"\(like C4:7F:51:0A:3E:12\)\.\n$" % re.escape(value))
        # A good one (either case), or none at all, goes on to the adapter, which this machine lacks.
        for value in ["c4:7f:51:0a:3e:12", "C4:7F:51:0A:3E:12", ""]:
            with self.subTest(value=value):
                env = dict(os.environ, SKYVANER_INSTRUMENT=value)
                r = subprocess.run([*EMULATOR, BRIDGE, "127.0.0.1:10110"], capture_output=True, timeout=30, env=env)
                self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
                self.assertNotIn(b"SKYVANER_INSTRUMENT", r.stderr)

    def test_angle_offset_that_is_no_offset(self):
        # Refused at start, by the program and its test build alike, before any
        # adapter is looked at: that line is all of stderr.
        for binary in [BRIDGE, FEED]:
            for value in ["abc", "1.25", "181", "-180.1", "180.1", "3,5", "+", "-", ".5", "3.", " 3", "3 ", "1e1"]:
                with self.subTest(binary=binary, value=value):
                    env = dict(os.environ, SKYVANER_ANGLE_OFFSET=value)
                    r = subprocess.run([*EMULATOR, binary, "127.0.0.1:10110"], input=b"0000000000\n",
                                       capture_output=True, timeout=30, env=env)
                    self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
                    self.assertRegex(r.stderr.decode(),
                                     r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dev: SKYVANER_ANGLE_OFFSET=%s is not an angle "
                                     r"offset \(degrees from -180\.0 to 180\.0, at most one decimal, like -3\.5\)\.\n$"
                                     % re.escape(value))
        # A good one, or none, goes on to the adapter, which this machine lacks.
        for value in ["-3.5", "+2.0", "3", "180", "-180.0", "0", ""]:
            with self.subTest(value=value):
                env = dict(os.environ, SKYVANER_ANGLE_OFFSET=value)
                r = subprocess.run([*EMULATOR, BRIDGE, "127.0.0.1:10110"], capture_output=True, timeout=30, env=env)
                self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
                self.assertNotIn(b"SKYVANER_ANGLE_OFFSET", r.stderr)

    def test_destinations_that_do_not_resolve(self):
        # Debug mode sends nothing, but the destination must still resolve.
        for dest in ["127.0.0.1", "debug", "127.0.0.1:", "127.0.0.1:nosuchservice", "nosuchhost.invalid:3000"]:
            for extra in [[], ["debug"]]:
                with self.subTest(dest=dest, extra=extra):
                    r = run(BRIDGE, dest, *extra)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, b"")
                    line = r.stdout.decode()
                    self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
                    self.assertIn(dest, line)  # names the input
                    if dest.startswith("nosuchhost"):
                        self.assertTrue(line.startswith("lookup udp4 " + dest + ": "), line)

    def test_without_bluetooth_the_device_cannot_be_had(self):
        # Without an adapter the program says so, no line end. A machine with
        # one (a laptop; the VM test bed has its own scenarios for that) would
        # have it taken.
        adapters = glob.glob("/sys/class/bluetooth/hci*")
        if adapters:
            self.skipTest("this machine has Bluetooth adapters (%s): the bridge would take one" %
                          " ".join(os.path.basename(a) for a in adapters))
        for args in [["127.0.0.1:10110"], ["127.0.0.1:10110", "debug"], ["255.255.255.255:10110"]]:
            with self.subTest(args=args):
                r = run(BRIDGE, *args)
                self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))


class Output(unittest.TestCase):
    SAMPLES = b"00D2042C01\n0000000000\nFFD2042C01556677\n"
    SENTENCES = [b"$WIMWV,123.4,R,3.0,N,A*24\r\n", b"$WIMWV,0.0,R,0.0,N,A*23\r\n", b"$WIMWV,123.4,R,3.0,N,A*24\r\n"]

    def setUp(self):
        self.listener = Listener()

    def tearDown(self):
        self.listener.close()

    def test_datagrams_on_the_destination(self):
        r = run(FEED, self.listener.dest, stdin=self.SAMPLES)
        self.assertEqual((r.stdout, r.returncode), (b"", 0))
        self.assertEqual(self.listener.datagrams(), self.SENTENCES)

    def test_debug_switch(self):
        cases = [(["debug"], True), (["DEBUG"], False), (["debug", "x"], False), (["debugx"], False)]
        for extra, debug in cases:
            with self.subTest(extra=extra):
                r = run(FEED, self.listener.dest, *extra, stdin=self.SAMPLES)
                got = self.listener.datagrams()
                if debug:
                    self.assertEqual(r.stdout, b"".join(self.SENTENCES))
                    self.assertEqual(got, [])  # the socket is open but nothing is sent
                else:
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(got, self.SENTENCES)

    def test_name_destination(self):
        r = run(FEED, f"localhost:{self.listener.port}", stdin=b"0000000000\n")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.listener.datagrams(), [b"$WIMWV,0.0,R,0.0,N,A*23\r\n"])

    def test_send_failure_prints_only_the_error_and_goes_on(self):
        port = self.listener.port
        proc = subprocess.Popen([*EMULATOR, FEED, self.listener.dest], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            proc.stdin.write(b"0000000000\n")
            proc.stdin.flush()
            self.assertEqual(self.listener.datagrams(first=10), [b"$WIMWV,0.0,R,0.0,N,A*23\r\n"])
            self.listener.close()
            # The next send draws the port-unreachable report; the one after fails.
            # (Time for each send even on an emulated CPU.)
            proc.stdin.write(b"0001000100\n")
            proc.stdin.flush()
            time.sleep(1)
            proc.stdin.write(b"0002000200\n")
            proc.stdin.flush()
            time.sleep(1)
            self.listener = Listener(port)
            proc.stdin.write(b"0003000300\n")
            proc.stdin.close()
            out = proc.stdout.read()
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            proc.kill()
            proc.stdout.close()
        self.assertEqual(out, b"Connection refused")
        self.assertEqual(self.listener.datagrams(), [b"$WIMWV,0.3,R,0.0,N,A*20\r\n"])


def sample_hex(angle, speed):
    return "00" + struct.pack("<HH", angle, speed).hex()


def todays_sentence(angle, speed):
    """The sentence as the bridge has always made it: the angle's tenths with a
    point before the last digit, the speed "%.1f" of the single-precision
    quotient (exactly rounded here in double, then to single)."""
    quotient = struct.unpack("f", struct.pack("f", speed / 100))[0]
    body = "WIMWV,%d.%d,R,%.1f,N,A" % (angle // 10, angle % 10, quotient)
    checksum = 0
    for c in body.encode():
        checksum ^= c
    return ("$%s*%02X\r\n" % (body, checksum)).encode()


class AngleOffset(unittest.TestCase):
    def feed(self, offset, samples, *extra, dest="127.0.0.1:9"):
        env = {k: v for k, v in os.environ.items() if k != "SKYVANER_ANGLE_OFFSET"}
        if offset is not None:
            env["SKYVANER_ANGLE_OFFSET"] = offset
        return subprocess.run([*EMULATOR, FEED, dest, *extra], input=("\n".join(samples) + "\n").encode(),
                              capture_output=True, timeout=120, env=env)

    def test_unset_empty_and_zero_leave_every_angle_as_it_was(self):
        samples = [sample_hex(a, a * 7 & 0xFFFF) for a in range(65536)]
        want = b"".join(todays_sentence(a, a * 7 & 0xFFFF) for a in range(65536))
        for offset in [None, "", "0", "-0.0"]:
            with self.subTest(offset=offset):
                r = self.feed(offset, samples, "debug")
                self.assertEqual((r.stderr, r.returncode), (b"", 0))
                self.assertTrue(r.stdout == want, "output differs from the unchanged sentences")

    def test_corrected_angles(self):
        # (angle in tenths as sent, offset, angle the sentence must carry)
        rows = [(35, "-3.5", "0.0"), (0, "-3.5", "356.5"), (3599, "0.2", "0.1"), (3598, "+0.1", "359.9"),
                (1234, "0.1", "123.5"), (0, "180", "180.0"), (0, "-180.0", "180.0"), (1801, "-180", "0.1"),
                (1799, "180.0", "359.9"), (3600, "-3.5", "360.0"), (65535, "180", "6553.5"), (100, "3", "13.0")]
        for angle, offset, text in rows:
            with self.subTest(angle=angle, offset=offset):
                r = self.feed(offset, [sample_hex(angle, 1235)], "debug")
                self.assertEqual(r.returncode, 0)
                tenths = int(text.replace(".", ""))
                self.assertEqual(r.stdout, todays_sentence(tenths, 1235))
                self.assertIn(b"," + text.encode() + b",R,12.4,", r.stdout)

    def test_datagrams_carry_the_corrected_angle(self):
        listener = Listener()
        try:
            r = self.feed("-3.5", [sample_hex(35, 300), sample_hex(0, 0), sample_hex(3600, 1)], dest=listener.dest)
            self.assertEqual((r.stdout, r.returncode), (b"", 0))
            self.assertEqual(listener.datagrams(), [todays_sentence(0, 300), todays_sentence(3565, 0),
                                                    todays_sentence(3600, 1)])
        finally:
            listener.close()


class BrokenPipe(unittest.TestCase):
    def test_debug_output_into_a_closed_pipe_ends_the_process(self):
        listener = Listener()
        proc = subprocess.Popen([*EMULATOR, FEED, listener.dest, "debug"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc.stdout.close()
        try:
            proc.stdin.write(b"0000000000\n")
            proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.assertEqual(proc.wait(timeout=30), -13)  # SIGPIPE
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        listener.close()


# What a refused call leaves on standard error: one line naming it, the
# bridge's stamp in front.
REFUSED = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d sandbox: refused system call (\d+)"
                     rb"( \((\w+)\)| of another ABI \(audit arch 0x[0-9a-f]{8}\))?: "
                     rb"the bridge ends; please report this line\.\n$")


def kernel_refusals(pid):
    """The kernel's log lines for seccomp refusals of pid (audit type 1326),
    or None when this machine's kernel log cannot be read."""
    try:
        fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    lines = []
    try:
        while True:
            try:
                record = os.read(fd, 8192).decode(errors="replace")
            except BlockingIOError:
                break
            except OSError:  # EPIPE: the ring wrapped under us; go on from there
                continue
            if "type=1326" in record and re.search(r"\bpid=%d\b" % pid, record):
                lines.append(record)
    finally:
        os.close(fd)
    return lines


def refusal(test, call, r, names=None):
    """Checks that the probe's call was refused and named: by its own line and
    status 1, or, made with every signal blocked (as glibc's fork does),
    ended by SIGSYS with the kernel's line for it."""
    if r.returncode == -signal.SIGSYS:
        lines = kernel_refusals(r.pid)
        if lines is None:
            test.skipTest("%s ended by SIGSYS, and this machine's kernel log cannot be read to see it named" % call)
        test.assertTrue(any("syscall=" in l for l in lines), (call, "no kernel line", lines))
        return None
    test.assertEqual(r.returncode, 1, (call, r.stdout, r.stderr))
    m = REFUSED.match(r.stderr)
    test.assertIsNotNone(m, (call, r.stderr))
    if names:
        test.assertIn((m.group(3) or b"").decode(), names, (call, r.stderr))
    return m


class Ran:
    """A finished run: status, output and the process id it had."""
    def __init__(self, argv, env=None, timeout=60):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.stdout, self.stderr = p.communicate(timeout=timeout)
        self.returncode, self.pid = p.returncode, p.pid


# Calls the bridge never makes, and the names they are refused by (the same
# call has other numbers and names on other architectures).
FORBIDDEN = {
    "open": ["openat"], "socket": ["socket"], "fork": ["clone"], "ioctl": ["ioctl"], "recv": ["recvfrom", "recv"],
    "exec-mapping": ["mmap", "mmap2"], "foreign-abi": None, "x32": None,
}


def ia32_entry(probe):
    """None when the kernel has the 32-bit system call entry (or there is
    none to have on this architecture), else why it is missing."""
    r = subprocess.run([probe, "ia32-entry"], capture_output=True, timeout=60)
    if r.returncode in (0, 4):
        return None
    if r.returncode == -signal.SIGSEGV:
        return ("this kernel has no 32-bit system call entry (IA32 emulation off, or ia32_emulation=0): "
                "int 0x80 faults before any filter could see it")
    raise AssertionError("ia32-entry: status %s, %r" % (r.returncode, r.stdout))


@unittest.skipIf(EMULATOR, "qemu's user mode installs no filter (seccomp: ENOSYS, PR_SET_SECCOMP: EINVAL): "
                 "the ARM builds are checked in the ARM VM (scenario filter_refuses_forbidden_calls)")
class SystemCallFilter(unittest.TestCase):
    """The probe enters the bridge's sandbox, then makes one call: the kinds
    the bridge makes go through on every thread, anything else is refused,
    named on standard error, and ends the process with status 1."""

    def probe(self, call, env=None):
        return Ran([PROBE, call], env=dict(os.environ, **(env or {})))

    def setUp(self):
        r = self.probe("threads")
        if r.returncode == 3:
            self.skipTest("no system call filter in sanitizer builds")
        self.threads = r

    def test_what_the_bridge_does_goes_through(self):
        self.assertEqual((self.threads.returncode, self.threads.stdout), (0, b"threads: ok\n"))
        # malloc giving memory back, and the C library's own work, on the main
        # thread, a thread and a thread's thread, in the environments a
        # service may give (a time zone, a language, none).
        environments = [{}, {"TZ": "Europe/Berlin", "LANG": "de_DE.UTF-8", "LANGUAGE": "de:fr", "LC_ALL": "de_DE.UTF-8"},
                        {"TZ": ":/etc/localtime"}, {"TZ": ""}]
        for call in ["trim", "libc"]:
            for env in environments:
                with self.subTest(call=call, env=env):
                    r = self.probe(call, env)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, call.encode() + b": ok\n", b""))

    def test_anything_else_is_refused_and_named(self):
        no_ia32 = ia32_entry(PROBE)
        for call, names in FORBIDDEN.items():
            with self.subTest(call=call):
                if call == "foreign-abi" and no_ia32:
                    self.skipTest(no_ia32)
                r = self.probe(call)
                if r.returncode == 4:  # the call does not exist on this architecture
                    continue
                m = refusal(self, call, r, names)
                if call == "foreign-abi" and m:
                    self.assertIn(b"of another ABI", m.group(0))


class FakeStore:
    """systemd's side of the file descriptor store, as far as the bridge uses
    it: a notification socket that takes FDSTORE=1 and FDSTOREREMOVE=1 with
    FDNAME=, and runs started with what is stored (LISTEN_FDS, LISTEN_FDNAMES,
    LISTEN_PID; descriptors from 3 on)."""
    count = 0

    def __init__(self):
        FakeStore.count += 1
        self.name = "@skyvaner-cli-%d-%d" % (os.getpid(), FakeStore.count)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.stored = []  # (name, descriptor), in the order stored
        self.starts = []  # when each run was started, monotonic

    def collect(self):
        while select.select([self.sock], [], [], 0)[0]:
            text, fds, _, _ = socket.recv_fds(self.sock, 4096, 4)
            fields = dict(line.split("=", 1) for line in text.decode().split("\n") if "=" in line)
            name = fields.get("FDNAME", "stored")
            if fields.get("FDSTOREREMOVE") == "1":
                for n, fd in [s for s in self.stored if s[0] == name]:
                    os.close(fd)
                self.stored = [s for s in self.stored if s[0] != name]
            keep = fields.get("FDSTORE") == "1"
            for fd in fds:
                if keep:
                    self.stored.append((name, fd))
                else:
                    os.close(fd)

    def names(self):
        self.collect()
        return [n for n, _ in self.stored]

    def record(self):
        """The kept record: (phase, runs in a row without wind before the
        last run, whether the last run brought wind)."""
        self.collect()
        fd = [fd for n, fd in self.stored if n == "record"][0]
        _, phase, _, _, dry, wind = struct.unpack("=IIqqII", os.pread(fd, 32, 0))
        return phase, dry, wind

    def start(self, argv, stdin=subprocess.DEVNULL):
        self.collect()
        self.starts.append(time.monotonic())
        env = dict(os.environ, NOTIFY_SOCKET=self.name, SKYVANER_ADAPTER="usb0")
        fds = [fd for _, fd in self.stored]

        def place():  # in the child: the stored descriptors at 3, 4, ...
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 100) for fd in fds]
            for i, fd in enumerate(high):
                os.dup2(fd, 3 + i)
        if fds:
            env.update(LISTEN_FDS=str(len(fds)), LISTEN_FDNAMES=":".join(self.names()))
            argv = ["/bin/sh", "-c", 'export LISTEN_PID=$$; exec "$0" "$@"', *EMULATOR, *argv]
        else:
            argv = [*EMULATOR, *argv]
        return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                preexec_fn=place, pass_fds=range(3, 3 + len(fds)))

    def run(self, argv, stdin=b""):
        start = time.monotonic()
        p = self.start(argv, stdin=subprocess.PIPE)
        out, err = p.communicate(stdin, timeout=60)
        return p.returncode, out, err, time.monotonic() - start

    def close(self):
        for _, fd in self.stored:
            os.close(fd)
        self.sock.close()


WAITING = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d run: waiting (\d+\.\d) s: (\d+) runs? (in a row )?brought no wind\.\n",
                     re.M)


class UnderAServiceManager(unittest.TestCase):
    """Under a service manager the runs keep a record in its store: a run
    after one that brought no wind waits before it begins (0.5 s after that
    one began, doubling to 5 s), however the last one ended; after wind it
    begins at once. Run by hand nothing is stored and nothing waits."""

    def setUp(self):
        self.store = FakeStore()
        self.addCleanup(self.store.close)

    def waited(self, err):
        """The runs in a row without wind a run waited for, or None."""
        m = WAITING.search(err)
        return int(m.group(2)) if m else None

    def followed(self, err, dry, pause):
        """The last run followed `dry` runs in a row without wind (so the
        record says) and waited for them, unless the `pause` (seconds) from
        the start of the run before had passed when it was started: a
        loaded machine may take that long to run a failing bridge."""
        self.assertEqual(self.store.record()[1], dry, err)
        if self.store.starts[-1] - self.store.starts[-2] < pause - 0.5:
            self.assertEqual(self.waited(err), dry, err)
        else:
            self.assertIn(self.waited(err), (None, dry), err)

    def test_runs_without_wind_are_paced_until_one_brings_wind(self):
        failing = [BRIDGE, "127.0.0.1:10110"]  # SKYVANER_ADAPTER=usb0: refused at once
        status, _, err, _ = self.store.run(failing)
        self.assertEqual((status, self.waited(err)), (1, None), err)
        self.assertEqual(self.store.names(), ["record"])
        # The first pauses are short: a slow machine may begin the next run
        # after its pause has passed; it still counts.
        for dry in [1, 2]:
            status, out, err, took = self.store.run(failing)
            self.assertEqual((status, out), (1, NO_DEVICE), err)
            self.assertIn(self.waited(err), (None, dry), err)
        # 2 s and more: the usage error too; then a run that brings wind,
        # after its own wait.
        status, _, err, _ = self.store.run([BRIDGE])
        self.assertEqual(status, 2, err)
        self.followed(err, 3, 2.0)
        status, out, err, _ = self.store.run([FEED, "127.0.0.1:9"], stdin=b"00 84 03 F4 01\n")
        self.assertEqual(status, 0, err)
        self.followed(err, 4, 4.0)
        self.assertEqual(self.store.record()[2], 1, "the run brought wind")
        status, _, err, took = self.store.run(failing)
        self.assertEqual((status, self.waited(err)), (1, None), err)
        self.assertLess(took, 5.0)
        self.assertEqual(self.store.names(), ["record"], "stored once, kept by the store")

    def test_a_kill_counts_as_no_wind_and_a_kill_in_the_wait_leaves_the_wait(self):
        failing = [BRIDGE, "127.0.0.1:10110"]
        for _ in range(3):  # the next start no sooner than 2 s after the third began
            self.store.run(failing)
        # Killed while it waits (or before it even began to): its wait goes
        # to the next run, neither shortened nor counted as a run.
        p = self.store.start([FEED, "127.0.0.1:9"], stdin=subprocess.PIPE)
        time.sleep(0.2)
        p.kill()
        p.communicate()
        _, _, err, _ = self.store.run(failing)
        self.assertEqual(self.waited(err), 3, err)
        # Killed once it has begun (after a wait of 4 s, reading samples that
        # never come): one more run without wind.
        p = self.store.start([FEED, "127.0.0.1:9"], stdin=subprocess.PIPE)
        time.sleep(5.5)
        p.kill()
        _, err = p.communicate()
        self.assertEqual(self.waited(err), 4, err)
        p = self.store.start(failing)
        line = p.stderr.readline()
        p.kill()
        p.communicate()
        self.assertEqual(self.waited(line), 5, line)

    def test_by_hand_nothing_is_stored_nor_held(self):
        env = dict(os.environ, SKYVANER_ADAPTER="usb0")
        for _ in range(3):
            start = time.monotonic()
            r = Ran([*EMULATOR, BRIDGE, "127.0.0.1:10110"], env=env)
            self.assertEqual((r.stdout, r.returncode), (NO_DEVICE, 1))
            self.assertIsNone(self.waited(r.stderr), r.stderr)
            self.assertLess(time.monotonic() - start, 5.0)

    @unittest.skipIf(EMULATOR, "qemu's user mode installs no filter")
    def test_a_refused_call_ends_at_once_and_the_next_run_waits(self):
        status, out, err, took = self.store.run([PROBE, "open"])
        if status == 3:
            self.skipTest("no system call filter in sanitizer builds")
        r = types.SimpleNamespace(returncode=status, stdout=out, stderr=err, pid=None)
        if status != -signal.SIGSYS:
            self.assertIsNotNone(refusal(self, "open", r, FORBIDDEN["open"]))
        self.assertLess(took, 5.0, "held")
        # A run without wind like any other: counted, so the third after it
        # waits 2 s (the first pauses may pass before a slow machine starts
        # the next run).
        self.store.run([PROBE, "open"])
        self.store.run([PROBE, "open"])
        status, _, err, _ = self.store.run([PROBE, "open"])
        self.followed(err, 3, 2.0)

    @unittest.skipIf(EMULATOR, "qemu's user mode installs no filter")
    def test_a_sigsys_from_outside_is_no_refused_call(self):
        p = subprocess.Popen([PROBE, "wait"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = p.stdout.readline()
        if first != b"waiting\n":
            p.kill()
            p.communicate()
            self.skipTest("no system call filter in this build: %r" % first)
        os.kill(p.pid, signal.SIGSYS)
        _, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1, err)
        self.assertRegex(err.decode(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d sandbox: SIGSYS sent by process %d: "
                                       r"the bridge ends\.\n$" % os.getpid())


if __name__ == "__main__":
    unittest.main(verbosity=2)
