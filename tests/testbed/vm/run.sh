#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs one guest script as root inside the test bed VM (Debian 12's kernel
# with Bluetooth, under qemu's software emulation) and returns its exit code.
#
#   tests/testbed/vm/run.sh GUEST_SCRIPT [ARGS...]
#
# The guest sees the host's / read-only, with its own /dev (so /dev/vhci),
# /proc, /sys, /tmp and /run. $RESULTS is a folder writable from both sides,
# at the same path on both; the script's stdout and stderr are streamed back.
#
# Environment:
#   TESTBED_RESULTS  results folder (default: a new one under build/testbed-runs)
#   TESTBED_TIMEOUT  seconds for the whole run, boot included (default 240)
#   TESTBED_BOOT_TIMEOUT  seconds the boot may take, qemu start to the
#                    guest script's start (default half of TESTBED_TIMEOUT);
#                    a boot that does not get there, or ends first (a kernel
#                    panic), is tried once more, with the whole timeout again
#   TESTBED_SCALE    factor on both timeouts (default 1; scripts/test.sh sets
#                    it from the machine's cores and speed), so a slow or
#                    shared machine waits longer instead of failing
#   TESTBED_CACHE    what prepare.sh built (default ~/.cache/skyvaner-bridge/testbed-vm,
#                    outside the checkout so a fresh clone reuses it; SKYVANER_CACHE)
#   TESTBED_MEM, TESTBED_SMP  guest size (default 256 MB, 2 CPUs)
#   TESTBED_BOOT     chroot (default): the script runs under the initramfs's
#                    own init; systemd: Debian's systemd boots the tree as
#                    PID 1 on a writable overlay and runs the script as a
#                    service once the default target is up (default 512 MB)
#   TESTBED_ARCH     amd64 (default) or arm64: Debian 12's arm64 kernel under
#                    qemu-system-aarch64 (a Cortex-A72, as in a Pi 4, which
#                    also runs 32-bit ARM programs), with the arm64 userland
#                    prepare.sh built as its root (cache .../testbed-vm-arm64;
#                    TESTBED_ROOT names another root)
#                    and this checkout shared at its own path
#   TESTBED_RELEASE  bookworm (default) or trixie: Debian 13's kernel, and a
#                    Debian 13 userland as the root on amd64 too (caches
#                    .../testbed-vm-trixie, .../testbed-vm-arm64-trixie; the
#                    checkout shared at its own path as for arm64)
#   TESTBED_APPEND   more kernel command line (e.g. ia32_emulation=0)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
arch=${TESTBED_ARCH:-amd64}
release=${TESTBED_RELEASE:-bookworm}
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
case $release in
  bookworm) suffix= ;;
  trixie) suffix=-$release ;;
  *) echo "run.sh: TESTBED_RELEASE must be bookworm or trixie, not $release" >&2; exit 2 ;;
esac
case $arch in
  amd64) cache=${TESTBED_CACHE:-$cache_root/testbed-vm$suffix} ;;
  arm64) cache=${TESTBED_CACHE:-$cache_root/testbed-vm-arm64$suffix} ;;
  *) echo "run.sh: TESTBED_ARCH must be amd64 or arm64, not $arch" >&2; exit 2 ;;
esac
export TESTBED_ARCH=$arch TESTBED_RELEASE=$release
scale=${TESTBED_SCALE:-1}
scaled() { awk -v t="$1" -v f="$scale" 'BEGIN { if (f !~ /^[0-9]*\.?[0-9]+$/ || f < 1) f = 1; printf "%d", t * f + 0.999 }'; }
timeout_s=$(scaled "${TESTBED_TIMEOUT:-240}")
if [ -n "${TESTBED_BOOT_TIMEOUT:-}" ]; then
  boot_limit=$(scaled "$TESTBED_BOOT_TIMEOUT")
else
  boot_limit=$((timeout_s / 2))
fi
boot_kind=${TESTBED_BOOT:-chroot}
case $boot_kind in
  chroot) mem=256 ;;
  systemd) mem=512 ;;
  *) echo "run.sh: TESTBED_BOOT must be chroot or systemd, not $boot_kind" >&2; exit 2 ;;
