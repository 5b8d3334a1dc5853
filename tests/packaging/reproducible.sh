#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The source package and reproducible binaries, as Debian's archive and its
# reproducibility checks see them:
#  - the source package (dpkg-source -b of this checkout, used as it is:
#    build folders and a package build's leftovers in debian/ included) holds
#    exactly the checkout's files, and declares its autopkgtest;
#  - lintian, pedantic, informational and experimental tags shown, finds
#    nothing in the .dsc, the amd64 .changes and .deb built from it, nor in
#    the arm64 and armhf .changes and .debs (an override in debian/ with its
#    reason is the only way to accept a tag);
#  - reprotest builds the amd64 package from the .dsc twice, with every
#    variation this machine can make (see docs/building.md for the ones it cannot),
#    and the two .debs are the same byte for byte;
#  - the arm64 and armhf packages, each built twice from the .dsc in
#    different paths and with the clock a year and more apart, are the same
#    byte for byte.
# No compiler cache anywhere (debian/rules uses none unless asked).
# Results in build/reproducible/. SKYVANER_SKIP_REPROTEST=1 leaves out the
# builds and reprotest (the source package and lintian on the .dsc remain):
# tests/debian13/run.sh sets it, as the packages handed out are built on
# Debian 12 and checked here. Needs root (apt-get).
#   tests/packaging/reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
native=$(dpkg --print-architecture)
release=$(. /etc/os-release && echo "$PRETTY_NAME")
skip=${SKYVANER_SKIP_REPROTEST:-0}
need=(dpkg-dev debhelper cmake g++ lintian)
[ "$skip" = 1 ] || need+=(reprotest faketime disorderfs diffoscope-minimal crossbuild-essential-arm64 crossbuild-essential-armhf)
scripts/deps.sh "${need[@]}" >&2
for a in arm64 armhf; do
  [ "$skip" = 1 ] || [ "$a" = "$native" ] || dpkg --print-foreign-architectures | grep -qx "$a" ||
    { dpkg --add-architecture "$a"; apt-get update -qq; }
done
[ "$skip" = 1 ] || scripts/deps.sh libc6:arm64 libc6:armhf >&2
unset SKYVANER_CCACHE SKYVANER_DEB_DIR

fail() { echo "reproducible: FAIL ($release): $*" >&2; exit 1; }
ok() { echo "ok - $*"; }
out=$repo/build/reproducible
rm -rf "$out"
mkdir -p "$out/source"

# --- the source package -----------------------------------------------------
(cd "$out/source" && dpkg-source -b "$repo" > dpkg-source.log 2>&1) || fail "dpkg-source -b: $(cat "$out/source/dpkg-source.log")"
dsc=$(echo "$out"/source/skyvaner-bridge_*.dsc)
[ -f "$dsc" ] || fail "no .dsc"
grep -qx 'Testsuite: autopkgtest' "$dsc" || fail "the .dsc declares no autopkgtest: $(cat "$dsc")"
tarball=$(echo "$out"/source/skyvaner-bridge_*.tar.xz)
mapfile -t shipped < <(tar -tJf "$tarball" | grep -v '/$' | cut -d/ -f2- | LC_ALL=C sort)
# A checkout of another user's (a clone in a home folder, tested as root)
# is one git would not read: it is this test's own, read only.
git() { command git -c safe.directory='*' "$@"; }
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  # Every file of the checkout (untracked ones not ignored included), but
  # git's own ignore lists, which dpkg-source leaves out by default.
  mapfile -t files < <(git -C "$repo" ls-files --cached --others --exclude-standard |
    while read -r f; do [ -e "$f" ] && [ "${f##*/}" != .gitignore ] && echo "$f"; done | LC_ALL=C sort)
  [ "${shipped[*]}" = "${files[*]}" ] ||
    fail "the source package is not the checkout: $(diff <(printf '%s\n' "${files[@]}") <(printf '%s\n' "${shipped[@]}") | grep '^[<>]' | head -n 20 | xargs)"
fi
ok "source package $(basename "$dsc"): the checkout's ${#shipped[@]} files, nothing a build left; Testsuite: autopkgtest"

# The policy version the package follows (debian/control) is newer than
# Debian 12's lintian knows of: that one tag is dropped, and said so, where
# the lintian is older than the policy; an override in debian/ would be
# reported unused by the newer lintian.
standards=$(sed -n 's/^Standards-Version: *//p' debian/control)
lint() {  # files...: no tag at all
  local tags old
  old="^W: skyvaner-bridge source: newer-standards-version $standards \(current is [0-9.]+\)$"
  tags=$(lintian --pedantic --display-info --display-experimental "$@" 2>&1 | grep -v '^running with root privileges' || true)
  if grep -Eq "$old" <<<"$tags"; then
    echo "   $(grep -E "$old" <<<"$tags"): this lintian is older than policy $standards"
    tags=$(grep -Ev "$old" <<<"$tags" || true)
  fi
  [ -z "$tags" ] || fail "lintian $(dpkg-query -W -f='${Version}' lintian) on $(basename -a "$@" | xargs): $tags"
  ok "lintian $(dpkg-query -W -f='${Version}' lintian) --pedantic --display-info --display-experimental: no tag on $(basename -a "$@" | xargs)"
}
lint "$dsc"
if [ "$skip" = 1 ]; then
  echo "-- builds, reprotest: SKIPPED (SKYVANER_SKIP_REPROTEST=1)"
  exit 0
