#!/usr/bin/env bash
# Builds and runs every test: unit and command-line tests in a normal build and
# under AddressSanitizer+UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer, the fuzz targets briefly, the .deb, service unit and demo,
# and the scenarios against the real Linux kernel in a VM. Installs what it
# needs with apt-get.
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

scripts/deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 clang-14 libclang-rt-14-dev ccache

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
CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANER_FUZZ=ON \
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

if [ -x tests/scenarios/run.sh ]; then
  stage "scenarios in the VM"
  tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed
fi
# --- ARM: arm64 and armhf ------------------------------------------------------
# The ARM packages (scripts/packages.sh; amd64's is built and checked above),
# the unit and command-line tests of both cross builds under qemu's user-mode
# emulation, the ARM packages checked like amd64's, and the scenarios in the ARM VM (Debian's arm64 kernel under
# qemu-system-aarch64) with the packaged arm64 program and then the packaged
# armhf one (the kernel's 32-bit compatibility path). SKYVANER_SKIP_ARM_VM=1
# skips the ARM VM for a quicker local run; CI never sets it.
scripts/deps.sh qemu-user-static crossbuild-essential-arm64 crossbuild-essential-armhf
stage "packages for arm64 and armhf"
scripts/packages.sh arm64 armhf
for arch in arm64 armhf; do
  stage "$arch: unit and command-line tests under emulation"
  configure "build/test-$arch" --toolchain "cmake/toolchain-$arch.cmake" -DCMAKE_BUILD_TYPE=Release
  ctest --test-dir "build/test-$arch" --output-on-failure -j"$jobs"
done
stage "packages of arm64 and armhf"
for arch in arm64 armhf; do
  tests/packaging/test_package.sh "$arch"
done
if [ "${SKYVANER_SKIP_ARM_VM:-0}" = 1 ]; then
  echo "== scenarios in the ARM VM: SKIPPED (SKYVANER_SKIP_ARM_VM=1)"
else
  # Both programs at once, in a VM each: the scenarios mostly wait on the
  # emulated radios (a run keeps about half a core busy), so two side by
  # side take little longer than one.
  stage "scenarios in the ARM VM (arm64 kernel), arm64 and armhf programs side by side"
  TESTBED_ARCH=arm64 tests/testbed/vm/prepare.sh >/dev/null
  pids=()
  for arch in arm64 armhf; do
    TESTBED_ARCH=arm64 tests/scenarios/run.sh "build/release-$arch/pkg-root/usr/bin/skyvaner-bridge" \
      "build/test-$arch/tests/skyvaner-bridge-feed" >"build/scenarios-arm-$arch.log" 2>&1 &
    pids+=($!)
  done
  failed=()
  for i in 0 1; do wait "${pids[$i]}" || failed+=("$([ $i = 0 ] && echo arm64 || echo armhf)"); done
  for arch in arm64 armhf; do
    echo "-- $arch program"
    cat "build/scenarios-arm-$arch.log"
  done
  [ ${#failed[@]} = 0 ] || { echo "scenarios in the ARM VM failed: ${failed[*]}" >&2; exit 1; }
fi
echo "all tests passed"
