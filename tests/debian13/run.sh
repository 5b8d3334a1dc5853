#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian 13 (trixie), as a fresh Debian 13 machine runs the tests: in a trixie
# root made with mmdebstrap, a fresh clone of this checkout's HEAD runs the
# stages of scripts/test.sh that need no VM (SKYVANER_SKIP_VM=1: release
# build and ctest, ASan+UBSan, TSan, the fuzz targets with clang 19, the amd64
# package and its unit, the arm64 and armhf packages with Debian 13's cross
# compilers, the ARM test builds, test_package.sh for all three), installing
# what they need with apt-get inside the root. Then trixie's lintian and
# hardening-check (tests/packaging/check_deb.sh) check the packages this
# machine built on Debian 12 (build/packages/ of the host run, and their
# unstripped programs in build/deb-ARCH/), since those are the ones Debian 13
# users install too.
#
#   tests/debian13/run.sh            (after scripts/packages.sh on the host)
#
# The root is made once and cached in ~/.cache/skyvaner-bridge/debian13
# (SKYVANER_CACHE moves it): trixie's buildd variant (build-essential, apt)
# plus the .deb files of the packages the stages install, downloaded ahead
# (not installed: each run starts as a fresh machine). It is made anew when
# that package list changes. Each run works in an overlay over it, in
# build/debian13/ (kept until the next run, for its logs), so the cached root
# stays as made; the compiler cache of the runs is kept beside the root.
# FUZZ_SECONDS (default 5 here) is each fuzz target's time. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache_root=${SKYVANER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/skyvaner-bridge}
cache=$cache_root/debian13
run=$repo/build/debian13
log() { echo "debian13: $*" >&2; }

stage_name="" stage_start=$SECONDS stage_times=()
end_stage() {
  [ -n "$stage_name" ] && stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=""
}
stage() { end_stage; stage_name=$1; stage_start=$SECONDS; echo "== debian13: $1"; }

# What the stages install with scripts/deps.sh and scripts/packages.sh
# (amd64's; the ARM libc6 comes from the mirror at run time): their .deb files
# are in the cached root, so a run installs them without downloading.
packages="cmake g++ make libgtest-dev libbenchmark-dev python3 clang-19 libclang-rt-19-dev ccache
strace procps util-linux build-essential debhelper dpkg-dev groff-base man-db systemd lintian devscripts
qemu-user-static crossbuild-essential-arm64 crossbuild-essential-armhf"
packages=$(echo $packages)

# The packages the host built on Debian 12, checked here with trixie's tools.
host_debs=()
version=$(sed -n 's/^project(skyvaner-bridge VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
for arch in amd64 arm64 armhf; do
  deb=$repo/build/packages/skyvaner-bridge_${version}_$arch.deb
  [ -f "$deb" ] && [ -f "$repo/build/deb-$arch/skyvaner-bridge" ] ||
    { log "no $deb or build/deb-$arch/skyvaner-bridge: run scripts/packages.sh on the host first"; exit 1; }
  host_debs+=("$deb")
done

"$repo/scripts/deps.sh" mmdebstrap git >&2
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9  # one run at a time makes or uses the root

# Removes a folder that may hold mounts (a killed run's, mmdebstrap's): never
# through a mount, which could be the host's /dev or /sys.
# /proc/mounts writes a space in a path as \040, a tab, newline and
# backslash alike: a checkout's path may hold one.
mounts_at() {  # folder: the mount points at and under it, deepest first
  awk -v d="$1" '{ p = $2; gsub(/\\040/, " ", p); gsub(/\\011/, "\t", p); gsub(/\\012/, "\n", p)
    gsub(/\\134/, "\\", p); if (p == d || index(p, d "/") == 1) print p }' /proc/mounts | sort -r
}
remove() {
  local m
  if [ -n "$(mounts_at "$1")" ]; then
    umount -R "$1" 2>/dev/null || umount -R -l "$1" 2>/dev/null || true
    while IFS= read -r m; do
      umount -l "$m" 2>/dev/null || true
    done < <(mounts_at "$1")
  fi
  [ -z "$(mounts_at "$1")" ] || { log "still mounted under $1: left as it is"; return 1; }
  rm -rf --one-file-system "$1"
}

# Whatever the tests left running in the root goes first, or the unmount fails.
kill_inside() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" != "$run/root" ] || kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
}

mounted=() bg=
cleanup() {
  local rc=$? m
  end_stage
  kill_inside
  # mmdebstrap, if it runs, ends first and takes its own mounts away.
  if [ -n "$bg" ] && kill -0 "$bg" 2>/dev/null; then
    kill -TERM "$bg" 2>/dev/null
    wait "$bg" 2>/dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[$i]}
    umount -R "$m" 2>/dev/null || umount -R -l "$m" || log "could not unmount $m"
  done
  [ ! -e "$cache/root.new" ] || remove "$cache/root.new" || rc=1
  echo "== debian13: stage times (total $SECONDS s)"
  printf "%s\n" "${stage_times[@]}"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Long commands run in the background and are waited for: bash takes a
# signal (and so cleans up) only between commands, but at once in `wait`.
# They do not hold the lock: what a killed run leaves behind cannot block
# the next run, which ends it.
waited() { "$@" 9>&- & bg=$!; wait $bg; }

