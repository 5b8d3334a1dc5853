#!/bin/bash
# Guest side: what the system-call filter's probe meets on the kernel the VM
# booted, with or without its 32-bit system call entry (kernels from 6.7 on
# turn it off with ia32_emulation=0), then the command-line tests' filter
# class on the same kernel.
#
#   TESTBED_RELEASE=trixie TESTBED_APPEND=ia32_emulation=0 \
#     tests/testbed/vm/run.sh tests/testbed/abi_guest.sh build/test
set -u
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
echo "kernel $(uname -r) ($(uname -m)), command line: $(cat /proc/cmdline)"
rc=0
for call in threads foreign-abi x32; do
  out=$("$build/tests/sandbox_probe" "$call" 2>&1)
  st=$?
  if [ $st -gt 128 ]; then
    how="killed by SIG$(kill -l $((st - 128)))"
  else
    how="exit $st"
  fi
  echo "sandbox_probe $call: $how${out:+, said: $out}"
done
echo "-- command-line tests: SystemCallFilter ($build)"
BRIDGE=$build/skyvaner-bridge FEED=$build/tests/skyvaner-bridge-feed PROBE=$build/tests/sandbox_probe \
  /usr/bin/python3 "$here/../cli/test_cli.py" -v SystemCallFilter 2>&1 || rc=1
exit $rc
