# SPDX-License-Identifier: MIT
"""HCI user channel access for the test bed's Python tools (stdlib only).

Debian's python3 cannot bind the user channel through its socket module, so
the socket is made and bound with libc through ctypes and then wrapped.
Packets are H4-framed: one type byte, then the HCI packet.
"""

import collections
import ctypes
import errno
import os
import select
import socket
import struct
import sys
import time

AF_BLUETOOTH = 31
BTPROTO_HCI = 1
HCI_CHANNEL_USER = 1
HCIDEVDOWN = 0x400448CA  # _IOW('H', 202, int)
HCIGETDEVINFO = 0x800448D3  # _IOR('H', 211, int)

H4_COMMAND = 0x01
H4_ACL = 0x02
H4_EVENT = 0x04

EVT_DISCONNECTION_COMPLETE = 0x05
EVT_COMMAND_COMPLETE = 0x0E
EVT_COMMAND_STATUS = 0x0F
EVT_NUMBER_OF_COMPLETED_PACKETS = 0x13
EVT_LE_META = 0x3E

CID_ATT = 0x0004
CID_LE_SIGNALING = 0x0005
CID_SMP = 0x0006


def op(ogf, ocf):
    return (ogf << 10) | ocf


RESET = op(0x03, 0x0003)
SET_EVENT_MASK = op(0x03, 0x0001)
READ_BUFFER_SIZE = op(0x04, 0x0005)
READ_BD_ADDR = op(0x04, 0x0009)
DISCONNECT = op(0x01, 0x0006)
LE_SET_EVENT_MASK = op(0x08, 0x0001)
LE_READ_BUFFER_SIZE = op(0x08, 0x0002)
LE_SET_ADV_PARAMS = op(0x08, 0x0006)
LE_SET_ADV_DATA = op(0x08, 0x0008)
LE_SET_SCAN_RSP_DATA = op(0x08, 0x0009)
LE_SET_ADV_ENABLE = op(0x08, 0x000A)
LE_SET_SCAN_PARAMS = op(0x08, 0x000B)
LE_SET_SCAN_ENABLE = op(0x08, 0x000C)
LE_CREATE_CONNECTION = op(0x08, 0x000D)
LE_REMOTE_CONN_PARAM_REPLY = op(0x08, 0x0020)

# Everything the stack cares about, LE meta included.
EVENT_MASK_ALL = 0x3DBFF807FFFBFFFF
# Connection Complete, Advertising Report, Connection Update Complete,
# Read Remote Features Complete, LTK Request, Remote Connection Parameter
# Request, Data Length Change.
LE_EVENT_MASK = 0x000000000000007F

_libc = ctypes.CDLL(None, use_errno=True)


def bdaddr_str(raw):
    return ":".join("%02X" % b for b in reversed(raw))


def bdaddr_raw(text):
    return bytes(reversed([int(x, 16) for x in text.split(":")]))


class HciError(Exception):
    pass


def open_user_channel(index, busy_timeout=5.0):
    """Takes adapter `index` down and binds its user channel.

    Just after a controller appears the kernel's own set-up holds it for a
    moment, so EBUSY (and ENODEV before it is registered) are retried.
    """
    deadline = time.monotonic() + busy_timeout
    while True:
        fd = _libc.socket(AF_BLUETOOTH, socket.SOCK_RAW | socket.SOCK_CLOEXEC, BTPROTO_HCI)
        if fd < 0:
            e = ctypes.get_errno()
            raise OSError(e, "HCI socket: " + os.strerror(e))
        _libc.ioctl(fd, ctypes.c_ulong(HCIDEVDOWN), ctypes.c_ulong(index))
        addr = struct.pack("<HHH", AF_BLUETOOTH, index, HCI_CHANNEL_USER)
        buf = ctypes.create_string_buffer(addr, len(addr))
        if _libc.bind(fd, buf, len(addr)) == 0:
            return socket.socket(fileno=fd)
        e = ctypes.get_errno()
        os.close(fd)
        if e in (errno.EBUSY, errno.ENODEV, errno.EALREADY) and time.monotonic() < deadline:
            time.sleep(0.1)
            continue
        raise OSError(e, "bind hci%d user channel: %s" % (index, os.strerror(e)))


