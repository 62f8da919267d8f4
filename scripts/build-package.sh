#!/usr/bin/env bash
# Builds the Debian source and binary packages with debhelper from a clean
# copy of the tree (its tracked and new, not ignored files), so the work tree
# and its build folders stay as they are. Everything dpkg-buildpackage makes
# (.dsc, .tar.xz, .deb, the -dbgsym .ddeb, .buildinfo, .changes) lands in OUT.
#   scripts/build-package.sh OUT
# DEB_BUILD_OPTIONS is passed on (nocheck skips the unit tests).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
version="$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)"

work="$out/source"
rm -rf "$work"
mkdir -p "$work/vl40d-$version"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$work/vl40d-$version"

jobs="$(nproc)"
(cd "$work/vl40d-$version" &&
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=$jobs" dpkg-buildpackage -us -uc)
for f in "$work"/vl40d[_-]*; do
  [ -f "$f" ] && mv -f "$f" "$out/"
done
rm -rf "$work"
ls "$out"/*.changes
