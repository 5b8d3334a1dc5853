#!/bin/bash
# SPDX-License-Identifier: MIT
# The ARM rehearsal's guest for Debian 12: prepare_root.sh bookworm arm64
# (cache ~/.cache/skyvaner-bridge/rehearsal-bookworm-arm64-LIST). Prints the
# cache folder.
#
#   tests/rehearsal/prepare_arm64.sh
exec "$(cd "$(dirname "$0")" && pwd)/prepare_root.sh" bookworm arm64
