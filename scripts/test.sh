#!/usr/bin/env bash
# Builds and runs every test: unit and command-line tests in a normal build and
# under AddressSanitizer+UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer, the fuzz targets briefly, the .deb, service unit and demo,
# the scenarios against the real Linux kernel in a VM, and the deployment
# rehearsal (the package installed and run as a service under systemd in the
# VM). Installs what it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 clang-14 libclang-rt-14-dev ccache

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DSKYVANER_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== release build"
configure build/test -DCMAKE_BUILD_TYPE=Release -DSKYVANER_BENCH=ON
ctest --test-dir build/test --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== ThreadSanitizer"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L unit

echo "== fuzz targets"
CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_FUZZ=ON \
  -DSKYVANER_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "-- $(basename "$f")"
  mkdir -p "build/fuzz/corpus/$(basename "$f")"
  "$f" -max_total_time="${FUZZ_SECONDS:-20}" -close_fd_mask=2 "build/fuzz/corpus/$(basename "$f")" 2>&1 | tail -n 2
done

echo "== package, service unit and demo"
tests/packaging/run.sh build/test

if [ -x tests/scenarios/run.sh ]; then
  echo "== scenarios in the VM"
  tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed
fi
# --- ARM: arm64 and armhf ------------------------------------------------------
# The three packages (scripts/packages.sh), the unit and command-line tests of
# both cross builds under qemu's user-mode emulation, the ARM packages checked
# like amd64's, and the scenarios in the ARM VM (Debian's arm64 kernel under
# qemu-system-aarch64) with the packaged arm64 program and then the packaged
# armhf one (the kernel's 32-bit compatibility path). SKYVANER_SKIP_ARM_VM=1
# skips the ARM VM for a quicker local run; CI never sets it.
scripts/deps.sh qemu-user-static crossbuild-essential-arm64 crossbuild-essential-armhf
echo "== packages for amd64, arm64 and armhf"
scripts/packages.sh
echo "== deployment rehearsal: the amd64 package under systemd in the VM"
tests/rehearsal/run.sh amd64 build/test/tests/skyvaner-bridge-feed
for arch in arm64 armhf; do
  echo "== $arch: unit and command-line tests under emulation"
  configure "build/test-$arch" --toolchain "cmake/toolchain-$arch.cmake" -DCMAKE_BUILD_TYPE=Release
  ctest --test-dir "build/test-$arch" --output-on-failure -j"$jobs"
done
echo "== packages of all three architectures"
for dir in build/release build/release-arm64 build/release-armhf; do
  tests/packaging/test_package.sh "$dir"
done
if [ "${SKYVANER_SKIP_ARM_VM:-0}" = 1 ]; then
  echo "== scenarios in the ARM VM: SKIPPED (SKYVANER_SKIP_ARM_VM=1)"
else
  echo "== deployment rehearsal in the ARM VM: the arm64 package under systemd"
  tests/rehearsal/run.sh arm64 build/test-arm64/tests/skyvaner-bridge-feed
  for arch in arm64 armhf; do
    echo "== scenarios in the ARM VM (arm64 kernel), $arch program"
    TESTBED_ARCH=arm64 tests/scenarios/run.sh "build/release-$arch/pkg-root/usr/bin/skyvaner-bridge" \
      "build/test-$arch/tests/skyvaner-bridge-feed"
  done
fi
echo "all tests passed"
