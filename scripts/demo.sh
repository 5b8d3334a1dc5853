#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bridge with no hardware: builds it (release), boots the VM test bed with
# the simulated instrument streaming plausible wind at 4 Hz, and runs the real
# bridge there in debug mode, so the sentences scroll here. Ctrl-C ends it.
#
#   scripts/demo.sh               # print the sentences
#   scripts/demo.sh HOST:PORT     # send them as UDP datagrams instead
#
# Environment: DEMO_SECONDS=N stops after N seconds of bridge run time (CI);
# DEMO_BRIDGE=PATH runs that binary instead of building one; DEMO_TRACE=1
# records the bridge's system calls in the results folder (tests).
# As root on Debian 12 (installs what it needs with apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:-}
seconds=${DEMO_SECONDS:-0}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "demo: DEMO_SECONDS must be a number of seconds" >&2; exit 2; }

scripts/deps.sh cmake g++ make python3 >&2
# Fail before the boot, not after it, on a destination that does not resolve.
if [ -n "$dest" ]; then
  python3 -c 'import runpy, sys; sys.argv = ["", sys.argv[1]]; m = runpy.run_path("scripts/demo-forward.py")
try: m["resolve"](sys.argv[1])
except ValueError as e: sys.exit("demo: %s" % e)' "$dest"
fi

if [ -n "${DEMO_BRIDGE:-}" ]; then
  bridge=$(realpath "$DEMO_BRIDGE")
else
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j"$(nproc)" --target skyvaner-bridge >&2
  bridge=$PWD/build/release/skyvaner-bridge
fi
prepared=$(tests/testbed/vm/prepare.sh 2>&1) || { echo "$prepared" >&2; exit 1; }

if [ "$seconds" -gt 0 ]; then
  export TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-$((seconds + 200))}
else
  export TESTBED_TIMEOUT=${TESTBED_TIMEOUT:-31536000}
fi
guest=(tests/testbed/vm/run.sh scripts/demo-guest.sh "$bridge" "$seconds" "${DEMO_TRACE:-0}")
echo "demo: booting the VM test bed (about 30 s under emulation); Ctrl-C ends the demo" >&2
if [ -z "$dest" ]; then
  exec "${guest[@]}"
fi
echo "demo: sending each sentence to $dest as one UDP datagram" >&2
"${guest[@]}" | python3 scripts/demo-forward.py "$dest"