fi

# --- builds from the source package ---------------------------------------------
# dpkg-buildflags leaves out the flags that map the build path away
# (-ffile-prefix-map) where it holds a character beyond [-+:.0-9a-zA-Z~/_],
# a space say, and the builds in two paths would differ: under such a
# checkout they are made in a folder without one, and moved into $out at
# the end (pass or fail).
builds=$out
if [[ $out =~ [^-+:.0-9a-zA-Z~/_] ]]; then
  builds=/var/tmp/skyvaner-bridge-reproducible-$(echo "$out" | md5sum | cut -c1-8)
  rm -rf "$builds"
  mkdir -p "$builds"
  put_back() {
    local d
    for d in "$builds"/*; do
      [ ! -e "$d" ] || { rm -rf "${out:?}/${d##*/}" && mv "$d" "$out/"; }
    done
    rm -rf "$builds"
  }
  trap put_back EXIT
  echo "   builds in $builds: dpkg-buildflags maps no path with a space (or the like) away"
fi
# One build: the .dsc unpacked in DIR and built there, with the clock moved
# on by FAKE (faketime's syntax; empty: the real time).
build() {  # name, dir, fake, dpkg-buildpackage args...
  local name=$1 dir=$2 fake=$3
  shift 3
  mkdir -p "$dir"
  dpkg-source -x "$dsc" "$dir/skyvaner-bridge" > "$out/$name.log" 2>&1 || return 1
  (cd "$dir/skyvaner-bridge" &&
    ${fake:+env NO_FAKE_STAT=1 faketime "$fake"} dpkg-buildpackage -us -uc "$@") >> "$out/$name.log" 2>&1
}
jobs=$(( ($(nproc) + 3) / 4 ))  # five builds side by side
pids=() names=()
# amd64 with its source: the .changes Debian's upload would have.
build amd64 "$builds/amd64" "" -j"$jobs" & pids+=($!) names+=(amd64)
for a in arm64 armhf; do
  build "$a-1" "$builds/$a-1" "" -a "$a" -d -b -j"$jobs" & pids+=($!) names+=("$a-1")
  build "$a-2" "$builds/elsewhere/a/longer/path/$a-2" "+400days+7hours" -a "$a" -d -b -j"$jobs" & pids+=($!) names+=("$a-2")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "the ${names[$i]} build: $(tail -n 20 "$out/${names[$i]}.log")"
done
for a in arm64 armhf; do
  one=$(echo "$builds/$a-1"/skyvaner-bridge_*_"$a".deb) two=$(echo "$builds/elsewhere/a/longer/path/$a-2"/skyvaner-bridge_*_"$a".deb)
  if ! cmp -s "$one" "$two"; then
    diffoscope --text - "$one" "$two" 2>&1 | head -n 60 >&2 || true
    fail "the two $a packages differ"
  fi
  ok "$a: built twice (other path, clock 400 days on), the same .deb: $(sha256sum < "$one" | cut -c1-16)"
done
lint "$builds/amd64"/skyvaner-bridge_*_amd64.changes
for a in arm64 armhf; do lint "$builds/$a-1"/skyvaner-bridge_*_"$a".changes; done

# --- reprotest ------------------------------------------------------------------
# Every variation but user_group, which needs a second account on the machine
# to build as (reprotest runs the build through sudo as that user): creating
# one is not the tests' business. File ordering needs FUSE (disorderfs).
# The time is always moved (reprotest would otherwise leave it as it is
# every other run), and the second build keeps at least half the cores.
vary=(--vary=-user_group --vary=time.faketimes+=+400days+7hours)
without="user_group"
if [ ! -c /dev/fuse ]; then
  vary+=(--vary=-fileordering)
  without="$without, fileordering (no /dev/fuse)"
fi
mkdir -p "$builds/reprotest"
cp "$dsc" "$tarball" "$builds/reprotest/"
(cd "$builds/reprotest" && reprotest --min-cpus=$(( $(nproc) / 2 )) "${vary[@]}" --store-dir="$builds/reprotest/artifacts" \
  "$(basename "$dsc")" -- null > "$out/reprotest.log" 2>&1) ||
  fail "reprotest: $(grep -v '^perl: warning\|^	L\|are supported and installed\|^    \|Falling back' "$out/reprotest.log" | tail -n 40)"
grep -q '^Reproduction successful' "$out/reprotest.log" || fail "reprotest: $(tail -n 20 "$out/reprotest.log")"
ok "reprotest (all variations but $without): $(grep -o 'No differences in .*' "$out/reprotest.log"), $(grep -E '^[0-9a-f]{64} ' "$out/reprotest.log" | cut -c1-16)"
