#!/usr/bin/python3 -S
# SPDX-License-Identifier: MIT
"""Minimal LE central for checking the test bed without the bridge.

Scans actively, prints the advertisers' names, connects to the one named
--name, exchanges the MTU, discovers services and characteristics,
subscribes to 0xCC91 and prints a few samples. Exits 0 when it got them.
A test tool only: one request at a time, no robustness beyond that.
"""

import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hcisock as h  # noqa: E402

ATT_TIMEOUT = 5.0


class Probe:
    def __init__(self, args):
        self.args = args
        self.hci = h.Hci(args.hci, busy_timeout=args.busy_timeout, log=h.eprint)
        self.handle = None
        self.notifications = []
        self.mtu = 23

    def wait_event(self, want, timeout):
        """Next event for which want(code, params) is true."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.hci.poll(deadline - time.monotonic())
            if item is None:
                return None
            if item[0] == "event" and want(item[1], item[2]):
                return item[2]
            if item[0] == "l2cap":
                self.on_l2cap(item)

    def scan(self):
        self.hci.command(h.LE_SET_SCAN_PARAMS, struct.pack("<BHHBB", 0x01, 0x0010, 0x0010, 0x00, 0x00))
        self.hci.command(h.LE_SET_SCAN_ENABLE, b"\x01\x00")
        seen = {}
        deadline = time.monotonic() + self.args.scan_seconds
        while time.monotonic() < deadline:
            p = self.wait_event(lambda c, p: c == h.EVT_LE_META and p[:1] == b"\x02", deadline - time.monotonic())
            if p is None:
                break
            # One report per event is all the emulated controller sends.
            etype, atype = p[2], p[3]
            addr = h.bdaddr_str(p[4:10])
            data = p[11:11 + p[10]]
            names = [v.decode(errors="replace") for t, v in h.ad_structures(data) if t in (0x08, 0x09)]
            entry = seen.setdefault(addr, {"type": atype, "adv": [], "scanrsp": []})
            entry["scanrsp" if etype == 0x04 else "adv"].extend(names)
            entry["scanrsp-len" if etype == 0x04 else "adv-len"] = len(data)
            entry["events"] = entry.get("events", set()) | {etype}
            if any(self.args.name in e["adv"] + e["scanrsp"] for e in seen.values()) and \
                    all(0x04 in e["events"] for e in seen.values()):
                break
        self.hci.command(h.LE_SET_SCAN_ENABLE, b"\x00\x00", check=False)
        for addr, e in seen.items():
            print("advertiser %s adv-names=%s scanrsp-names=%s adv-len=%s scanrsp-len=%s" %
                  (addr, e["adv"], e["scanrsp"], e.get("adv-len"), e.get("scanrsp-len")), flush=True)
        for addr, e in seen.items():
            if self.args.name in e["adv"] + e["scanrsp"]:
                return addr, e["type"]
        return None, None

    def connect(self, addr, atype):
        self.hci.command(h.LE_CREATE_CONNECTION, struct.pack(
            "<HHBB6sBHHHHHH", 0x0060, 0x0030, 0x00, atype, h.bdaddr_raw(addr), 0x00,
            0x0018, 0x0028, 0x0000, 0x01F4, 0x0000, 0x0000))
        p = self.wait_event(lambda c, p: c == h.EVT_LE_META and p[:1] in (b"\x01", b"\x0a"), 10.0)
        info = h.parse_le_connection_complete(p[0], p[1:]) if p else None
        if not info or info["status"] != 0:
            raise h.HciError("connection failed: %s" % info)
        self.handle = info["handle"]
        print("connected handle 0x%03x interval %.2f ms" % (self.handle, info["interval_ms"]), flush=True)

    # -- ATT --
    def on_l2cap(self, item):
        _, handle, cid, pdu = item
        if cid == h.CID_LE_SIGNALING and pdu[:1] == b"\x12":
            # Connection Parameter Update Request: accept (and do no more).
            self.hci.send_l2cap(self.handle, cid, struct.pack("<BBHH", 0x13, pdu[1], 2, 0))
            return None
        if cid != h.CID_ATT or not pdu:
            return None
        if pdu[0] == 0x1B:
            self.notifications.append(pdu[3:])
        elif pdu[0] == 0x1D:
            self.notifications.append(pdu[3:])
            self.hci.send_l2cap(self.handle, h.CID_ATT, b"\x1e")
        elif pdu[0] == 0x02:
            self.hci.send_l2cap(self.handle, h.CID_ATT, b"\x03" + struct.pack("<H", 247))
        elif not pdu[0] & 0x01 and not pdu[0] & 0x40:
            # A request we do not serve.
            self.hci.send_l2cap(self.handle, h.CID_ATT, struct.pack("<BBHB", 0x01, pdu[0], 0, 0x06))
        else:
            return pdu
        return None

    def request(self, pdu):
        self.hci.send_l2cap(self.handle, h.CID_ATT, pdu)
        deadline = time.monotonic() + ATT_TIMEOUT
        while True:
            item = self.hci.poll(deadline - time.monotonic())
            if item is None:
                raise h.HciError("ATT request %s: no answer" % pdu.hex())
            if item[0] == "l2cap":
                rsp = self.on_l2cap(item)
                if rsp is not None:
                    return rsp
            elif item[0] == "event" and item[1] == h.EVT_DISCONNECTION_COMPLETE:
                self.handle = None
                raise h.HciError("disconnected during ATT request")

    def discover(self, opcode, start, end, tail):
        """Runs a discovery request to the end of the range; yields
        (handle, record bytes, item length) for each item."""
        while start <= end:
            rsp = self.request(struct.pack("<BHH", opcode, start, end) + tail)
            if rsp[0] == 0x01:
                if rsp[4] != 0x0A:
                    raise h.HciError("discovery 0x%02x: error 0x%02x" % (opcode, rsp[4]))
                return
            if opcode == 0x04:
                step = 4 if rsp[1] == 1 else 18
                body = rsp[2:]
            elif opcode == 0x06:
                step, body = 4, rsp[1:]
            else:
                step, body = rsp[1], rsp[2:]
            last = start
            for off in range(0, len(body) - step + 1, step):
                rec = body[off:off + step]
                last = struct.unpack_from("<H", rec, 2 if opcode in (0x06, 0x10) else 0)[0]
                yield struct.unpack_from("<H", rec, 0)[0], rec, step
            start = last + 1

    def run(self):
        self.hci.setup()
        addr, atype = self.scan()
        if addr is None:
            print("no advertiser named %r" % self.args.name, flush=True)
            return 2
        self.connect(addr, atype)
        try:
            return self.session()
        finally:
            # The emulated peer has no supervision timeout: a link left up
            # here would stay up there.
            if self.handle is not None:
                self.hci.command(h.DISCONNECT, struct.pack("<HB", self.handle, 0x13), check=False)
                if self.wait_event(lambda c, p: c == h.EVT_DISCONNECTION_COMPLETE, 5.0) is not None:
                    print("disconnected", flush=True)

    def session(self):
        rsp = self.request(b"\x02" + struct.pack("<H", 247))
        if rsp[0] == 0x03:
            self.mtu = min(247, struct.unpack_from("<H", rsp, 1)[0])
        print("mtu %d" % self.mtu, flush=True)

        services = [(hd, struct.unpack_from("<H", rec, 2)[0], rec[4:][::-1].hex())
                    for hd, rec, _ in self.discover(0x10, 1, 0xFFFF, struct.pack("<H", 0x2800))]
        for s in services:
            print("service %s handles %d-%d" % (s[2], s[0], s[1]), flush=True)
        wind = [(hd, struct.unpack_from("<H", rec, 2)[0]) for hd, rec, _ in
                self.discover(0x06, 1, 0xFFFF, struct.pack("<HH", 0x2800, 0xCC90))]
        if not wind:
            print("no service cc90", flush=True)
            return 3
        start, end = wind[0]
        chars = [(hd, rec[2], struct.unpack_from("<H", rec, 3)[0], rec[5:][::-1].hex())
                 for hd, rec, _ in self.discover(0x08, start, end, struct.pack("<H", 0x2803))]
        value = cccd = None
        for i, (decl, props, vh, uuid) in enumerate(chars):
            print("characteristic %s props 0x%02x value handle %d" % (uuid, props, vh), flush=True)
            if uuid == "cc91" and value is None:
                value, vprops = vh, props
                last = chars[i + 1][0] - 1 if i + 1 < len(chars) else end
                for hd, rec, step in self.discover(0x04, vh + 1, last, b""):
                    if step == 4 and rec[2:4] == b"\x02\x29":
                        cccd = hd
        if value is None or cccd is None:
            print("no cc91 with a cccd", flush=True)
            return 4
        if vprops & 0x02:
            rsp = self.request(struct.pack("<BH", 0x0A, value))
            print("read %s" % rsp[1:].hex() if rsp[0] == 0x0B else "read error 0x%02x" % rsp[4], flush=True)
        on = b"\x01\x00" if vprops & 0x10 else b"\x02\x00"
        rsp = self.request(struct.pack("<BH", 0x12, cccd) + on)
        if rsp[0] != 0x13:
            print("cccd write failed: %s" % rsp.hex(), flush=True)
            return 5
        deadline = time.monotonic() + 10
        lost = None
        while len(self.notifications) < self.args.samples and time.monotonic() < deadline:
            item = self.hci.poll(0.2)
            if item and item[0] == "l2cap":
                self.on_l2cap(item)
            elif item and item[1] == h.EVT_DISCONNECTION_COMPLETE:
                lost = item[2][3]
                break
        for n in self.notifications:
            if len(n) >= 5:
                angle, speed = struct.unpack_from("<HH", n, 1)
                print("sample %s angle %.1f speed %.2f" % (n.hex(), angle / 10, speed / 100), flush=True)
            else:
                print("sample %s short" % n.hex(), flush=True)
        print("%d samples" % len(self.notifications), flush=True)
        if lost is not None:
            self.handle = None
            print("disconnected by the peer, reason 0x%02x" % lost, flush=True)
            return 7
        return 0 if len(self.notifications) >= self.args.samples else 6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hci", type=int, default=0)
    ap.add_argument("--name", default="Skyvaner")
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--scan-seconds", type=float, default=5.0)
    ap.add_argument("--busy-timeout", type=float, default=5.0)
    args = ap.parse_args()
    try:
        return Probe(args).run()
    except (h.HciError, OSError) as e:
        print("probe: %s" % e, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
