#!/usr/bin/python3 -S
# SPDX-License-Identifier: MIT
"""Holds one adapter's HCI user channel, so that anything else that tries
to open it meets "busy" (EBUSY). Prints "held" once bound.

  hold_adapter.py --hci 0 --seconds 30
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hcisock as h  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description="hold an adapter's HCI user channel")
    ap.add_argument("--hci", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--busy-timeout", type=float, default=5.0)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(0))
    try:
        sock = h.open_user_channel(args.hci, args.busy_timeout)
    except OSError as e:
        print("hold_adapter: %s" % e, file=sys.stderr)
        return 1
    print("held", flush=True)
    time.sleep(args.seconds)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
