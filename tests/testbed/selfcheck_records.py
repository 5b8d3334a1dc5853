#!/usr/bin/python3 -S
# SPDX-License-Identifier: MIT
"""Checks the instrument records that selfcheck.sh leaves in RESULTS_DIR:
each scenario did to the probe central what it claims to do.

  selfcheck_records.py RESULTS_DIR [--quick]
"""

import json
import os
import sys

res = sys.argv[1]


def rec(name, n=0):
    r = json.load(open(os.path.join(res, name + ".json")))
    return r, r["connections"][n]


def att(c, direction, name):
    return [a for a in c["att"] if a["dir"] == direction and a["name"] == name]


def probe_samples(name):
    with open(os.path.join(res, name + ".txt")) as f:
        return [line.split(" ")[1] for line in f if line.startswith("sample ")]


def check(name, ok, detail=""):
    ok = bool(ok)
    print("%-26s %s %s" % (name, "ok" if ok else "FAILED", "" if ok else detail))
    return ok


r, c = rec("notify-read")
results = [
    check("notify-read", c["peer_address"] == "00:AA:01:00:00:00"
          and c["disconnect"]["reason_hex"] == "0x13" and c["disconnect"]["initiated_by"] == "central"
          and [a["value"] for a in att(c, "rx", "WriteReq")] == ["0100"] and c["mtu"] == 247
          and probe_samples("notify-read") == r["values"][:3] == [s["value"] for s in c["samples"]][:3], c),
]

for pad, tail in (("zeros", "00" * 24), ("broken", "19ff" + bytes(range(1, 23)).hex())):
    r, c = rec("adv-pad-" + pad)
    results.append(check("adv-pad-" + pad, r["adv_data"] == "020106030390cc" + tail
                         and r["scan_rsp_data"] == "0909536b7976616e6572" and len(c["samples"]) >= 1, r["adv_data"]))

if sys.argv[2:] == ["--quick"]:
    print("%d passed, %d failed" % (results.count(True), results.count(False)))
    sys.exit(0 if all(results) else 1)

r, c = rec("notify-only")
results.append(check("notify-only", r["props"] == "0x10" and not att(c, "rx", "ReadReq")
                     and len(c["samples"]) == 3, c["att"]))

r, c = rec("read-fails")
results.append(check("read-fails", [e["pdu"] for e in att(c, "tx", "ErrorRsp")][-1:] == ["010a060002"]
                     and len(c["samples"]) == 3, c["att"]))

r, c = rec("no-service")
results.append(check("no-service", r["wind_value_handle"] is None and not c["samples"], c))

r, c = rec("decoys")
results.append(check("decoys", len(r["decoy_handles"]) == 7 and not r.get("decoy_access")
                     and probe_samples("decoys") == r["values"], r.get("decoy_access")))

r, c = rec("indicate-only")
results.append(check("indicate-only", len(c["samples"]) == 3 and c["subscriptions"][0]["cccd"] == "0002"
                     and all(s["kind"] == "indicate" and s["confirmed"] for s in c["samples"]), c["samples"]))

r, c = rec("no-cccd")
results.append(check("no-cccd", r["wind_cccd_handle"] is None and not att(c, "rx", "WriteReq"), c["att"]))

r, c = rec("mtu-reject")
results.append(check("mtu-reject", c["mtu"] == 23 and att(c, "tx", "ErrorRsp")[0]["pdu"] == "0102000006", c["att"]))

r, c = rec("notify-before-write-rsp")
order = [a["name"] for a in c["att"] if a["dir"] == "tx" and a["name"] in ("WriteRsp", "HandleValueNtf")]
results.append(check("notify-before-write-rsp", order[:2] == ["HandleValueNtf", "WriteRsp"]
                     and probe_samples("notify-before-write-rsp") == r["values"], order))

r, c = rec("conn-param-update")
results.append(check("conn-param-update", c["conn_param_update"]["result"] == 0, c.get("conn_param_update")))

r, c = rec("asks-mtu")
results.append(check("asks-mtu", c["asked_mtu"]["answer"] == {"rsp": 247}, c.get("asked_mtu")))

r, c = rec("short-samples")
results.append(check("short-samples", [s.get("short", False) for s in c["samples"]] == [False, False, True] * 2
                     and probe_samples("short-samples") == r["values"], c["samples"]))

r, c = rec("read-never-answered")
reads = att(c, "rx", "ReadReq")
after = c["att"][c["att"].index(reads[0]) + 1:] if reads else None
results.append(check("read-never-answered", [e["pdu"] for e in c.get("unanswered", [])] == ["0a0600"]
                     and len(reads) == 1 and after == [] and not c["samples"]
                     and c["disconnect"]["reason_hex"] == "0x13" and c["disconnect"]["initiated_by"] == "central",
                     c["att"]))

r, c = rec("flood")
results.append(check("flood", probe_samples("flood") == r["values"] == [s["value"] for s in c["samples"]]
                     and len(r["values"]) == 150, len(c["samples"])))

r, c = rec("disconnect-after")
d = c["disconnect"]
results.append(check("disconnect-after", d["reason_hex"] == "0x13" and d["initiated_by"] == "instrument"
                     and 3.9 < d["t"] - c["t"] < 6.0 and c["samples"], d))

r = json.load(open(os.path.join(res, "reconnect.json")))
c1, c2 = (r["connections"] + [None, None])[:2]
results.append(check("reconnect", c1 and c2 and c1["disconnect"]["reason_hex"] == "0x13"
                     and c1["disconnect"]["initiated_by"] == "instrument" and len(c1["samples"]) == 2
                     and len(c2["samples"]) == 2 and c2["disconnect"]["initiated_by"] == "instrument",
                     r["connections"]))

print("%d passed, %d failed" % (results.count(True), results.count(False)))
sys.exit(0 if all(results) else 1)
