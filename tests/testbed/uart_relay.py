#!/usr/bin/python3 -S
# SPDX-License-Identifier: MIT
"""A serial line to an emulated controller: a pseudo-terminal whose far end
speaks H4 to one of btvirt's server sockets.

    uart_relay.py [--socket /tmp/bt-server-le]

Prints `ready /dev/pts/N` once connected; attach that line with
`btattach -P h4 -B /dev/pts/N` and the kernel's hci_uart driver takes it as
an adapter on a UART. Each packet is passed on in a write of its own,
however the reads split them, so neither end is handed part of one. Ends
when either side closes, or on SIGTERM.
"""

import argparse
import os
import pty
import select
import signal
import socket
import sys
import tty

# H4 packet type -> (header length, offset and size of the length field).
HEADERS = {
    0x01: (3, 2, 1),  # command: opcode, length
    0x02: (4, 2, 2),  # ACL data: handle and flags, length
    0x03: (3, 2, 1),  # SCO data
    0x04: (2, 1, 1),  # event: code, length
    0x05: (4, 2, 2),  # ISO data
}


def packets(buf):
    """Splits the whole H4 packets off the front of buf: (packets, rest).
    An unknown packet type ends the relay: the stream cannot be resynced."""
    out = []
    while buf:
        kind = buf[0]
        if kind not in HEADERS:
            raise ValueError("unknown H4 packet type 0x%02x" % kind)
        head, at, size = HEADERS[kind]
        if len(buf) < 1 + head:
            break
        length = int.from_bytes(buf[1 + at:1 + at + size], "little")
        if len(buf) < 1 + head + length:
            break
        out.append(bytes(buf[:1 + head + length]))
        buf = buf[1 + head + length:]
    return out, buf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", default="/tmp/bt-server-le")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ctl.connect(args.socket)
    master, slave = pty.openpty()
    # Raw until btattach sets its own line discipline: no echo of what the
    # controller sends, no translation of bytes.
    tty.setraw(slave)
    # The relay keeps its slave end open: a master whose slave is closed reads
    # EIO, as it would between btattach's open and this one's start.
    print("ready", os.ttyname(slave), flush=True)

    from_line, from_ctl = b"", b""
    while True:
        ready = select.select([master, ctl], [], [])[0]
        if master in ready:
            data = os.read(master, 4096)
            if not data:
                return 0
            whole, from_line = packets(from_line + data)
            for p in whole:
                ctl.sendall(p)
        if ctl in ready:
            data = ctl.recv(4096)
            if not data:
                return 0
            whole, from_ctl = packets(from_ctl + data)
            for p in whole:
                while p:
                    p = p[os.write(master, p):]


if __name__ == "__main__":
    sys.exit(main())
