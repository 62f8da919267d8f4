#!/usr/bin/env bash
# Installs what building and testing vl40d needs from Debian's packages.
# As root, missing packages are installed with apt; otherwise they are listed.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libwebsocketpp-dev libasio-dev rapidjson-dev libusb-dev libssl-dev
  libgtest-dev libbenchmark-dev
  python3 python3-websockets python3-pytest
  gnuplot-nox
)
# The tests over the real libusb: umockdev emulates the token's USB device.
packages+=(umockdev libumockdev-dev)
# The peer lookup's tests forbid netlink sockets (and file opens) with a
# seccomp filter, as the user unit's RestrictAddressFamilies= does.
packages+=(libseccomp-dev)
# The desktop question: sd-bus from libsystemd; its tests run a private session
# bus (dbus-daemon, dbus-run-session) with a scripted notification server.
packages+=(libsystemd-dev dbus-daemon python3-dbusmock)
# A site's registrable domain: libpsl, and Debian's current Public Suffix List for it to read.
packages+=(libpsl-dev publicsuffix)
# make package and its tests: debhelper, lintian, hardening-check (devscripts),
# and systemd-analyze for the user unit.
packages+=(dpkg-dev debhelper devscripts file lintian systemd)
# make package-unstable and make autopkgtest: a throwaway unstable root, and
# the installed packages' tests run inside one.
packages+=(debootstrap autopkgtest)
# make booted-test: Debian 12 roots booted in containers.
packages+=(systemd-container)
# make fuzz: clang 14 and its runtime, which holds libFuzzer (-fsanitize=fuzzer).
packages+=(clang libclang-rt-14-dev)
# The browser tests: Debian's Chromium and Firefox ESR (driven over WebDriver
# BiDi, no geckodriver), and Node.js where none is installed.
packages+=(chromium firefox-esr)
# Their site served over https: a throwaway certificate made with openssl.
packages+=(openssl)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

# The browser tests' driver, axe-core and TypeScript, pinned in
# web/package-lock.json: installed again only when node_modules is missing or
# the lock differs from the one installed.
install_web_deps() {
  local web
  web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web"
  local installed="$web/node_modules/.installed-package-lock.json"
  cmp -s "$web/package-lock.json" "$installed" && return 0
  npm ci --prefix "$web" --no-audit --no-fund --loglevel=error
  cp "$web/package-lock.json" "$installed"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { install_web_deps; exit 0; }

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
install_web_deps
