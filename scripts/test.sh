#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: unit and command-line tests in a normal build and
# under AddressSanitizer+UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer, the fuzz targets briefly, the .deb, service unit and demo,
# the scenarios against the real Linux kernel in a VM, and the deployment
# rehearsal (the package installed and run as a service under systemd in the
# VM). Installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage's time, listed at the end (also when a stage fails), so CI's log
# shows where a run's minutes go.
stage_name="" stage_start=$SECONDS stage_times=()
end_stage() {
  [ -n "$stage_name" ] && stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=""
}
stage() { end_stage; stage_name=$1; stage_start=$SECONDS; echo "== $1"; }
trap 'end_stage; echo "== stage times (total $SECONDS s)"; printf "%s\n" "${stage_times[@]}"' EXIT

# The fuzz targets' clang is the release's own: 14 on Debian 12, 19 on Debian 13.
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
  12) clang=14 ;;
  *) clang=19 ;;
esac
scripts/deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 "clang-$clang" "libclang-rt-$clang-dev" ccache

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DSKYVANER_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

stage "release build"
configure build/test -DCMAKE_BUILD_TYPE=Release -DSKYVANER_BENCH=ON
ctest --test-dir build/test --output-on-failure -j"$jobs"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j"$jobs"

stage "ThreadSanitizer"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L unit

stage "fuzz targets"
CXX=clang++-$clang cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_FUZZ=ON \
  -DSKYVANER_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "-- $(basename "$f")"
  mkdir -p "build/fuzz/corpus/$(basename "$f")"
  "$f" -max_total_time="${FUZZ_SECONDS:-20}" -close_fd_mask=2 "build/fuzz/corpus/$(basename "$f")" 2>&1 | tail -n 2
done

stage "package, service unit and demo"
tests/packaging/run.sh

# --- ARM: arm64 and armhf ------------------------------------------------------
# The ARM packages (scripts/packages.sh; amd64's is built and checked above),
# the test builds of both (their unit and command-line tests run in the ARM
# VM below: qemu's user mode hangs or crashes in new threads on some hosts,
# and installs no system-call filter), and the ARM packages checked like
# amd64's.
scripts/deps.sh qemu-user-static crossbuild-essential-arm64 crossbuild-essential-armhf
stage "packages for arm64 and armhf"
scripts/packages.sh arm64 armhf
stage "arm64 and armhf test builds"
for arch in arm64 armhf; do
  configure "build/test-$arch" --toolchain "cmake/toolchain-$arch.cmake" -DCMAKE_BUILD_TYPE=Release
done
stage "packages of arm64 and armhf"
for arch in arm64 armhf; do
  tests/packaging/test_package.sh "$arch"
done

# --- Without the VMs ----------------------------------------------------------------
# SKYVANER_SKIP_VM=1 stops here: only the stages above, which need no VM (the
# demo in the packaging stage is left out too). tests/debian13/run.sh runs
# them so in a Debian 13 root; CI's run on the host never sets it.
if [ "${SKYVANER_SKIP_VM:-0}" = 1 ]; then
  end_stage
  echo "-- VM stages (demo, scenarios, deployment rehearsal, ARM unit tests): SKIPPED (SKYVANER_SKIP_VM=1)"
  echo "all non-VM tests passed"
  exit 0
fi

# --- The VMs ---------------------------------------------------------------------
# The ARM builds' unit and command-line tests, the scenarios against the real
# Linux kernel (amd64, and Debian's arm64 kernel
# under qemu-system-aarch64 with the packaged arm64 program and the packaged
# armhf one, through the kernel's 32-bit compatibility layer), and the
# deployment rehearsal of the amd64 and the arm64 package under systemd.
# The same programs (built on Debian 12: one package serves both releases)
# then meet Debian 13's kernel (6.12) and C library (glibc 2.41) in the
# *-d13 lanes: the guest boots trixie's kernel with a trixie userland as its
# root (tests/testbed/vm/run.sh, TESTBED_RELEASE=trixie), and runs the test
# builds' unit and command-line tests and the scenarios there; the amd64 one
# also boots that kernel with ia32_emulation=0 (no 32-bit system call entry:
# the filter's tests say what they skip there), and the deployment rehearsal
# installs the same packages under Debian 13's systemd, amd64 and arm64.
# Beside them, the debian13 lane runs the stages above that need no VM in a
# Debian 13 root (tests/debian13/run.sh): the tests as a Debian 13 machine
# builds and runs them, and Debian 13's lintian and hardening-check on the
# packages built here.
# The VMs mostly wait on the emulated radios and on systemd (a run keeps
# about half a core busy), so they run in lanes side by side, each into a
# log of its own (build/lane-NAME.log), shown when all are done.
# SKYVANER_SKIP_ARM_VM=1 leaves out the ARM lanes, SKYVANER_SKIP_D13_VM=1 the
# Debian 13 ones, for a quicker local run; CI sets neither.
stage "VMs: scenarios and deployment rehearsal (amd64 | arm64 program | armhf program; on Debian 12 and 13)"
scripts/deps.sh systemd dbus bluez bluez-test-tools python3
# Prepared one after the other before the lanes start, so no two build a cache at once.
tests/testbed/vm/prepare.sh >/dev/null
lanes=(amd64)
arm=1 d13=1
[ "${SKYVANER_SKIP_ARM_VM:-0}" = 1 ] && { arm=0; echo "-- ARM lanes: SKIPPED (SKYVANER_SKIP_ARM_VM=1)"; }
[ "${SKYVANER_SKIP_D13_VM:-0}" = 1 ] && { d13=0; echo "-- Debian 13 lanes: SKIPPED (SKYVANER_SKIP_D13_VM=1)"; }
if [ $arm = 1 ]; then
  TESTBED_ARCH=arm64 tests/testbed/vm/prepare.sh >/dev/null
  tests/rehearsal/prepare_arm64.sh >/dev/null
  lanes+=(arm64 armhf)