def device_info(index):
    """struct hci_dev_info of adapter `index` (HCIGETDEVINFO) as bytes, None
    when the adapter is not there. Takes nothing down and binds nothing."""
    fd = _libc.socket(AF_BLUETOOTH, socket.SOCK_RAW | socket.SOCK_CLOEXEC, BTPROTO_HCI)
    if fd < 0:
        e = ctypes.get_errno()
        raise OSError(e, "HCI socket: " + os.strerror(e))
    try:
        info = ctypes.create_string_buffer(struct.pack("<H", index), 128)  # struct hci_dev_info, 92 bytes
        if _libc.ioctl(fd, ctypes.c_ulong(HCIGETDEVINFO), info) != 0:
            return None
        return info.raw[:92]
    finally:
        os.close(fd)


def device_address(index):
    """The address the kernel lists for adapter `index`, None while it is
    unknown (all zero) or the adapter is not there. Read-only."""
    info = device_info(index)
    raw = info[10:16] if info else b""  # after dev_id and name[8]
    return bdaddr_str(raw) if any(raw) else None


def device_flags(index):
    """The kernel's flags of adapter `index` (bit 0: UP), None when it is not
    there. Read-only."""
    info = device_info(index)
    return struct.unpack_from("<I", info, 16)[0] if info else None


