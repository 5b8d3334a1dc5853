#!/usr/bin/python3 -S
# SPDX-License-Identifier: MIT
"""Simulated Skyvaner wind instrument: an LE peripheral with a GATT server.

Plays the instrument on one controller's HCI user channel (in the test bed
VM, one of btvirt's emulated controllers): advertises, accepts the
connection, serves ATT and streams wind samples from characteristic 0xCC91
once the central subscribes. Everything the central does is written to a
JSON record (rewritten as it goes, so it can be read at any time).

  instrument.py --hci 1 --scenario notify-read --record $RESULTS/inst.json

Prints "ready" on stdout once advertising is on. See tests/testbed/README.md
for scenarios, options and the record format.
"""

import argparse
import json
import math
import os
import random
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hcisock as h  # noqa: E402

# ATT opcodes
ERROR_RSP = 0x01
MTU_REQ, MTU_RSP = 0x02, 0x03
FIND_INFO_REQ, FIND_INFO_RSP = 0x04, 0x05
FIND_BY_TYPE_REQ, FIND_BY_TYPE_RSP = 0x06, 0x07
READ_BY_TYPE_REQ, READ_BY_TYPE_RSP = 0x08, 0x09
READ_REQ, READ_RSP = 0x0A, 0x0B
READ_BLOB_REQ, READ_BLOB_RSP = 0x0C, 0x0D
READ_BY_GROUP_REQ, READ_BY_GROUP_RSP = 0x10, 0x11
WRITE_REQ, WRITE_RSP = 0x12, 0x13
NOTIFY, INDICATE, CONFIRM = 0x1B, 0x1D, 0x1E
WRITE_CMD = 0x52

ATT_NAMES = {
    0x01: "ErrorRsp", 0x02: "ExchangeMtuReq", 0x03: "ExchangeMtuRsp",
    0x04: "FindInformationReq", 0x05: "FindInformationRsp",
    0x06: "FindByTypeValueReq", 0x07: "FindByTypeValueRsp",
    0x08: "ReadByTypeReq", 0x09: "ReadByTypeRsp", 0x0A: "ReadReq",
    0x0B: "ReadRsp", 0x0C: "ReadBlobReq", 0x0D: "ReadBlobRsp",
    0x0E: "ReadMultipleReq", 0x0F: "ReadMultipleRsp",
    0x10: "ReadByGroupTypeReq", 0x11: "ReadByGroupTypeRsp",
    0x12: "WriteReq", 0x13: "WriteRsp", 0x16: "PrepareWriteReq",
    0x17: "PrepareWriteRsp", 0x18: "ExecuteWriteReq", 0x19: "ExecuteWriteRsp",
    0x1B: "HandleValueNtf", 0x1D: "HandleValueInd", 0x1E: "HandleValueCfm",
    0x52: "WriteCmd", 0xD2: "SignedWriteCmd",
}

E_INVALID_HANDLE = 0x01
E_READ_NOT_PERMITTED = 0x02
E_WRITE_NOT_PERMITTED = 0x03
E_INVALID_PDU = 0x04
E_REQUEST_NOT_SUPPORTED = 0x06
E_INVALID_OFFSET = 0x07
E_ATTRIBUTE_NOT_FOUND = 0x0A
E_INVALID_VALUE_LENGTH = 0x0D
E_UNSUPPORTED_GROUP_TYPE = 0x10

PRIMARY_SERVICE = 0x2800
CHARACTERISTIC = 0x2803
CCCD = 0x2902

PROP_READ, PROP_WRITE, PROP_NOTIFY, PROP_INDICATE = 0x02, 0x08, 0x10, 0x20

SERVER_MTU = 517
DEFAULT_MTU = 23

SCENARIOS = [
    "notify-read", "adv-name", "scanrsp-name", "notify-only", "read-fails",
    "no-service", "decoys", "indicate-only", "no-cccd", "mtu-reject",
    "notify-before-write-rsp", "conn-param-update", "asks-mtu",
    "short-samples", "flood", "services-fail", "characteristics-fail", "descriptors-fail",
    "read-never-answered",
]

# Discovery requests answered with an error (as an instrument that wants bonding
# would), one scenario each.
FAILING_DISCOVERY = {"services-fail": 0x06, "characteristics-fail": 0x08, "descriptors-fail": 0x04}
E_INSUFFICIENT_AUTHENTICATION = 0x05

# What --unsubscribed-flood notifies: the device name's value, which a central
# of ours never subscribes.
FLOOD_HANDLE = 3

# A characteristic with a 128-bit UUID, so discovery answers of two widths
# show up in the decoys scenario.
DECOY_UUID128 = bytes(reversed(bytes.fromhex("5ca1ab1e0000400080000000cc91cc91")))


def u16(v):
    return struct.pack("<H", v)


class Attr:
    def __init__(self, handle, atype, value=b"", readable=True, writable=False, role=""):
        self.handle = handle
        self.type = atype  # bytes, 2 or 16 long, little-endian
        self.value = value
        self.readable = readable
        self.writable = writable
        self.role = role
        self.end = handle  # group end, for service declarations


