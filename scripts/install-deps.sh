#!/usr/bin/env bash
# Installs what building and testing vl40d needs from Debian's packages.
# As root, missing packages are installed with apt; otherwise they are listed.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libwebsocketpp-dev libasio-dev rapidjson-dev libusb-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-pytest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Without --no-install-recommends, libasio-dev drags in Boost, which nothing here needs.
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
