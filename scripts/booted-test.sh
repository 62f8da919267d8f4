#!/usr/bin/env bash
# The packages' whole lifecycle on booted Debian 12 machines: containers run
# by systemd-nspawn, with systemd as their PID 1, user managers of lingering
# accounts, and the packages installed, upgraded, restarted, removed and
# purged as a person would (tests/booted/).
#   scripts/booted-test.sh OUT PACKAGES [PYTEST ARGUMENTS...]
# PACKAGES holds this version's packages (`make package`'s output); missing,
# they are built there first, without their unit tests. OUT keeps what a
# second run takes again: bookworm/, the bootstrapped root (every machine
# boots an overlay of it, so none sees what another did), and 0.11.0/, the
# packages of the last version before the router, built once from its commit.
# Remove either to make it again. The mirror is the one this machine's apt
# uses (MIRROR= to choose). VL40D_DEB_VERSION= names the version of the
# packages in PACKAGES when it is not debian/changelog's (an older build, to
# see what the tests find there).
#
# Everything runs in a mount, process and IPC namespace of its own: the
# overlays vanish with it, however it ends its end ends every container and
# process it started, and the token semaphore of the programs run in a chroot
# is not the one that tests beside it on this machine take (the containers
# have theirs anyway).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, systemd-nspawn)" >&2; exit 2; }
if [ -z "${VL40D_BOOTED_NS:-}" ]; then
  exec env VL40D_BOOTED_NS=1 unshare --mount --propagation private --pid --ipc --fork \
    --kill-child "$0" "$@"
fi
[ $# -ge 2 ] || { echo "usage: $0 OUT PACKAGES [PYTEST ARGUMENTS...]" >&2; exit 2; }
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1" "$2"
out="$(cd "$1" && pwd)"
packages="$(cd "$2" && pwd)"
shift 2
mount -t proc proc /proc

step() { printf '== %s (%s)\n' "$1" "$(date -u +%T)"; }

mirror="${MIRROR:-$(apt-get indextargets --no-release-info --format '$(REPO_URI)' \
  'Created-By: Packages' 2>/dev/null | grep -m1 '/debian/$' || true)}"
mirror="${mirror:-http://deb.debian.org/debian/}"

# The machine: systemd with logind and user managers (libpam-systemd,
# dbus-user-session), python3 for the pages, iproute2 for ss, and
# python3-websockets for the autopkgtest run in a chroot of it.
base_packages=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,python3,iproute2
base_packages+=,python3-websockets
root="$out/bookworm"
if [ "$(cat "$out/bookworm.packages" 2>/dev/null)" != "$base_packages" ]; then
  step "bootstrap bookworm from $mirror"
  rm -rf "$root" "$root.part" "$out/bookworm.packages"
  debootstrap --variant=minbase --include="$base_packages" bookworm "$root.part" "$mirror" \
    >"$out/debootstrap.log" 2>&1 || { tail -n 30 "$out/debootstrap.log" >&2; exit 1; }
  # No console login prompt in the log, and the machine's name its own.
  echo vl40d-booted >"$root.part/etc/hostname"
  mv "$root.part" "$root"
  echo "$base_packages" >"$out/bookworm.packages"
fi

# 0.11.0, the last version whose vl40d bound the port itself, from its
# commit: only what its packages need is compiled (no tests).
old_commit=5b73f20
old="$out/0.11.0"
arch="$(dpkg --print-architecture)"
if [ ! -f "$old/vl40d_0.11.0_$arch.deb" ]; then
  step "packages of 0.11.0 from $old_commit"
  git -C "$top" cat-file -e "$old_commit^{commit}" 2>/dev/null || {
    echo "$0: needs commit $old_commit of this repository (a clone with its history)" >&2
    exit 2
  }
  rm -rf "$old"
  mkdir -p "$old/src"
  git -C "$top" archive "$old_commit" | tar -x -C "$old/src"
  (cd "$old/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
    dpkg-buildpackage -us -uc -b) >"$old/build.log" 2>&1 ||
    { tail -n 40 "$old/build.log" >&2; exit 1; }
  rm -rf "$old/src"
fi

version="${VL40D_DEB_VERSION:-$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)}"
if [ ! -f "$packages/vl40d_${version}_$arch.deb" ] ||
  [ ! -f "$packages/vl40d-virtual-token_${version}_$arch.deb" ]; then
  step "packages of $version"
  DEB_BUILD_PROFILES=nocheck "$top/scripts/build-package.sh" "$packages" >/dev/null
fi

# What the packages depend on, installed in the root while it has the
# network (the machines have none of their own).
step "the packages' dependencies in the root"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  apt-get satisfy -y -qq --no-install-recommends \
  "$(dpkg-deb -f "$packages/vl40d_${version}_$arch.deb" Depends)" \
  "$(dpkg-deb -f "$packages/vl40d-virtual-token_${version}_$arch.deb" Depends)" \
  "$(dpkg-deb -f "$old/vl40d_0.11.0_$arch.deb" Depends)" >"$out/satisfy.log" 2>&1 ||
  { cat "$out/satisfy.log" >&2; exit 1; }

step "tests"
cd "$top"
VL40D_BOOTED_OUT="$out" VL40D_BOOTED_ROOT="$root" VL40D_PACKAGE_OUT="$packages" \
  VL40D_OLD_PACKAGES="$old" VL40D_DEB_VERSION="$version" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -p no:cacheprovider -v -rfEs --basetemp="$out/tmp" tests/booted "$@"