fi
if [ $d13 = 1 ]; then
  TESTBED_RELEASE=trixie tests/testbed/vm/prepare.sh >/dev/null
  lanes+=(amd64-d13)
  if [ $arm = 1 ]; then
    TESTBED_RELEASE=trixie TESTBED_ARCH=arm64 tests/testbed/vm/prepare.sh >/dev/null
    lanes+=(arm64-d13 armhf-d13)
  fi
  tests/rehearsal/prepare_root.sh trixie amd64 >/dev/null
  [ $arm = 1 ] && tests/rehearsal/prepare_root.sh trixie arm64 >/dev/null
  lanes+=(debian13)
fi
lane() {
  case $1 in
    amd64)
      tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh amd64 build/test/tests/skyvaner-bridge-feed &&
        tests/autopkgtest/run.sh amd64 bookworm ;;
    arm64)
      TESTBED_ARCH=arm64 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test-arm64 &&
        TESTBED_ARCH=arm64 tests/scenarios/run.sh build/release-arm64/pkg-root/usr/bin/skyvaner-bridge \
        build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh arm64 build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/autopkgtest/run.sh arm64 bookworm ;;
    armhf)
      TESTBED_ARCH=arm64 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test-armhf &&
        TESTBED_ARCH=arm64 tests/scenarios/run.sh build/release-armhf/pkg-root/usr/bin/skyvaner-bridge \
        build/test-armhf/tests/skyvaner-bridge-feed ;;
    # Debian 13: trixie's kernel and userland (TESTBED_RELEASE=trixie).
    amd64-d13)
      export TESTBED_RELEASE=trixie
      tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test &&
        tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed &&
        TESTBED_APPEND=ia32_emulation=0 tests/testbed/vm/run.sh tests/testbed/abi_guest.sh build/test &&
        tests/rehearsal/run.sh amd64 build/test/tests/skyvaner-bridge-feed trixie &&
        tests/autopkgtest/run.sh amd64 trixie ;;
    arm64-d13)
      export TESTBED_RELEASE=trixie TESTBED_ARCH=arm64
      tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test-arm64 &&
        tests/scenarios/run.sh build/release-arm64/pkg-root/usr/bin/skyvaner-bridge \
        build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh arm64 build/test-arm64/tests/skyvaner-bridge-feed trixie &&
        tests/autopkgtest/run.sh arm64 trixie ;;
    armhf-d13)
      export TESTBED_RELEASE=trixie TESTBED_ARCH=arm64
      tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test-armhf &&
        tests/scenarios/run.sh build/release-armhf/pkg-root/usr/bin/skyvaner-bridge \
        build/test-armhf/tests/skyvaner-bridge-feed ;;
    debian13)
      tests/debian13/run.sh ;;
  esac
}
pids=()
for l in "${lanes[@]}"; do
  ( start=$SECONDS; rc=0; lane "$l" || rc=$?; echo "lane $l: exit $rc after $((SECONDS - start)) s"; exit $rc ) \
    >"build/lane-$l.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!lanes[@]}"; do wait "${pids[$i]}" || failed+=("${lanes[$i]}"); done
for l in "${lanes[@]}"; do
  echo "-- lane $l"
  cat "build/lane-$l.log"
done
[ ${#failed[@]} = 0 ] || { echo "VM lanes failed: ${failed[*]}" >&2; exit 1; }
echo "all tests passed"
