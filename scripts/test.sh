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

# Each stage's wall and CPU time (user + system of everything it ran, from
# /proc: the children this shell has waited for), listed at the end (also
# when a stage fails), so CI's log shows where a run's minutes go.
hz=$(getconf CLK_TCK)
cpu_ticks() {  # PID: its own and its waited-for children's user + system ticks
  local s f
  s=$(<"/proc/$1/stat")
  read -r -a f <<<"${s##*) }"
  echo $((f[11] + f[12] + f[13] + f[14]))
}
stage_name="" stage_start=$SECONDS stage_cpu=0 stage_times=()
row() { printf '%7d %7d  %s' "$1" $(($2 / hz)) "$3"; }  # wall s, CPU ticks, what
end_stage() {
  [ -n "$stage_name" ] || return 0
  stage_times+=("$(row $((SECONDS - stage_start)) $(($(cpu_ticks $$) - stage_cpu)) "$stage_name")")
  echo "== ${stage_times[-1]}"
  stage_name=""
}
stage() { end_stage; stage_name=$1; stage_start=$SECONDS; stage_cpu=$(cpu_ticks $$); echo "== $1"; }
lane_times=() left_out=()
report() {
  end_stage
  echo "== stage times (total $SECONDS s wall, $(($(cpu_ticks $$) / hz)) s CPU, $jobs cores)"
  echo " wall s   CPU s  stage"
  printf "%s\n" "${stage_times[@]}"
  [ ${#lane_times[@]} = 0 ] || { echo "  lanes ($lanes_at_once at a time, guest timeouts x$TESTBED_SCALE):"; printf "%s\n" "${lane_times[@]}"; }
  [ ${#left_out[@]} = 0 ] || echo "  left out on this machine ($jobs cores): ${left_out[*]}"
}
trap report EXIT

# The fuzz targets' clang is the release's own: 14 on Debian 12, 19 on Debian 13.
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
  12) clang=14 ;;
  *) clang=19 ;;
esac
scripts/deps.sh cmake g++ make libgtest-dev libbenchmark-dev python3 "clang-$clang" "libclang-rt-$clang-dev" ccache

# --- The VM lanes, and what this machine runs of them ---------------------------
# One row per lane (each lane's steps are in lane() below): its name, what
# it needs (arm: the ARM test bed, d13: the Debian 13 one), its CPU seconds
# (user + system, as measured in a run on two cores with the caches warm,
# rounded up), the CPU seconds of making its test beds and roots when they
# are not cached yet, and the cached folders that say they are (below the
# cache root, globs).
lane_table=(
  # name     needs    CPU s  cold s  cached as
  "amd64     -        1300    300    testbed-vm/current rehearsal-bookworm-amd64-*/root-systemd.list"
  "debian13  d13       600    450    debian13/root.list"
  "arm64     arm      2700    400    testbed-vm-arm64/current rehearsal-bookworm-arm64-*/root-systemd.list"
  "amd64-d13 d13      2000    350    testbed-vm-trixie/current rehearsal-trixie-amd64-*/root-systemd.list"
  "arm64-d13 arm,d13  2900    500    testbed-vm-arm64-trixie/current rehearsal-trixie-arm64-*/root-systemd.list"
  "armhf     arm       900      0    testbed-vm-arm64/current"
  "armhf-d13 arm,d13  1000      0    testbed-vm-arm64-trixie/current"
)
# What this machine runs of them. The stages before the lanes take about
# 1100 CPU s with a warm compiler cache and 2700 s with an empty one. If the
# whole estimate, spread over the cores, is more than 75 minutes a core
# (the rest of CI's 90 is the slack of lanes that do not share the cores
# evenly, the last one running alone), lanes are left out in this order
# until it is not: armhf, armhf-d13 (what they add is the armhf program's
# scenarios; its unit and command-line tests run in the arm64 lanes' boot),
# arm64-d13, amd64-d13, arm64. What stays on any machine is the amd64 Debian
# 12 lane (scenarios and the deployment rehearsal), the Debian 13 root and
# every stage without a VM; on eight cores (CI) nothing is left out, cold or
# warm. The choice is printed here, at the start, and again at the end.
# SKYVANER_ALL_LANES=1 runs every lane whatever the estimate;
# SKYVANER_SKIP_ARM_VM=1 leaves out the ARM lanes, SKYVANER_SKIP_D13_VM=1
# the Debian 13 ones, for a quicker local run (CI sets none of them).
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
cached() {  # glob...: each matches something below the cache root
  local g m
  for g in "$@"; do
    m=$(compgen -G "$cache_root/$g" | head -n 1) || true
    [ -n "$m" ] || return 1
  done
}
compiler_cache_warm() {
  local dir
  dir=$(ccache --get-config cache_dir 2>/dev/null) || return 1
  [ -n "$(find "$dir" -type f -size +1k -print -quit 2>/dev/null)" ]
}
arm=1 d13=1
[ "${SKYVANER_SKIP_ARM_VM:-0}" = 1 ] && arm=0
[ "${SKYVANER_SKIP_D13_VM:-0}" = 1 ] && d13=0
declare -A lane_cost=()
lanes=() estimate=1100 cold=()
compiler_cache_warm || { estimate=2700; cold+=("compiler cache"); }
for row in "${lane_table[@]}"; do
  read -r name needs cpu cold_cpu places <<<"$row"
  case ,$needs, in *,arm,*) [ $arm = 1 ] || continue ;; esac
  case ,$needs, in *,d13,*) [ $d13 = 1 ] || continue ;; esac
  # shellcheck disable=SC2086  # the globs are words
  cached $places || { cpu=$((cpu + cold_cpu)); [ "$cold_cpu" = 0 ] || cold+=("$name"); }
  lanes+=("$name") lane_cost[$name]=$cpu estimate=$((estimate + cpu))
