#!/usr/bin/env bash
# Builds and runs every test: unit and command-line tests in a normal build and
# under AddressSanitizer+UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer, the fuzz targets briefly, the .deb, service unit and demo,
# and the scenarios against the real Linux kernel in a VM. Installs what it
# needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 clang-14 libclang-rt-14-dev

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
echo "all tests passed"
