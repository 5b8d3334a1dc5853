#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the bridge (release) and runs it with the given arguments:
#   scripts/run.sh 127.0.0.1:10110 [debug]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ make >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target skyvaner-bridge >&2
exec build/release/skyvaner-bridge "$@"
