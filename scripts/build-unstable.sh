#!/usr/bin/env bash
# Builds the source package in a throwaway Debian unstable root, as the
# archive's build daemons would: `debootstrap --variant=buildd`, the build
# dependencies from unstable, dpkg-buildpackage (unit tests included) as an
# unprivileged account, then unstable's lintian --pedantic over the result.
# With --autopkgtest, the installed packages' own tests (debian/tests) then
# run in a fresh root of the same kind.
#   scripts/build-unstable.sh [--autopkgtest] OUT
# OUT gets the source package, the packages built from it, their .changes,
# the logs (.build, lintian.log, autopkgtest/), and unstable-base.tar: the
# bootstrapped root, unpacked anew for every build and test, so that no run
# sees what another installed. Remove it to bootstrap again.
# The mirror is the one this machine's apt uses (MIRROR= to choose).
#
# Everything runs in a mount, process and IPC namespace of its own: the
# mounts it makes vanish with it, ending it ends every process it started,
# however it ends, and the unit tests' token semaphore is not the one that
# tests running beside it on this machine take.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot)" >&2; exit 2; }
if [ -z "${VL40D_UNSTABLE_NS:-}" ]; then
  exec env VL40D_UNSTABLE_NS=1 unshare --mount --propagation private --pid --ipc --fork \
    --kill-child "$0" "$@"
fi
autopkgtest=0
if [ "${1:-}" = --autopkgtest ]; then
  autopkgtest=1
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--autopkgtest] OUT" >&2; exit 2; }
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"

# The namespace's own /proc, so that chroot's mounts of it show only its
# processes.
mount -t proc proc /proc

# The archive apt uses here, for the same packages a person's apt would see.
mirror="${MIRROR:-$(apt-get indextargets --no-release-info --format '$(REPO_URI)' \
  'Created-By: Packages' 2>/dev/null | grep -m1 '/debian/$' || true)}"
mirror="${mirror:-http://deb.debian.org/debian/}"
base="$out/unstable-base.tar"
root="$out/root"

umount_root() {
  local m
  # Innermost first.
  for m in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount -l "$m" || true
  done
}
trap umount_root EXIT

# A fresh root from the bootstrapped base, with /proc, terminals and a
# /dev/shm of its own.
fresh_root() {
  umount_root
  rm -rf "$root"
  mkdir -p "$root"
  tar -xf "$base" -C "$root"
  mount -t proc proc "$root/proc"
  mkdir -p "$root/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  in_root apt-get update -qq
}

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive HOME=/root "$@"
}

step() { printf '== %s (%s)\n' "$1" "$(date -u +%T)"; }

if [ ! -f "$base" ]; then
  step "bootstrap unstable from $mirror"
  rm -rf "$out/bootstrap"
  debootstrap --variant=buildd unstable "$out/bootstrap" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -n 30 "$out/debootstrap.log" >&2; exit 1; }
  # unstable's Release may be past its Valid-Until on a mirror that is a
  # snapshot; the build dependencies come from unstable's sources.
  echo 'Acquire::Check-Valid-Until "false";' >"$out/bootstrap/etc/apt/apt.conf.d/90vl40d"
  printf 'deb %s unstable main\ndeb-src %s unstable main\n' "$mirror" "$mirror" \
    >"$out/bootstrap/etc/apt/sources.list"
  chroot "$out/bootstrap" useradd --create-home --user-group builder
  tar -C "$out/bootstrap" -cf "$base.part" .
  mv "$base.part" "$base"
  rm -rf "$out/bootstrap"
fi

step "source package"
rm -f "$out"/vl40d[_-]*
"$top/scripts/build-package.sh" --source "$out" >/dev/null
dsc="$(ls "$out"/vl40d_*.dsc)"
version="$(basename "$dsc" .dsc)"
version="${version#vl40d_}"
arch="$(dpkg --print-architecture)"