class Db:
    def __init__(self):
        self.attrs = []
        self.service = None

    def _add(self, atype, value=b"", **kw):
        a = Attr(len(self.attrs) + 1, atype, value, **kw)
        self.attrs.append(a)
        if self.service is not None:
            self.service.end = a.handle
        return a

    def primary(self, uuid, role):
        uuid_b = u16(uuid) if isinstance(uuid, int) else uuid
        self.service = None
        self.service = self._add(u16(PRIMARY_SERVICE), uuid_b, role=role)
        return self.service

    def characteristic(self, uuid, props, value=b"", role="", cccd=True, readable=None):
        uuid_b = u16(uuid) if isinstance(uuid, int) else uuid
        decl = self._add(u16(CHARACTERISTIC), b"", role=role + " declaration")
        val = self._add(uuid_b, value, readable=bool(props & PROP_READ) if readable is None else readable,
                        writable=bool(props & PROP_WRITE), role=role)
        decl.value = bytes([props]) + u16(val.handle) + uuid_b
        desc = None
        if cccd and props & (PROP_NOTIFY | PROP_INDICATE):
            desc = self._add(u16(CCCD), b"\x00\x00", writable=True, role=role + " cccd")
        return val, desc

    def get(self, handle):
        if 1 <= handle <= len(self.attrs):
            return self.attrs[handle - 1]
        return None

    def describe(self):
        return [{"handle": a.handle, "type": a.type[::-1].hex(), "value": a.value.hex(), "role": a.role}
                for a in self.attrs]


def build_db(args):
    """The attribute table for a scenario. Returns (db, wind value attr,
    wind cccd attr or None, set of decoy handles)."""
    db = Db()
    sc = args.scenario
    decoys = set()
    db.primary(0x1800, "gap service")
    db.characteristic(0x2A00, PROP_READ, args.name.encode(), role="device name")
    if sc == "no-service":
        db.primary(0x180F, "battery service")
        db.characteristic(0x2A19, PROP_READ | PROP_NOTIFY, b"\x64", role="battery level")
        return db, None, None, decoys
    if sc == "decoys":
        # A 0xCC91 in another service, placed first so that a search that
        # ignores the service finds it before the real one.
        db.primary(0xCC80, "decoy service")
        v, c = db.characteristic(0xCC91, PROP_READ | PROP_NOTIFY, b"\x00\x00\x00\x00\x00", role="decoy cc91")
        decoys |= {v.handle, c.handle}
    db.primary(0xCC90, "wind service")
    if sc == "decoys":
        v, c = db.characteristic(0xCC92, PROP_READ | PROP_NOTIFY, b"\x01\x02", role="decoy cc92")
        decoys |= {v.handle, c.handle}
        v, _ = db.characteristic(DECOY_UUID128, PROP_READ, b"\x00", role="decoy uuid128")
        decoys.add(v.handle)
    # A large database: other characteristics of the wind service before the
    # wind one, each with a value, so discovery returns them all.
    for i in range(args.other_characteristics):
        db.characteristic(0xCD00 + i % 0x100, PROP_READ, b"", role="other %d" % i)
    props = args.props
    readable = None if sc != "read-fails" else False
    wind, cccd = db.characteristic(0xCC91, props, bytes.fromhex(args.read_value), role="wind",
                                   cccd=(sc != "no-cccd"), readable=readable)
    if sc in ("decoys", "no-cccd"):
        # Something after the wind characteristic, with a CCCD of its own,
        # so descriptor discovery has to stop at the right end.
        v, c = db.characteristic(0xCC93, PROP_READ | PROP_NOTIFY, b"\x03", role="decoy cc93")
        decoys |= {v.handle} | ({c.handle} if c else set())
    if sc == "decoys":
        db.primary(0x180F, "battery service")
        db.characteristic(0x2A19, PROP_READ, b"\x64", role="battery level")
    return db, wind, cccd, decoys


# ---------------------------------------------------------------- samples

def encode_sample(seq, angle_tenths, speed_hundredths):
    return bytes([seq & 0xFF]) + struct.pack("<HH", angle_tenths, speed_hundredths)