done
budget=$((75 * 60 * jobs))
whole_estimate=$estimate
if [ "${SKYVANER_ALL_LANES:-0}" != 1 ]; then
  for name in armhf armhf-d13 arm64-d13 amd64-d13 arm64; do
    [ $estimate -gt $budget ] || break
    [ -n "${lane_cost[$name]:-}" ] || continue
    left_out+=("$name") estimate=$((estimate - lane_cost[$name]))
    kept=()
    for l in "${lanes[@]}"; do [ "$l" = "$name" ] || kept+=("$l"); done
    lanes=("${kept[@]}")
  done
fi
runs() { [[ " ${lanes[*]} " == *" $1 "* ]]; }
# Lanes at once: one per core. A lane's guest has two emulated CPUs but
# keeps about one core busy (its tests run one at a time; much of a run
# waits on the emulated radios and on systemd), so as many lanes as cores
# is the density an eight-core machine has always run at (seven lanes).
lanes_at_once=${SKYVANER_LANES:-$jobs}
# Every guest timeout (tests/testbed/vm/run.sh's, and the scenarios' and the
# rehearsal's longer ones) is multiplied by TESTBED_SCALE: a timeout only
# bounds a hang, so a slow or shared machine should wait longer, not fail.
# The timeouts were set on eight cores; fewer stretch them by 8/cores (the
# host's own share, qemu's 9p and I/O threads and the Debian 13 root's builds,
# falls on fewer cores), and a slower core by how much longer a fixed
# calibration loop takes than the 0.35 s it takes on CI's machine.
if [ -z "${TESTBED_SCALE:-}" ] && [ "${SKYVANER_SKIP_VM:-0}" != 1 ]; then
  calib=$(python3 -c '
import time
t = time.monotonic(); s = 0
for i in range(4000000): s += i * i
print("%.2f" % (time.monotonic() - t))')
  TESTBED_SCALE=$(awk -v c="$calib" -v n="$jobs" 'BEGIN { f = n < 8 ? 8 / n : 1; if (c > 0.35) f *= c / 0.35; printf "%.1f", f }')
  echo "-- guest timeouts x$TESTBED_SCALE ($jobs cores; calibration loop ${calib} s, 0.35 s on CI's machine)"
fi
export TESTBED_SCALE=${TESTBED_SCALE:-1}
if [ "${SKYVANER_SKIP_VM:-0}" != 1 ]; then
  echo "-- VM lanes: ${lanes[*]:-none}, $lanes_at_once at a time ($jobs cores)"
  [ $arm = 1 ] || echo "-- ARM lanes: SKIPPED (SKYVANER_SKIP_ARM_VM=1)"
  [ $d13 = 1 ] || echo "-- Debian 13 lanes: SKIPPED (SKYVANER_SKIP_D13_VM=1)"
  [ ${#left_out[@]} = 0 ] ||
    echo "-- LEFT OUT on this machine: ${left_out[*]} ($jobs cores${cold:+, not cached yet: ${cold[*]}}: the whole proof is about $((whole_estimate / 60 / jobs)) minutes of CPU a core, more than 75, the rest $((estimate / 60 / jobs)); SKYVANER_ALL_LANES=1 runs them)"
fi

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
# Each target for its own FUZZ_SECONDS, as many at once as there are cores
# (each is one process), the output in the targets' order.
fuzz_one() {
  local f=$1 n
  n=$(basename "$f")
  mkdir -p "build/fuzz/corpus/$n"
  # Its kept seeds (fuzz/seeds/NAME) are read too; what it finds goes to build/.
  local seeds=()
  [ -d "fuzz/seeds/$n" ] && seeds=("fuzz/seeds/$n")
  { echo "-- $n"; "$f" -max_total_time="${FUZZ_SECONDS:-20}" -close_fd_mask=2 "build/fuzz/corpus/$n" "${seeds[@]}" 2>&1 | tail -n 2; } \
    >"build/fuzz/$n.log"
}
fuzz=() running=0 fuzz_rc=0
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  if [ $running -ge "$jobs" ]; then wait -n || fuzz_rc=1; running=$((running - 1)); fi
  fuzz_one "$f" &
  fuzz+=("$(basename "$f")") running=$((running + 1))
done
while [ $running -gt 0 ]; do wait -n || fuzz_rc=1; running=$((running - 1)); done
for n in "${fuzz[@]}"; do cat "build/fuzz/$n.log"; done
[ $fuzz_rc = 0 ] || { echo "a fuzz target failed (above)" >&2; exit 1; }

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
# Each lane's steps run one after the other into a log of its own
# (build/lane-NAME.log, shown when the lane ends); the lanes run side by side
# as the cores allow (lanes_at_once, above).
stage "VM test beds prepared"
# One after the other before the lanes start, so no two build a cache at once.
# Only what the lanes that run use: a lane left out costs nothing here.
tests/testbed/vm/prepare.sh >/dev/null
tests/rehearsal/prepare_root.sh bookworm amd64 >/dev/null
if runs arm64 || runs armhf; then TESTBED_ARCH=arm64 tests/testbed/vm/prepare.sh >/dev/null; fi
if runs arm64; then tests/rehearsal/prepare_arm64.sh >/dev/null; fi
if runs amd64-d13; then
  TESTBED_RELEASE=trixie tests/testbed/vm/prepare.sh >/dev/null
  tests/rehearsal/prepare_root.sh trixie amd64 >/dev/null
fi
if runs arm64-d13 || runs armhf-d13; then TESTBED_RELEASE=trixie TESTBED_ARCH=arm64 tests/testbed/vm/prepare.sh >/dev/null; fi
if runs arm64-d13; then tests/rehearsal/prepare_root.sh trixie arm64 >/dev/null; fi

lane() {
  case $1 in
    amd64)
      tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh amd64 build/test/tests/skyvaner-bridge-feed &&
        tests/autopkgtest/run.sh amd64 bookworm ;;
    arm64)
      # One boot for both ARM builds' unit and command-line tests (one
      # build took 75-96 s on eight cores; both took 11 min at load 25).
      TESTBED_ARCH=arm64 TESTBED_TIMEOUT=900 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh \
        build/test-arm64 build/test-armhf &&
        TESTBED_ARCH=arm64 tests/scenarios/run.sh build/release-arm64/pkg-root/usr/bin/skyvaner-bridge \
        build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh arm64 build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/autopkgtest/run.sh arm64 bookworm ;;
    armhf)
      TESTBED_ARCH=arm64 tests/scenarios/run.sh build/release-armhf/pkg-root/usr/bin/skyvaner-bridge \
        build/test-armhf/tests/skyvaner-bridge-feed ;;
    # Debian 13: trixie's kernel and userland (TESTBED_RELEASE=trixie).
    amd64-d13)
      export TESTBED_RELEASE=trixie
      # The unit and command-line tests take minutes under a loaded emulator.
      TESTBED_TIMEOUT=480 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test &&
        tests/scenarios/run.sh build/test/skyvaner-bridge build/test/tests/skyvaner-bridge-feed &&
        TESTBED_APPEND=ia32_emulation=0 tests/testbed/vm/run.sh tests/testbed/abi_guest.sh build/test &&
        tests/rehearsal/run.sh amd64 build/test/tests/skyvaner-bridge-feed trixie &&
        tests/autopkgtest/run.sh amd64 trixie ;;
    arm64-d13)
      export TESTBED_RELEASE=trixie TESTBED_ARCH=arm64
      TESTBED_TIMEOUT=900 tests/testbed/vm/run.sh tests/testbed/unit_guest.sh build/test-arm64 build/test-armhf &&
        tests/scenarios/run.sh build/release-arm64/pkg-root/usr/bin/skyvaner-bridge \
        build/test-arm64/tests/skyvaner-bridge-feed &&
        tests/rehearsal/run.sh arm64 build/test-arm64/tests/skyvaner-bridge-feed trixie &&
        tests/autopkgtest/run.sh arm64 trixie ;;
    armhf-d13)
      export TESTBED_RELEASE=trixie TESTBED_ARCH=arm64
      tests/scenarios/run.sh build/release-armhf/pkg-root/usr/bin/skyvaner-bridge \
        build/test-armhf/tests/skyvaner-bridge-feed ;;
    debian13)
      tests/debian13/run.sh ;;
  esac
}

