#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages named on the command line that are not there yet.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# On a shared machine another apt may hold the locks: wait for it (up to 10
# minutes) rather than fail the run.
for try in $(seq 60); do
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq && break
  [ "$try" -lt 60 ] || exit 1
  sleep 10
done
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
