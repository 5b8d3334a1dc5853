#!/usr/bin/env python3
"""Helpers of the deployment rehearsal (guest side), standard library only.

    tools.py listen HOST PORT FILE
        a UDP listener: every datagram becomes one line of hex in FILE,
        written at once; "ready" on stdout once bound
    tools.py sentences RECORD DATAGRAMS FEED
        checks that the datagrams are exactly the sentences of every sample
        the instrument sent over all of its links, in order, none twice
"""
import json
import re
import socket
import subprocess
import sys


def listen(host, port, path):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    with open(path, "a") as out:
        print("ready", flush=True)
        while True:
            data = s.recv(65536)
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


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "listen" and len(sys.argv) == 5:
        listen(*sys.argv[2:])
    elif cmd == "sentences" and len(sys.argv) == 5:
        sentences(*sys.argv[2:])
    else:
        sys.exit(__doc__)