stage "VM lanes (${lanes[*]}; $lanes_at_once at a time)"
scripts/deps.sh systemd dbus bluez bluez-test-tools python3
declare -A lane_of=()
running=0 failed=()
lane_start() {
  local l=$1
  echo "-- lane $l: started ($(date -u +%H:%M:%S))"
  (
    # This subshell's own PID: inside $(...) BASHPID is the substitution's.
    start=$SECONDS rc=0 me=$BASHPID
    lane "$l" || rc=$?
    echo "lane $l: exit $rc after $((SECONDS - start)) s"
    echo "$((SECONDS - start)) $(cpu_ticks "$me")" >"build/lane-$l.times"
    exit $rc
  ) >"build/lane-$l.log" 2>&1 &
  lane_of[$!]=$l
  running=$((running + 1))
}
lane_end() {  # waits for the next lane to end and shows its log
  local pid rc=0 l wall ticks
  wait -n -p pid || rc=$?
  l=${lane_of[$pid]}
  running=$((running - 1))
  read -r wall ticks <"build/lane-$l.times" 2>/dev/null || { wall=0 ticks=0; }
  lane_times+=("$(row "$wall" "$ticks" "lane $l (exit $rc)")")
  echo "-- lane $l: exit $rc, $wall s wall, $((ticks / hz)) s CPU"
  cat "build/lane-$l.log"
  [ "$rc" = 0 ] || failed+=("$l")
}
rm -f build/lane-*.log build/lane-*.times
# Where the lanes must queue, the costliest start first, so that the last
# to end is a short one and no core idles for long beside it.
mapfile -t order < <(for l in "${lanes[@]}"; do echo "${lane_cost[$l]} $l"; done | sort -k1,1nr -s | cut -d' ' -f2)
for l in "${order[@]}"; do
  [ $running -lt "$lanes_at_once" ] || lane_end
  lane_start "$l"
done
while [ $running -gt 0 ]; do lane_end; done
[ ${#failed[@]} = 0 ] || { echo "VM lanes failed: ${failed[*]}" >&2; exit 1; }
echo "all tests passed"