class Hci:
    """One controller on the user channel: commands, events, LE ACL.

    poll() hands out ("event", code, params) and ("l2cap", handle, cid,
    payload) items. ACL flow control is done here: the controller's LE
    buffers are counted and freed by Number Of Completed Packets.
    """

    def __init__(self, index, busy_timeout=5.0, log=None):
        self.index = index
        self.sock = open_user_channel(index, busy_timeout)
        self.log = log or (lambda *a: None)
        self.backlog = collections.deque()
        self.acl_len = 27
        self.acl_credits = 1
        self.acl_total = 1
        self.inflight = collections.Counter()
        self.txq = collections.deque()
        self.rx = {}
        self.address = None

    def fileno(self):
        return self.sock.fileno()

    def close(self):
        self.sock.close()

    # -- raw packets --
    def _read(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return None
        return self.sock.recv(4096)

    def _write(self, data):
        self.sock.send(data)

    # -- commands --
    def command(self, opcode, params=b"", timeout=3.0, check=True):
        """Sends one command, returns its return parameters (Command
        Complete, status first) or the status byte (Command Status)."""
        self._write(struct.pack("<BHB", H4_COMMAND, opcode, len(params)) + params)
        deadline = time.monotonic() + timeout
        while True:
            pkt = self._read(deadline - time.monotonic())
            if pkt is None:
                raise HciError("command 0x%04x: no answer" % opcode)
            if pkt[0] == H4_EVENT and len(pkt) >= 3:
                code, params_in = pkt[1], pkt[3:]
                if code == EVT_COMMAND_COMPLETE and len(params_in) >= 3:
                    if struct.unpack_from("<H", params_in, 1)[0] == opcode:
                        ret = params_in[3:]
                        if check and ret and ret[0] != 0:
                            raise HciError("command 0x%04x: status 0x%02x" % (opcode, ret[0]))
                        return ret
                elif code == EVT_COMMAND_STATUS and len(params_in) >= 4:
                    if struct.unpack_from("<H", params_in, 2)[0] == opcode:
                        if check and params_in[0] != 0:
                            raise HciError("command 0x%04x: status 0x%02x" % (opcode, params_in[0]))
                        return params_in[0]
            self.backlog.extend(self._digest(pkt))

    def setup(self):
        """Reset (controller state outlives a user-channel session), event
        masks, LE buffer size."""
        self.command(RESET)
        self.command(SET_EVENT_MASK, struct.pack("<Q", EVENT_MASK_ALL))
        self.command(LE_SET_EVENT_MASK, struct.pack("<Q", LE_EVENT_MASK))
        ret = self.command(LE_READ_BUFFER_SIZE)
        length, count = struct.unpack_from("<HB", ret, 1)
        if length == 0 or count == 0:
            ret = self.command(READ_BUFFER_SIZE)
            length, _, count, _ = struct.unpack_from("<HBHH", ret, 1)
        self.acl_len, self.acl_credits, self.acl_total = length, count, count
        self.address = bdaddr_str(self.command(READ_BD_ADDR)[1:7])

    # -- incoming --
    def poll(self, timeout):
        """Next item, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not self.backlog:
            pkt = self._read(deadline - time.monotonic())
            if pkt is None:
                return None
            self.backlog.extend(self._digest(pkt))
        return self.backlog.popleft()

    def _digest(self, pkt):
        if not pkt:
            return []
        if pkt[0] == H4_EVENT and len(pkt) >= 3:
            code, params = pkt[1], pkt[3:3 + pkt[2]]
            if code == EVT_NUMBER_OF_COMPLETED_PACKETS:
                self._completed(params)
                return []
            if code == EVT_DISCONNECTION_COMPLETE and len(params) >= 3 and params[0] == 0:
                self._flush(struct.unpack_from("<H", params, 1)[0])
            return [("event", code, params)]
        if pkt[0] == H4_ACL and len(pkt) >= 5:
            return self._acl_in(pkt[1:])
        self.log("dropped packet %s" % pkt.hex())
        return []

    def _completed(self, params):
        if not params:
            return
        n = params[0]
        for i in range(n):
            if len(params) < 1 + 4 * (i + 1):
                break
            handle, count = struct.unpack_from("<HH", params, 1 + 4 * i)
            done = min(count, self.inflight[handle])
            self.inflight[handle] -= done
            self.acl_credits = min(self.acl_total, self.acl_credits + done)
        self.pump()

    def _flush(self, handle):
        # The controller drops what it still had for a closed link.
        self.acl_credits = min(self.acl_total, self.acl_credits + self.inflight.pop(handle, 0))
        self.txq = collections.deque(f for f in self.txq if f[0] != handle)
        self.rx.pop(handle, None)
        self.pump()

    def _acl_in(self, data):
        hf, length = struct.unpack_from("<HH", data, 0)
        handle, pb = hf & 0x0FFF, (hf >> 12) & 0x3
        frag = data[4:4 + length]
        if pb == 0x1:
            if handle not in self.rx:
                self.log("continuation without start on 0x%03x" % handle)
                return []
            self.rx[handle] += frag
        else:
            self.rx[handle] = bytearray(frag)
        buf = self.rx[handle]
        if len(buf) < 4:
            return []
        l2len, cid = struct.unpack_from("<HH", buf, 0)
        if len(buf) < 4 + l2len:
            return []
        del self.rx[handle]
        return [("l2cap", handle, cid, bytes(buf[4:4 + l2len]))]

    # -- outgoing ACL --
    def send_l2cap(self, handle, cid, payload):
        frame = struct.pack("<HH", len(payload), cid) + payload
        pb = 0x0  # first fragment, non-flushable, as LE wants from a host
        for off in range(0, len(frame), self.acl_len):
            chunk = frame[off:off + self.acl_len]
            hdr = struct.pack("<BHH", H4_ACL, handle | (pb << 12), len(chunk))
            self.txq.append((handle, hdr + chunk))
            pb = 0x1
        self.pump()

    def pump(self):
        while self.txq and self.acl_credits > 0:
            handle, pkt = self.txq.popleft()
            self._write(pkt)
            self.acl_credits -= 1
            self.inflight[handle] += 1

    def idle(self, handle=None):
        """True when nothing is queued or still in the controller."""
        if handle is None:
            return not self.txq and not sum(self.inflight.values())
        return not any(f[0] == handle for f in self.txq) and not self.inflight[handle]


def parse_le_connection_complete(sub, p):
    """LE (Enhanced) Connection Complete into a dict; None if too short."""
    if sub == 0x01 and len(p) >= 18:
        status, handle, role, ptype = struct.unpack_from("<BHBB", p, 0)
        peer = p[5:11]
        interval, latency, timeout = struct.unpack_from("<HHH", p, 11)
    elif sub == 0x0A and len(p) >= 30:
        status, handle, role, ptype = struct.unpack_from("<BHBB", p, 0)
        peer = p[5:11]
        interval, latency, timeout = struct.unpack_from("<HHH", p, 23)
    else:
        return None
    return {
        "status": status,
        "handle": handle,
        "role": role,
        "peer_address": bdaddr_str(peer),
        "peer_address_type": ptype,
        "interval": interval,
        "interval_ms": interval * 1.25,
        "latency": latency,
        "supervision_timeout": timeout,
        "supervision_timeout_ms": timeout * 10,
    }


def ad_structures(data):
    """Advertising data as a list of (type, bytes); stops at a bad length."""
    out, i = [], 0
    while i < len(data):
        n = data[i]
        if n == 0 or i + 1 + n > len(data):
            break
        out.append((data[i + 1], bytes(data[i + 2:i + 1 + n])))
        i += 1 + n
    return out


def eprint(*a):
    print(*a, file=sys.stderr, flush=True)