step "build dependencies"
fresh_root
mkdir -p "$root/build"
cp "$dsc" "$out"/vl40d_*.orig.tar.* "$out"/vl40d_*.debian.tar.* "$root/build/"
in_root apt-get build-dep -y -qq "/build/$(basename "$dsc")" >"$out/build-deps.log" 2>&1 ||
  { tail -n 30 "$out/build-deps.log" >&2; exit 1; }
in_root dpkg-query -W -f='${Package} ${Version}\n' gcc g++ debhelper libasio-dev \
  libwebsocketpp-dev

step "build as an unprivileged account"
chroot "$root" chown -R builder:builder /build
status=0
chroot --userspec=builder:builder "$root" env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
  HOME=/home/builder DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" \
  sh -c "cd /build && dpkg-source -x $(basename "$dsc") src >/dev/null &&
         cd src && dpkg-buildpackage -us -uc" >"$out/vl40d_${version}_${arch}.build" 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$out/vl40d_${version}_${arch}.build" >&2
  exit "$status"
fi
find "$root/build" -maxdepth 1 -type f -name 'vl40d*' ! -name '*.dsc' ! -name '*.tar.*' \
  -exec cp -t "$out" {} +
changes="$out/vl40d_${version}_${arch}.changes"
# The .changes names the source package too, which lies beside it in OUT.
ls "$out"

step "lintian of unstable"
in_root apt-get install -y -qq --no-install-recommends lintian >/dev/null 2>&1
mkdir -p "$root/build/lintian"
cp "$out"/vl40d*.deb "$out"/vl40d_*.dsc "$out"/vl40d_*.tar.* "$out"/vl40d_*.buildinfo "$changes" \
  "$root/build/lintian/"
# The package's overrides are for what both releases' lintian find (an
# override of a tag only one raises is an unused override in the other).
# The tags only unstable's lintian raises are left out here, each for a
# reason that holds as long as the same source builds on Debian 12: there,
# debhelper has compat 14 as a preview only, and dpkg assumes neither
# "Priority: optional" nor "Rules-Requires-Root: no" when the fields are
# missing. And without a public home there is no upstream metadata to give
# (README.md, "Packaging notes").
unstable_only=package-uses-old-debhelper-compat-version,redundant-priority-optional-field
unstable_only+=,redundant-rules-requires-root-no-field,upstream-metadata-file-is-missing
# And the other way round: the package overrides a tag that only Debian
# 12's lintian raises (debian/vl40d.lintian-overrides says why), an unused
# override here.
debian12_override='^I: vl40d: unused-override hardening-no-fortify-functions '
status=0
chroot --userspec=builder:builder "$root" env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
  HOME=/home/builder lintian --pedantic -I --fail-on error,warning,info,pedantic \
  --suppress-tags "$unstable_only" "/build/lintian/$(basename "$changes")" \
  >"$out/lintian.log" 2>&1 || status=$?
in_root dpkg-query -W -f='${Package} ${Version}\n' lintian
cat "$out/lintian.log"
# lintian prints notes (N:) alone when it is content; status 2 is a tag at
# the levels above, which the log shows, 1 a failure of lintian's own.
if { [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; } ||
  grep -v '^N:' "$out/lintian.log" | grep -qv "$debian12_override"; then
  echo "lintian of unstable found the above" >&2
  exit 1
fi

if [ "$autopkgtest" -eq 1 ]; then
  step "autopkgtest in a fresh unstable root"
  fresh_root
  rm -rf "$out/autopkgtest"
  status=0
  autopkgtest --output-dir "$out/autopkgtest" "$changes" -- chroot "$root" || status=$?
  cat "$out/autopkgtest/summary"
  # 2: a test was skipped. A root like this one is no booted machine, so the
  # tests that need one are; any other skip, or any failure, fails the run.
  if { [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; } ||
    grep -v -E ' (PASS|SKIP Test restriction "isolation-machine" requires)' \
      "$out/autopkgtest/summary"; then
    echo "autopkgtest failed (status $status)" >&2
    exit 1
  fi
fi
step done