esac

if [ $# -lt 1 ]; then
  echo "usage: $0 GUEST_SCRIPT [ARGS...]" >&2
  exit 2
fi
script=$(realpath "$1")
shift
[ -f "$script" ] || { echo "run.sh: no such script: $script" >&2; exit 2; }
case $script in
  "$repo"/*) ;;
  /tmp/*) echo "run.sh: $script is under /tmp, which the guest has a fresh tmpfs on" >&2; exit 2 ;;
esac

# Rebuilds only when something is missing or the init differs from the one
# packed (another checkout's may be).
if [ ! -f "$cache/current" ] || [ ! -f "$cache/$(cat "$cache/current")/initramfs.gz" ] ||
   ! cmp -s "$here/init" "$cache/$(cat "$cache/current")/init.packed"; then
  "$here/prepare.sh" "$cache" >&2
fi
kver=$(cat "$cache/current")
kdir=$cache/$kver

if [ -n "${TESTBED_RESULTS:-}" ]; then
  mkdir -p "$TESTBED_RESULTS"
  results=$(realpath "$TESTBED_RESULTS")
else
  mkdir -p "$repo/build/testbed-runs"
  results=$(mktemp -d "$repo/build/testbed-runs/$(date +%Y%m%d-%H%M%S)-XXXX")
fi
vm=$results/.vm
rm -rf "$vm"
mkdir -p "$vm"
echo -n "$results" > "$vm/results_path"
echo -n "$boot_kind" > "$vm/boot"
if [ "$arch" = amd64 ] && [ "$release" = bookworm ] && [ -z "${TESTBED_ROOT:-}" ]; then
  guest_root=/
  echo -n "$repo" > "$vm/keep_path"
else
  guest_root=${TESTBED_ROOT:-$cache/root}
  echo -n "$repo" > "$vm/repo_path"
  # Mount points in the read-only root (under /tmp the guest makes them).
  for d in "$repo" "$results"; do
    case $d in /tmp/*) ;; "$repo"/*) ;; *) mkdir -p "$guest_root$d" ;; esac
  done
fi

# The job the guest's init runs: same working folder as here if it can.
{
  echo "export RESULTS=$(printf '%q' "$results")"
  echo "export TESTBED_VM=1 TESTBED_RELEASE=$release HOME=/tmp LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  echo "cd $(printf '%q' "$PWD") 2>/dev/null || cd /"
  if [ -x "$script" ]; then
    printf 'exec %q' "$script"
  else
    printf 'exec /bin/bash %q' "$script"
  fi
  for a in "$@"; do printf ' %q' "$a"; done
  echo
} > "$vm/job.sh"

if [ "$arch" = amd64 ]; then
  machine=(qemu-system-x86_64 -accel tcg)
  console=ttyS0
else
  machine=(qemu-system-aarch64 -machine virt -cpu cortex-a72 -accel tcg)
  console=ttyAMA0
fi
# qemu's option lists take a comma in a value as two.
opt() { echo "${1//,/,,}"; }
shares=()
if [ "$guest_root" != / ]; then
  shares=(-virtfs "local,path=$(opt "$repo"),mount_tag=repo,security_model=none,readonly=on,multidevs=remap,id=repo")
fi

append="console=$console loglevel=4 panic=-1 rdinit=/init"
# x86's boot-time check of the IO-APIC timer fails when the emulator gets too
# little CPU ("IO-APIC + timer doesn't work!", a panic); the emulated board's
# timer is fine, so the check is left out. arm64 has no such check: its
# generic timer is read, not calibrated.
[ "$arch" = amd64 ] && append="$append no_timer_check"
append="$append${TESTBED_APPEND:+ $TESTBED_APPEND}"
# A root without a machine ID must not stop the boot to ask for a locale.
[ "$boot_kind" = chroot ] || append="$append systemd.firstboot=off"

qemu=
trap '[ -z "$qemu" ] || kill $qemu 2>/dev/null; exit 130' INT TERM

# Stream the script's output while it runs. A last pass after qemu has
# exited picks up everything, so nothing written at the very end is lost.
pump() {
  local n
  n=$(stat -c %s "$vm/stdout")
  if [ "$n" -gt "$out_off" ]; then
    tail -c +$((out_off + 1)) "$vm/stdout" | head -c $((n - out_off))
    out_off=$n
  fi
  n=$(stat -c %s "$vm/stderr")
  if [ "$n" -gt "$err_off" ]; then
    tail -c +$((err_off + 1)) "$vm/stderr" | head -c $((n - err_off)) >&2
    err_off=$n
  fi
}

# One boot and run; sets qrc (qemu's status, 124 on timeout) and
# boot_failed=1 if the guest's script never started.
boot_and_run() {
  : > "$vm/stdout"
  : > "$vm/stderr"
  rm -f "$vm/boot_seconds" "$vm/rc"
  out_off=0 err_off=0 boot_failed=0 boot_why="ended before its script started"
  start=$(date +%s.%N)
  local t0=$SECONDS
  timeout -k 5 "$timeout_s" "${machine[@]}" \
    -m "${TESTBED_MEM:-$mem}" -smp "${TESTBED_SMP:-2}" -nic none \
    -display none -monitor none -serial "file:$vm/console.log" -no-reboot \
    -kernel "$kdir/vmlinuz" -initrd "$kdir/initramfs.gz" \
    -append "$append" \
    -virtfs "local,path=$(opt "$guest_root"),mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap,id=hostroot" \
    -virtfs "local,path=$(opt "$results"),mount_tag=results,security_model=none,multidevs=remap,id=results" \
    "${shares[@]}" \
    </dev/null >"$vm/qemu.log" 2>&1 &
  qemu=$!
  while kill -0 $qemu 2>/dev/null; do
    pump
    if [ ! -e "$vm/boot_seconds" ] && [ $((SECONDS - t0)) -ge "$boot_limit" ]; then
      boot_failed=1 boot_why="had not started its script after ${boot_limit}s"
      kill $qemu 2>/dev/null || true
    fi
    sleep 0.2
  done
  set +e
  wait $qemu
  qrc=$?
  set -e
  qemu=
  pump
  end=$(date +%s.%N)
  [ -e "$vm/boot_seconds" ] || boot_failed=1
}

boot_and_run
if [ "$boot_failed" = 1 ] && [ ! -s "$vm/rc" ]; then
  # A starved emulator can lose a boot (a panic, a hang before init):
  # once is chance, twice is a fault.
  mv "$vm/console.log" "$vm/console-1.log"
  echo "testbed: the guest $boot_why (qemu $qrc); booting once more" \
    "(first console: $vm/console-1.log, last lines:)" >&2
  tail -n 5 "$vm/console-1.log" | sed 's/^/testbed:   /' >&2 || true
  boot_and_run
fi

total=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
# Boot time as the host sees it: qemu start to the guest script's start
# (the guest's own uptime leaves out firmware and kernel decompression).
boot="?"
if [ -s "$vm/boot_seconds" ]; then
  boot=$(awk -v a="$start" -v b="$(stat -c %.3Y "$vm/boot_seconds")" -v k="$(cat "$vm/boot_seconds")" \
    'BEGIN { printf "%.1fs (kernel uptime %.1fs)", b - a, k }')
fi
if [ -s "$vm/rc" ]; then
  rc=$(cat "$vm/rc")
  echo "testbed: exit $rc, boot ${boot}, total ${total}s, results $results" >&2
  exit "$rc"
fi
if [ "$boot_failed" = 1 ]; then
  echo "testbed: BOOT FAILED twice: the guest $boot_why (qemu $qrc), results $results" >&2
elif [ $qrc = 124 ] || [ $qrc = 137 ]; then
  echo "testbed: TIMEOUT after ${timeout_s}s (boot ${boot}), results $results" >&2
else
  echo "testbed: guest ended without an exit code (qemu $qrc, boot ${boot}), results $results" >&2
fi
echo "--- last console lines ($vm/console.log)" >&2
tail -n 30 "$vm/console.log" >&2 || true
cat "$vm/qemu.log" >&2 || true
exit 125
