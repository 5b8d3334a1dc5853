#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Host side of scripts/demo.sh with a destination: the VM has no network, so
the sentences the bridge prints there come out on this program's standard
input, and each one leaves here as one UDP datagram to HOST:PORT, as the
bridge itself would send it. Other lines are passed on to standard output.

    demo-forward.py HOST:PORT
"""
import socket
import sys
import time


def resolve(hostport):
    # As the bridge does: IPv4, last colon splits, empty host is this machine.
    host, sep, port = hostport.rpartition(":")
    if not sep or not port:
        raise ValueError("address %s: missing port in address" % hostport)
    try:
        found = socket.getaddrinfo(host or None, port, socket.AF_INET, socket.SOCK_DGRAM)
    except socket.gaierror as e:
        raise ValueError("lookup udp4 %s: %s" % (hostport, e.strerror))
    return found[0][4]


def main(argv):
    if len(argv) != 2:
        print("usage: demo-forward.py HOST:PORT", file=sys.stderr)
        return 2
    try:
        address = resolve(argv[1])
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sent = 0
    last_report = time.monotonic()
    try:
        for line in sys.stdin.buffer:
            if line.startswith(b"$"):
                try:
                    sock.sendto(line.rstrip(b"\r\n") + b"\r\n", address)
                    sent += 1
                except OSError as e:
                    print("demo: send: %s" % e.strerror, file=sys.stderr, flush=True)
                if time.monotonic() - last_report >= 10:
                    last_report = time.monotonic()
                    print("demo: %d sentences sent to %s" % (sent, argv[1]), file=sys.stderr, flush=True)
            else:
                sys.stdout.buffer.write(line)
                sys.stdout.flush()
    except KeyboardInterrupt:
        pass
    print("demo: %d sentences sent to %s" % (sent, argv[1]), file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
