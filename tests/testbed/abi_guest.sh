#!/bin/bash
# SPDX-License-Identifier: MIT
# Guest side: what the system-call filter's probe meets on the kernel the VM
# booted, with or without its 32-bit system call entry (kernels from 6.7 on
# turn it off with ia32_emulation=0), then the command-line tests' filter
# class on the same kernel.
#
#   TESTBED_RELEASE=trixie TESTBED_APPEND=ia32_emulation=0 \
#     tests/testbed/vm/run.sh tests/testbed/abi_guest.sh build/test
set -u
build=$(realpath "$1")
# An extracted root has no grep: bash's own matching.
cmdline=" $(< /proc/cmdline) "
no_ia32=0
[[ $cmdline == *" ia32_emulation=0 "* ]] && no_ia32=1
here=$(cd "$(dirname "$0")" && pwd)
echo "kernel $(uname -r) ($(uname -m)), command line: $(cat /proc/cmdline)"
rc=0
for call in ia32-entry threads foreign-abi x32; do
  out=$("$build/tests/sandbox_probe" "$call" 2>&1)
  st=$?
  if [ $st -gt 128 ]; then
    how="killed by SIG$(kill -l $((st - 128)))"
  else
    how="exit $st"
  fi
  echo "sandbox_probe $call: $how${out:+, said: $out}"
  # Booted without the entry, the kernel must really lack it, or the tests
  # below would not show the case they are here for.
  if [ "$call" = ia32-entry ] && [ $no_ia32 = 1 ] && [ "$how" != "killed by SIGSEGV" ]; then
    echo "FAIL: ia32_emulation=0, yet the 32-bit entry answered"
    rc=1
  fi
done
echo "-- command-line tests: SystemCallFilter ($build)"
BRIDGE=$build/skyvaner-bridge FEED=$build/tests/skyvaner-bridge-feed PROBE=$build/tests/sandbox_probe \
  /usr/bin/python3 "$here/../cli/test_cli.py" -v SystemCallFilter > "$RESULTS/abi-cli.txt" 2>&1 || rc=1
cat "$RESULTS/abi-cli.txt"
if [ $no_ia32 = 1 ] && [[ $(< "$RESULTS/abi-cli.txt") != *"skipped 'this kernel has no 32-bit system call entry"* ]]; then
  echo "FAIL: the filter's tests did not say they skip the 32-bit entry"
  rc=1
fi
exit $rc
