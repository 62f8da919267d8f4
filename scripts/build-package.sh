#!/usr/bin/env bash
# Builds the Debian source and binary packages with debhelper from a clean
# copy of the tree (its tracked and new, not ignored files), so the work tree
# and its build folders stay as they are. The orig tarball is made from the
# same files, less debian/, so a plain checkout is all a build needs.
# Everything dpkg-buildpackage makes (.dsc, .orig.tar.xz, .debian.tar.xz,
# the .debs, the -dbgsym .debs, .buildinfo, .changes) and its log (.build)
# land in OUT.
#   scripts/build-package.sh [--source] OUT
# --source: the source package alone (.dsc, .orig.tar.xz, .debian.tar.xz),
# for a build elsewhere (scripts/build-unstable.sh).
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES are passed on (nocheck in either
# skips the unit tests).
set -euo pipefail
what=()
label="$(dpkg --print-architecture)"
if [ "${1:-}" = --source ]; then
  what=(-S)
  label=source
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--source] OUT" >&2; exit 2; }
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
version="$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)"
upstream="${version%-*}"
# Every file of the tarball gets the release's date, so that the tarball,
# like the packages, is the same from any folder and at any time.
epoch="$(dpkg-parsechangelog -l "$top/debian/changelog" -S Timestamp)"

work="$out/source"
rm -rf "$work"
mkdir -p "$work"
(cd "$top" && git ls-files -z --cached --others --exclude-standard) >"$work/files"
orig="$work/vl40d_$upstream.orig.tar.xz"
(cd "$top" && tar --exclude='debian' --exclude='debian/*' --sort=name --mtime="@$epoch" \
  --owner=0 --group=0 --numeric-owner --mode=go-w --format=pax \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  --transform="s,^,vl40d-$upstream/," --ignore-failed-read --null -T "$work/files" \
  -cf - 2>/dev/null) | xz -6 -T1 >"$orig"
(cd "$top" && tar --null -T "$work/files" --ignore-failed-read -cf - 2>/dev/null) |
  tar -xf - -C "$work" --one-top-level="vl40d-$upstream"

jobs="$(nproc)"
status=0
(cd "$work/vl40d-$upstream" &&
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs" dpkg-buildpackage -us -uc "${what[@]}") \
  >"$work/build.log" 2>&1 || status=$?
log="$out/vl40d_${version}_$label.build"
mv -f "$work/build.log" "$log"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  exit "$status"
fi
for f in "$work"/vl40d[_-]*; do
  [ -f "$f" ] && mv -f "$f" "$out/"
done
rm -rf "$work"
ls "$out"/*.changes