# --- the cached root -------------------------------------------------------------
stage "trixie root"
root=$cache/root
if [ "$(cat "$cache/root.list" 2>/dev/null)" != "$packages" ] || [ ! -x "$root/usr/bin/apt-get" ]; then
  log "making $root (trixie, buildd, with the .deb files of: $packages)"
  rm -f "$cache/root.list"
  remove "$root.new"
  remove "$root"
  # The host's mirrors, as tests/rehearsal/prepare_arm64.sh finds them.
  mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  security=$(sed -n 's|^URIs: *\(http[^ ]*/debian-security\)/*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  mirror=${mirror:-http://deb.debian.org/debian} security=${security:-http://deb.debian.org/debian-security}
  waited mmdebstrap --quiet --variant=buildd --skip=cleanup/apt \
    --customize-hook="chroot \"\$1\" apt-get install -qq --download-only --no-install-recommends $packages" \
    trixie "$root.new" "deb $mirror trixie main" "deb $mirror trixie-updates main" \
    "deb $security trixie-security main" >&2
  # A throwaway root's dpkg need not survive a power cut: no fsync per file.
  echo force-unsafe-io > "$root.new/etc/dpkg/dpkg.cfg.d/unsafe-io"
  mv "$root.new" "$root"
  echo "$packages" > "$cache/root.list"
fi
log "root: $root ($(chroot "$root" sh -c '. /etc/os-release && echo "$PRETTY_NAME"'))"

# --- this run's machine: an overlay over the root -------------------------------
stage "fresh machine and clone"
# A run killed outright (SIGKILL) leaves its mounts: take them away first,
# never removing files through a mount of the host's /dev or /sys.
kill_inside
remove "$run"
mkdir -p "$run/upper" "$run/work" "$run/root" "$cache/ccache"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$run/root"
mounted+=("$run/root")
r=$run/root
mount -t proc proc "$r/proc"
mount --rbind /sys "$r/sys" && mount --make-rslave "$r/sys"
mount --rbind /dev "$r/dev" && mount --make-rslave "$r/dev"
mkdir -p "$r/root/.cache/ccache"
mount --bind "$cache/ccache" "$r/root/.cache/ccache"
cp /etc/resolv.conf "$r/etc/resolv.conf"

# A checkout of another user's (a clone in a home folder, tested as root)
# is one git would not read nor clone from (a clone's upload-pack drops
# `git -c`, but reads the global file): it is only read and cloned here.
printf '[safe]\n\tdirectory = *\n' > "$cache/gitconfig"
export GIT_CONFIG_GLOBAL=$cache/gitconfig
head=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  log "the checkout has uncommitted changes: they are not tested, only HEAD ($head) is"
src=$r/root/skyvaner-bridge
git clone --quiet --no-checkout "$repo" "$src"
git -C "$src" cat-file -e "$head^{commit}" 2>/dev/null || git -C "$src" fetch --quiet "$repo" "$head"
git -C "$src" checkout --quiet --detach "$head"
log "clone of $head in /root/skyvaner-bridge"
mkdir -p "$r/root/host-packages"
# The source package and the .changes of the host's reproducible builds
# (tests/packaging/reproducible.sh), for trixie's lintian.
mkdir -p "$r/root/host-source"
for f in source/*.dsc source/*.tar.xz amd64/*.changes amd64/*.deb amd64/*.buildinfo amd64/*.dsc amd64/*.tar.xz \
  arm64-1/*.changes arm64-1/*.deb arm64-1/*.buildinfo armhf-1/*.changes armhf-1/*.deb armhf-1/*.buildinfo; do
  cp "$repo/build/reproducible/"$f "$r/root/host-source/" 2>/dev/null ||
    { log "no build/reproducible/$f: run tests/packaging/reproducible.sh on the host first"; exit 1; }
done
for arch in amd64 arm64 armhf; do
  mkdir -p "$r/root/host-packages/$arch"
  cp "$repo/build/packages/skyvaner-bridge_${version}_$arch.deb" "$repo/build/deb-$arch/skyvaner-bridge" \
    "$r/root/host-packages/$arch/"
done

inside() {  # command: run in the root as a fresh login would, in the clone
  waited chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    SKYVANER_SKIP_VM=1 SKYVANER_SKIP_REPROTEST=1 FUZZ_SECONDS="${FUZZ_SECONDS:-5}" \
    /bin/bash -c 'cd /root/skyvaner-bridge && exec "$@"' inside "$@"
}

# --- the stages ------------------------------------------------------------------
stage "scripts/test.sh without the VMs (SKYVANER_SKIP_VM=1), on Debian 13"
inside scripts/test.sh

stage "trixie's lintian and hardening-check of the Debian 12-built packages"
for arch in amd64 arm64 armhf; do
  echo "-- build/packages/skyvaner-bridge_${version}_$arch.deb (built on the host, $(. /etc/os-release && echo "$PRETTY_NAME"))"
  inside tests/packaging/check_deb.sh "$arch" "/root/host-packages/$arch/skyvaner-bridge_${version}_$arch.deb" \
    "/root/host-packages/$arch/skyvaner-bridge"
done
stage "trixie's lintian of the source package and the .changes built on the host"
# As reproducible.sh runs lintian on the host: no tag at all.
inside bash -c 'cd /root/host-source && for f in *.dsc *.changes; do
    tags=$(lintian --pedantic --display-info --display-experimental "$f" 2>&1 | grep -v "^running with root privileges")
    [ -z "$tags" ] || { echo "debian13: lintian $(dpkg-query -W -f="\${Version}" lintian) on $f: $tags" >&2; exit 1; }
    echo "ok - lintian $(dpkg-query -W -f="\${Version}" lintian) --pedantic --display-info --display-experimental: no tag on $f"
  done'
end_stage
echo "debian13: all passed"