class Samples:
    """The values the instrument sends, in order: listed, from a seed, or
    plausible demo wind. Finite lists are known up front for the record."""

    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.listed = None
        if args.values:
            self.listed = [bytes.fromhex(v) for v in args.values.split(",") if v != "-"]
        self.count = len(self.listed) if self.listed is not None else args.samples
        self.cache = []

    def known(self):
        if self.count == 0:
            return None
        return [self.get(i) for i in range(self.count)]

    def get(self, i):
        while len(self.cache) <= i:
            self.cache.append(self._make(len(self.cache)))
        return self.cache[i]

    def _make(self, i):
        if self.listed is not None:
            return self.listed[i]
        if self.args.demo:
            t = i * self.args.interval_ms / 1000.0
            # Veers slowly through a few tens of degrees; speed gusts.
            angle = (2250 + 300 * math.sin(t / 90.0) + 5 * t / 10.0 + self.rng.uniform(-30, 30)) % 3600
            gust = max(0.0, math.sin(t / 7.0)) ** 4 * 400
            speed = max(0, 650 + 200 * math.sin(t / 45.0) + gust + self.rng.uniform(-40, 40))
            return encode_sample(i, int(angle), int(speed))
        if self.args.scenario == "short-samples" and i % 3 == 2:
            return bytes(self.rng.randrange(256) for _ in range((i // 3) % 5))
        return encode_sample(i, self.rng.randrange(3600), self.rng.randrange(6000))


def parse_phases(text):
    """--phases "200@50,13s,2000@0" as the wait before each sample, in
    seconds, plus one more: the pause after the last (0 unless it ends in one)."""
    gaps, pause = [], 0.0
    for item in text.split(","):
        if item.endswith("s"):
            pause += float(item[:-1])
            continue
        n, _, ms = item.partition("@")
        for _ in range(int(n)):
            gaps.append(pause + float(ms) / 1000.0)
            pause = 0.0
    gaps.append(pause)
    return gaps


def gap(args, i):
    """How long to wait before sample i (from subscription or the last sample)."""
    if args.gaps is None:
        return args.interval_ms / 1000.0
    return args.gaps[min(i, len(args.gaps) - 1)]


def decode_sample(b):
    if len(b) < 5:
        return None
    angle, speed = struct.unpack_from("<HH", b, 1)
    return {"angle_tenths": angle, "speed_hundredths": speed}


# ---------------------------------------------------------------- record

class Record:
    def __init__(self, path):
        self.path = path
        self.data = {"connections": [], "errors": []}
        self.t0 = time.monotonic()
        self.dirty = False
        self.last = 0.0

    def now(self):
        return round(time.monotonic() - self.t0, 4)

    def touch(self, urgent=True):
        self.dirty = True
        if urgent:
            self.flush()

    def flush(self, force=False):
        if not self.path or not (self.dirty or force):
            return
        tmp = self.path + ".tmp"
        text = json.dumps(self.data, indent=1) + "\n"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.path)
        self.dirty = False
        self.last = time.monotonic()

    def maybe_flush(self):
        if self.dirty and time.monotonic() - self.last > 0.25:
            self.flush()


# ---------------------------------------------------------------- instrument

class Connection:
    def __init__(self, handle, info):
        self.handle = handle
        self.info = info
        self.mtu = DEFAULT_MTU
        self.streaming = None  # None, "notify" or "indicate"
        self.next_sample = 0
        self.due = 0.0
        self.awaiting_confirm = False
        self.disconnecting = False
        self.disconnect_at = None
        self.sig_id = 0
        self.flood_left = 0        # --unsubscribed-flood notifications still to send
        self.flood_asking = False  # a Read Request of ours awaits the central's answer


class Instrument:
    def __init__(self, args):
        self.args = args
        self.rec = Record(args.record)
        self.samples = Samples(args)
        self.db, self.wind, self.cccd, self.decoys = build_db(args)
        self.conn = None
        self.connections_done = 0
        self.hci = None

    def log(self, msg):
        if self.args.verbose:
            h.eprint("instrument: " + msg)

    # -- advertising --
    def adv_payloads(self):
        a = self.args
        flags = bytes([2, 0x01, 0x06])  # LE General Discoverable, no BR/EDR
        name = b""
        if not a.no_name:
            raw = a.name.encode()
            name = bytes([len(raw) + 1, 0x09 if a.name_type == "complete" else 0x08]) + raw
        uuids = bytes([3, 0x03]) + u16(0xCC90)
        if a.name_in == "adv":
            adv, rsp = flags + name, b""
        else:
            adv, rsp = flags + uuids, name
        if len(adv) > 31 or len(rsp) > 31:
            sys.exit("instrument: advertising data longer than 31 bytes")
        if a.adv_pad == "zeros":
            # As many devices send it: all 31 bytes, the unused ones zero. A
            # zero length octet ends the significant part.
            adv = adv.ljust(31, b"\x00")
        elif a.adv_pad == "broken":
            # The last structure is cut off: manufacturer specific data whose
            # length octet counts two bytes more than the 31 hold.
            room = 31 - len(adv)
            if room < 2:
                sys.exit("instrument: no room for a broken structure")
            body = bytes([0xFF]) + bytes(range(1, room - 1))
            adv = adv + bytes([len(body) + 2]) + body
        return adv, rsp

    def advertise(self, on):
        self.hci.command(h.LE_SET_ADV_ENABLE, bytes([1 if on else 0]), check=False)

    def start(self):
        a = self.args
        self.hci = h.Hci(a.hci, busy_timeout=a.busy_timeout, log=self.log)
        self.hci.setup()
        adv, rsp = self.adv_payloads()
        self.hci.command(h.LE_SET_ADV_ENABLE, b"\x00", check=False)
        # 100 ms, ADV_IND (connectable undirected), public address, all channels.
        self.hci.command(h.LE_SET_ADV_PARAMS, struct.pack("<HHBBB6sBB", 0x00A0, 0x00A0, 0x00, 0x00, 0x00,
                                                          bytes(6), 0x07, 0x00))
        self.hci.command(h.LE_SET_ADV_DATA, bytes([len(adv)]) + adv.ljust(31, b"\x00"))
        self.hci.command(h.LE_SET_SCAN_RSP_DATA, bytes([len(rsp)]) + rsp.ljust(31, b"\x00"))
        known = self.samples.known()
        self.rec.data.update({
            "scenario": a.scenario,
            "hci": a.hci,
            "address": self.hci.address,
            "name": None if a.no_name else a.name,
            "name_in": a.name_in,
            "name_type": a.name_type,
            "adv_pad": a.adv_pad,
            "adv_data": adv.hex(),
            "scan_rsp_data": rsp.hex(),
            "props": "0x%02x" % a.props,
            "interval_ms": a.interval_ms,
            "samples_planned": self.samples.count,
            "read_value": a.read_value,
            "values": [v.hex() for v in known] if known is not None else None,
            "expected": [decode_sample(v) for v in known] if known is not None else None,
            "gatt": self.db.describe(),
            "wind_value_handle": self.wind.handle if self.wind else None,
            "wind_cccd_handle": self.cccd.handle if self.cccd else None,
            "decoy_handles": sorted(self.decoys),
            "acl_buffer": [self.hci.acl_len, self.hci.acl_total],
        })
        self.advertise(True)
        self.rec.data["advertising_since"] = self.rec.now()
        self.rec.touch()
        print("ready", flush=True)

    def run(self):
        self.start()
        while True:
            timeout = 0.25
            c = self.conn
            if c is not None:
                now = time.monotonic()
                if c.streaming and not c.disconnecting:
                    timeout = min(timeout, max(0.0, c.due - now))
                if c.disconnect_at is not None:
                    timeout = min(timeout, max(0.0, c.disconnect_at - now))
                if c.flood_left and self.hci.idle(c.handle):
                    timeout = 0.0
            item = self.hci.poll(timeout)
            if item is not None:
                if item[0] == "event":
                    self.on_event(item[1], item[2])
                else:
                    self.on_l2cap(*item[1:])
            self.tick()
            self.rec.maybe_flush()
            if self.args.connections and self.connections_done >= self.args.connections:
                self.rec.flush(force=True)
                return 0

    # -- HCI events --
    def on_event(self, code, p):
        if code == h.EVT_LE_META and p:
            sub = p[0]
            info = h.parse_le_connection_complete(sub, p[1:])
            if info is not None:
                self.on_connected(info)
            elif sub == 0x03 and len(p) >= 10:
                status, handle, interval, latency, timeout = struct.unpack_from("<BHHHH", p, 1)
                if self.conn:
                    self.conn.info.setdefault("conn_updates", []).append({
                        "t": self.rec.now(), "status": status, "interval": interval,
                        "latency": latency, "supervision_timeout": timeout})
                    self.rec.touch(urgent=False)
            elif sub == 0x06 and len(p) >= 11:
                self.on_remote_conn_param_request(*struct.unpack_from("<HHHHH", p, 1))
            else:
                if self.conn:
                    self.conn.info.setdefault("le_events", []).append({"t": self.rec.now(), "sub": sub,
                                                                       "params": p[1:].hex()})
                    self.rec.touch(urgent=False)
        elif code == h.EVT_DISCONNECTION_COMPLETE and len(p) >= 4:
            status, handle, reason = struct.unpack_from("<BHB", p, 0)
            if status == 0 and self.conn and handle == self.conn.handle:
                self.on_disconnected(reason)
        elif code == 0x10:  # Hardware Error
            self.rec.data["errors"].append({"t": self.rec.now(), "hardware_error": p.hex()})
            self.rec.touch(urgent=False)

    def on_remote_conn_param_request(self, handle, imin, imax, latency, timeout):
        # The central's LE Connection Update reaches this side's host as a
        # request when both controllers do the parameters request procedure;
        # the update completes (on both sides) only once it is answered.
        # Accepted as asked, as a peripheral's host normally does.
        ret = self.hci.command(h.LE_REMOTE_CONN_PARAM_REPLY,
                               struct.pack("<HHHHHHH", handle, imin, imax, latency, timeout, 0, 0), check=False)
        if self.conn and handle == self.conn.handle:
            self.conn.info.setdefault("remote_conn_param_requests", []).append({
                "t": self.rec.now(), "min_interval": imin, "max_interval": imax, "latency": latency,
                "supervision_timeout": timeout, "reply_status": ret[0] if ret else None})
            self.rec.touch(urgent=False)

    def on_connected(self, info):
        if info["status"] != 0:
            self.rec.data["errors"].append({"t": self.rec.now(), "connection_failed": info["status"]})
            self.rec.touch(urgent=False)
            return
        info = dict(info, t=self.rec.now(), att=[], signalling=[], smp=[], samples=[], mtu=DEFAULT_MTU,
                    disconnect=None)
        self.rec.data["connections"].append(info)
        c = self.conn = Connection(info["handle"], info)
        for a in self.db.attrs:
            if a.type == u16(CCCD):
                a.value = b"\x00\x00"
        self.log("connected to %s" % info["peer_address"])
        a = self.args
        if a.disconnect_after is not None:
            c.disconnect_at = time.monotonic() + a.disconnect_after
        if a.scenario == "conn-param-update":
            c.sig_id = 1
            body = struct.pack("<HHHH", a.cpu_min, a.cpu_max, a.cpu_latency, a.cpu_timeout)
            self.hci.send_l2cap(c.handle, h.CID_LE_SIGNALING, struct.pack("<BBH", 0x12, c.sig_id, len(body)) + body)
            info["conn_param_update"] = {"t": self.rec.now(), "identifier": c.sig_id, "min_interval": a.cpu_min,
                                         "max_interval": a.cpu_max, "latency": a.cpu_latency,
                                         "timeout": a.cpu_timeout, "result": None}
        if a.scenario == "asks-mtu":
            self.att_send(bytes([MTU_REQ]) + u16(SERVER_MTU))
            info["asked_mtu"] = {"t": self.rec.now(), "sent": SERVER_MTU, "answer": None}
        if a.unsubscribed_flood:
            c.flood_left = a.unsubscribed_flood
            info["flood"] = {"handle": FLOOD_HANDLE, "sent": 0, "requests": [], "answers": [], "done": None}
        self.rec.touch(urgent=False)

    def on_disconnected(self, reason):
        c = self.conn
        c.info["disconnect"] = {"t": self.rec.now(), "reason": reason, "reason_hex": "0x%02x" % reason,
                                "initiated_by": "instrument" if c.disconnecting else "central"}
        self.log("disconnected, reason 0x%02x" % reason)
        self.conn = None
        self.connections_done += 1
        self.rec.touch()
        if not self.args.connections or self.connections_done < self.args.connections:
            self.advertise(True)

    def disconnect(self, reason=0x13, why=""):
        c = self.conn
        if c is None or c.disconnecting:
            return
        c.disconnecting = True
        c.info["disconnect_requested"] = {"t": self.rec.now(), "reason": reason, "why": why}
        self.hci.command(h.DISCONNECT, struct.pack("<HB", c.handle, reason), check=False)
        self.rec.touch()

    # -- timers --
    def tick(self):
        c = self.conn
        if c is None or c.disconnecting:
            return
        now = time.monotonic()
        if c.disconnect_at is not None and now >= c.disconnect_at:
            self.disconnect(0x13, "disconnect-after")
            return
        a = self.args
        if c.flood_left and self.hci.idle(c.handle):
            self.flood_step()
        sent = c.next_sample
        if a.disconnect_after_samples is not None and sent >= a.disconnect_after_samples:
            if not c.awaiting_confirm and not c.flood_left and not c.flood_asking and self.hci.idle(c.handle) \
                    and (a.gaps is None or now >= c.due):
                self.disconnect(0x13, "disconnect-after-samples")
            return
        if not c.streaming or c.awaiting_confirm or now < c.due:
            return
        if self.samples.count and sent >= self.samples.count:
            return
        # One notification in flight at a time: the next one waits until the
        # controller has taken the last, which is what flow control allows.
        if not self.hci.idle(c.handle):
            return
        self.send_sample()

    def send_sample(self):
        c = self.conn
        i = c.next_sample
        value = self.samples.get(i)[:c.mtu - 3]
        kind = c.streaming
        opcode = NOTIFY if kind == "notify" else INDICATE
        self.att_send(bytes([opcode]) + u16(self.wind.handle) + value, log=False)
        self.wind.value = value
        c.next_sample += 1
        c.due = time.monotonic() + gap(self.args, c.next_sample)
        entry = {"t": self.rec.now(), "index": i, "value": value.hex(), "kind": kind}
        if len(value) < 5:
            entry["short"] = True
        if kind == "indicate":
            c.awaiting_confirm = True
            entry["confirmed"] = False
        c.info["samples"].append(entry)
        c.info["att"].append({"t": entry["t"], "dir": "tx", "opcode": "0x%02x" % opcode,
                              "name": ATT_NAMES[opcode], "handle": self.wind.handle, "value": value.hex()})
        self.rec.touch(urgent=False)

    def flood_step(self):
        # Notifications of a handle the central never subscribed, one per
        # controller buffer; every --flood-ask-every of them a Read Request
        # (when none is waiting), which the central owes an answer.
        c = self.conn
        f = c.info["flood"]
        if f["sent"] and f["sent"] % self.args.flood_ask_every == 0 and not c.flood_asking and \
                len(f["requests"]) < f["sent"] // self.args.flood_ask_every:
            pdu = bytes([READ_REQ]) + u16(FLOOD_HANDLE)
            c.flood_asking = True
            f["requests"].append({"t": self.rec.now(), "pdu": pdu.hex()})
            self.att_send(pdu, log=False)
            return
        self.att_send(bytes([NOTIFY]) + u16(FLOOD_HANDLE) + b"\xee\xee", log=False)
        f["sent"] += 1
        c.flood_left -= 1
        if not c.flood_left:
            f["done"] = self.rec.now()
        self.rec.touch(urgent=False)

    # -- L2CAP --
    def on_l2cap(self, handle, cid, payload):
        c = self.conn
        if c is None or handle != c.handle:
            return
        if cid == h.CID_ATT:
            self.on_att(payload)
        elif cid == h.CID_LE_SIGNALING:
            self.on_signalling(payload)
        elif cid == h.CID_SMP:
            c.info["smp"].append({"t": self.rec.now(), "pdu": payload.hex()})
            if payload and payload[0] == 0x01:  # Pairing Request
                self.hci.send_l2cap(c.handle, h.CID_SMP, bytes([0x05, 0x05]))  # Pairing Not Supported
            self.rec.touch(urgent=False)
        else:
            c.info.setdefault("l2cap_other", []).append({"t": self.rec.now(), "cid": cid, "pdu": payload.hex()})
            self.rec.touch(urgent=False)

    def on_signalling(self, p):
        c = self.conn
        if len(p) < 4:
            c.info["signalling"].append({"t": self.rec.now(), "malformed": p.hex()})
            self.rec.touch(urgent=False)
            return
        code, ident, length = struct.unpack_from("<BBH", p, 0)
        data = p[4:4 + length]
        entry = {"t": self.rec.now(), "code": "0x%02x" % code, "identifier": ident, "data": data.hex()}
        c.info["signalling"].append(entry)
        if code == 0x13 and len(data) >= 2:  # Connection Parameter Update Response
            result = struct.unpack_from("<H", data, 0)[0]
            entry["name"] = "ConnectionParameterUpdateResponse"
            entry["result"] = result
            if "conn_param_update" in c.info:
                c.info["conn_param_update"]["result"] = result
                c.info["conn_param_update"]["accepted"] = result == 0
        elif code == 0x01:
            entry["name"] = "CommandReject"
            if "conn_param_update" in c.info and ident == c.sig_id:
                c.info["conn_param_update"]["rejected_command"] = True
        elif code in (0x12, 0x14, 0x06, 0x0A, 0x16, 0x17):
            # Requests a peripheral of ours does not serve.
            entry["name"] = "request"
            self.hci.send_l2cap(c.handle, h.CID_LE_SIGNALING, struct.pack("<BBHH", 0x01, ident, 2, 0x0000))
        self.rec.touch(urgent=False)

    # -- ATT --
    def att_send(self, pdu, log=True):
        c = self.conn
        self.hci.send_l2cap(c.handle, h.CID_ATT, pdu)
        if log:
            c.info["att"].append({"t": self.rec.now(), "dir": "tx", "opcode": "0x%02x" % pdu[0],
                                  "name": ATT_NAMES.get(pdu[0], "?"), "pdu": pdu.hex()})

    def att_error(self, req, handle, code):
        self.att_send(struct.pack("<BBHB", ERROR_RSP, req, handle, code))

    def on_att(self, p):
        c = self.conn
        if not p:
            return
        opcode = p[0]
        entry = {"t": self.rec.now(), "dir": "rx", "opcode": "0x%02x" % opcode,
                 "name": ATT_NAMES.get(opcode, "?"), "pdu": p.hex()}
        if opcode in (READ_REQ, WRITE_REQ, WRITE_CMD, READ_BLOB_REQ) and len(p) >= 3:
            entry["handle"] = struct.unpack_from("<H", p, 1)[0]
            if opcode in (WRITE_REQ, WRITE_CMD):
                entry["value"] = p[3:].hex()
            if entry["handle"] in self.decoys:
                self.rec.data.setdefault("decoy_access", []).append(entry)
        c.info["att"].append(entry)
        # Answer first, write the record later: a rewrite costs more than a
        # round trip under emulation.
        self.rec.touch(urgent=False)
        try:
            self.serve(opcode, p)
        except struct.error:
            if not opcode & 0x40 and opcode not in (MTU_RSP, ERROR_RSP, CONFIRM):
                self.att_error(opcode, 0, E_INVALID_PDU)

    def serve(self, opcode, p):
        c = self.conn
        a = self.args
        if FAILING_DISCOVERY.get(a.scenario) == opcode and len(p) >= 3:
            return self.att_error(opcode, struct.unpack_from("<H", p, 1)[0], E_INSUFFICIENT_AUTHENTICATION)
        if opcode == MTU_REQ:
            client = struct.unpack_from("<H", p, 1)[0]
            c.info["client_mtu"] = client
            if a.scenario == "mtu-reject":
                return self.att_error(opcode, 0, E_REQUEST_NOT_SUPPORTED)
            self.att_send(bytes([MTU_RSP]) + u16(SERVER_MTU))
            self.set_mtu(client)
        elif opcode == MTU_RSP:
            other = struct.unpack_from("<H", p, 1)[0]
            if "asked_mtu" in c.info:
                c.info["asked_mtu"]["answer"] = {"rsp": other}
            self.set_mtu(other)
        elif opcode == ERROR_RSP:
            req, handle, code = struct.unpack_from("<BHB", p, 1)
            if req == MTU_REQ and "asked_mtu" in c.info:
                c.info["asked_mtu"]["answer"] = {"error": code}
            if req == READ_REQ and c.flood_asking:
                c.flood_asking = False
                c.info["flood"]["answers"].append({"t": self.rec.now(), "pdu": p.hex()})
        elif opcode == CONFIRM:
            if c.awaiting_confirm:
                c.awaiting_confirm = False
                for s in reversed(c.info["samples"]):
                    if s["kind"] == "indicate":
                        s["confirmed"] = True
                        break
        elif opcode == FIND_INFO_REQ:
            self.find_information(p)
        elif opcode == FIND_BY_TYPE_REQ:
            self.find_by_type_value(p)
        elif opcode == READ_BY_TYPE_REQ:
            self.read_by_type(p)
        elif opcode == READ_BY_GROUP_REQ:
            self.read_by_group_type(p)
        elif opcode in (READ_REQ, READ_BLOB_REQ):
            handle = struct.unpack_from("<H", p, 1)[0]
            if a.scenario == "read-never-answered" and self.wind and handle == self.wind.handle:
                # No response at all; the link stays up.
                c.info.setdefault("unanswered", []).append({"t": self.rec.now(), "pdu": p.hex()})
                self.rec.touch()
                return
            offset = struct.unpack_from("<H", p, 3)[0] if opcode == READ_BLOB_REQ else 0
            attr = self.db.get(handle)
            if attr is None:
                return self.att_error(opcode, handle, E_INVALID_HANDLE)
            if not attr.readable:
                return self.att_error(opcode, handle, E_READ_NOT_PERMITTED)
            value = self.read_value(attr)
            if offset > len(value):
                return self.att_error(opcode, handle, E_INVALID_OFFSET)
            rsp = READ_RSP if opcode == READ_REQ else READ_BLOB_RSP
            self.att_send(bytes([rsp]) + value[offset:offset + c.mtu - 1])
        elif opcode in (WRITE_REQ, WRITE_CMD):
            self.write(opcode, p)
        elif opcode & 0x40 or opcode in (NOTIFY, INDICATE):
            pass  # commands and notifications want no answer
        else:
            self.att_error(opcode, 0, E_REQUEST_NOT_SUPPORTED)

    def set_mtu(self, other):
        c = self.conn
        c.mtu = max(DEFAULT_MTU, min(SERVER_MTU, other))
        c.info["mtu"] = c.mtu

    @staticmethod
    def read_value(attr):
        return attr.value

    @staticmethod
    def _range(p):
        return struct.unpack_from("<HH", p, 1)

    def _check_range(self, opcode, start, end):
        if start == 0 or start > end:
            self.att_error(opcode, start, E_INVALID_HANDLE)
            return False
        return True

    def _in_range(self, start, end):
        return [x for x in self.db.attrs if start <= x.handle <= end]

    def find_information(self, p):
        start, end = self._range(p)
        if not self._check_range(FIND_INFO_REQ, start, end):
            return
        found = self._in_range(start, end)
        if not found:
            return self.att_error(FIND_INFO_REQ, start, E_ATTRIBUTE_NOT_FOUND)
        width = len(found[0].type)
        body = b""
        for x in found:
            if len(x.type) != width or 2 + len(body) + 2 + width > self.conn.mtu:
                break
            body += u16(x.handle) + x.type
        self.att_send(bytes([FIND_INFO_RSP, 1 if width == 2 else 2]) + body)

    def find_by_type_value(self, p):
        start, end = self._range(p)
        atype = p[5:7]
        value = p[7:]
        if len(atype) != 2:
            raise struct.error("short")
        if not self._check_range(FIND_BY_TYPE_REQ, start, end):
            return
        body = b""
        for x in self._in_range(start, end):
            if x.type == atype and x.value == value:
                if 1 + len(body) + 4 > self.conn.mtu:
                    break
                body += u16(x.handle) + u16(x.end)
        if not body:
            return self.att_error(FIND_BY_TYPE_REQ, start, E_ATTRIBUTE_NOT_FOUND)
        self.att_send(bytes([FIND_BY_TYPE_RSP]) + body)

    def read_by_type(self, p):
        start, end = self._range(p)
        atype = p[5:]
        if len(atype) not in (2, 16):
            return self.att_error(READ_BY_TYPE_REQ, start, E_INVALID_PDU)
        if not self._check_range(READ_BY_TYPE_REQ, start, end):
            return
        match = [x for x in self._in_range(start, end) if x.type == atype]
        if not match:
            return self.att_error(READ_BY_TYPE_REQ, start, E_ATTRIBUTE_NOT_FOUND)
        if not match[0].readable:
            return self.att_error(READ_BY_TYPE_REQ, match[0].handle, E_READ_NOT_PERMITTED)
        mtu = self.conn.mtu
        first = self.read_value(match[0])[:min(253, mtu - 4)]
        width = len(first)
        body = b""
        for x in match:
            v = self.read_value(x)[:min(253, mtu - 4)] if x.readable else None
            if v is None or len(v) != width or 2 + len(body) + 2 + width > mtu:
                break
            body += u16(x.handle) + v
        self.att_send(bytes([READ_BY_TYPE_RSP, 2 + width]) + body)

    def read_by_group_type(self, p):
        start, end = self._range(p)
        gtype = p[5:]
        if len(gtype) not in (2, 16):
            return self.att_error(READ_BY_GROUP_REQ, start, E_INVALID_PDU)
        if not self._check_range(READ_BY_GROUP_REQ, start, end):
            return
        if gtype not in (u16(PRIMARY_SERVICE), u16(0x2801)):
            return self.att_error(READ_BY_GROUP_REQ, start, E_UNSUPPORTED_GROUP_TYPE)
        match = [x for x in self._in_range(start, end) if x.type == gtype]
        if not match:
            return self.att_error(READ_BY_GROUP_REQ, start, E_ATTRIBUTE_NOT_FOUND)
        width = len(match[0].value)
        body = b""
        for x in match:
            if len(x.value) != width or 2 + len(body) + 4 + width > self.conn.mtu:
                break
            body += u16(x.handle) + u16(x.end) + x.value
        self.att_send(bytes([READ_BY_GROUP_RSP, 4 + width]) + body)

    def write(self, opcode, p):
        handle = struct.unpack_from("<H", p, 1)[0]
        value = p[3:]
        respond = opcode == WRITE_REQ
        attr = self.db.get(handle)
        if attr is None:
            return respond and self.att_error(opcode, handle, E_INVALID_HANDLE)
        if not attr.writable:
            return respond and self.att_error(opcode, handle, E_WRITE_NOT_PERMITTED)
        if attr.type == u16(CCCD):
            if len(value) != 2:
                return respond and self.att_error(opcode, handle, E_INVALID_VALUE_LENGTH)
            attr.value = bytes(value)
            if attr is self.cccd:
                self.subscribe(struct.unpack("<H", value)[0], respond)
                return
        else:
            attr.value = bytes(value)
        if respond:
            self.att_send(bytes([WRITE_RSP]))

    def subscribe(self, bits, respond):
        c = self.conn
        props = self.args.props
        mode = None
        if bits & 0x0001 and props & PROP_NOTIFY:
            mode = "notify"
        elif bits & 0x0002 and props & PROP_INDICATE:
            mode = "indicate"
        c.info.setdefault("subscriptions", []).append({"t": self.rec.now(), "cccd": "%04x" % bits, "mode": mode})
        was = c.streaming
        c.streaming = mode
        if mode and not was:
            c.due = time.monotonic() + gap(self.args, c.next_sample)
        if mode and not was and self.args.scenario == "notify-before-write-rsp":
            # The first sample overtakes the Write Response on purpose.
            self.send_sample()
        if respond:
            self.att_send(bytes([WRITE_RSP]))


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Simulated Skyvaner wind instrument (LE peripheral, GATT server)")
    ap.add_argument("--hci", type=int, default=1, help="controller index (default 1)")
    ap.add_argument("--scenario", default="notify-read", choices=SCENARIOS)
    ap.add_argument("--record", help="JSON record file, rewritten as things happen")
    ap.add_argument("--name", default="Skyvaner", help="advertised local name and GAP device name")
    ap.add_argument("--no-name", action="store_true", help="advertise no name at all")
    ap.add_argument("--name-in", choices=["adv", "scanrsp"], help="where the name goes (default adv)")
    ap.add_argument("--name-type", choices=["complete", "short"], default="complete")
    ap.add_argument("--adv-pad", nargs="?", const="zeros", choices=["zeros", "broken"],
                    help="fill the advertising data to 31 bytes: with zeros (the default of the option), "
                         "or with a last structure whose length runs past the end")
    ap.add_argument("--props", type=lambda s: int(s, 16), help="0xCC91 properties, hex (default 12)")
    ap.add_argument("--other-characteristics", type=int, default=0, metavar="N",
                    help="characteristics of the wind service before the wind one (default 0)")
    ap.add_argument("--samples", type=int, help="samples per connection, 0 = endless (default 10)")
    ap.add_argument("--interval-ms", type=float, help="time between samples (default 100)")
    ap.add_argument("--phases", metavar="N@MS,S s,...",
                    help="samples in phases: N samples MS apart, pauses of S seconds (e.g. 200@50,13s,2000@0); "
                         "overrides --samples and --interval-ms")
    ap.add_argument("--values", help="sample values as HEX,HEX,... (overrides --samples and --seed)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the generated values")
    ap.add_argument("--read-value", default="ffd2043702",
                    help="what a read of 0xCC91 returns before the first sample (default: 123.4 deg, 5.67)")
    ap.add_argument("--disconnect-after", type=float, metavar="SECONDS",
                    help="end each link this long after it came up (reason 0x13)")
    ap.add_argument("--disconnect-after-samples", type=int, metavar="N",
                    help="end each link once N samples have left (reason 0x13)")
    ap.add_argument("--connections", type=int, default=0,
                    help="exit after this many links have ended (default 0: never)")
    ap.add_argument("--demo", action="store_true", help="plausible wind at 4 Hz, forever")
    ap.add_argument("--busy-timeout", type=float, default=5.0, help="how long to retry a busy adapter")
    ap.add_argument("--cpu", default="24,40,0,400", metavar="MIN,MAX,LAT,TO",
                    help="conn-param-update: requested interval min/max (1.25 ms), latency, timeout (10 ms)")
    ap.add_argument("--unsubscribed-flood", type=int, default=0, metavar="N",
                    help="after connecting, N notifications of a handle never subscribed (the device name's)")
    ap.add_argument("--flood-ask-every", type=int, default=100, metavar="K",
                    help="during the flood, a Read Request to the central after every K notifications")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args(argv)
    if a.name_in is None:
        a.name_in = "scanrsp" if a.scenario == "scanrsp-name" else "adv"
    if a.props is None:
        a.props = PROP_INDICATE if a.scenario == "indicate-only" else (
            PROP_NOTIFY if a.scenario == "notify-only" else PROP_READ | PROP_NOTIFY)
    if a.demo:
        a.samples = 0 if a.samples is None else a.samples
        a.interval_ms = 250 if a.interval_ms is None else a.interval_ms
    if a.samples is None:
        a.samples = 500 if a.scenario == "flood" else 10
    if a.interval_ms is None:
        a.interval_ms = 0 if a.scenario == "flood" else 100
    a.gaps = None
    if a.phases:
        a.gaps = parse_phases(a.phases)
        a.samples = len(a.gaps) - 1
    a.cpu_min, a.cpu_max, a.cpu_latency, a.cpu_timeout = (int(x) for x in a.cpu.split(","))
    return a


def main(argv):
    args = parse_args(argv)
    inst = Instrument(args)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        return inst.run()
    except h.HciError as e:
        inst.rec.data["errors"].append({"t": inst.rec.now(), "hci": str(e)})
        h.eprint("instrument: %s" % e)
        return 1
    finally:
        inst.rec.flush(force=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
