#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need (Debian 12).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

PKGS=(cmake ninja-build g++ pkg-config ccache mold git clang clang-format
  libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev sqlite3
  libzip-dev zipcmp zipmerge ziptool libxlsxwriter-dev libvips-dev libvips-tools
  libcrypt-dev libssl-dev zlib1g-dev libfmt-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libbenchmark-dev xvfb xauth openbox wmctrl x11-utils curl wrk awscli
  chromium haproxy)

# Node.js: keep one that is already installed (it may come from another repository,
# whose package conflicts with Debian's npm); otherwise take Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PKGS+=(nodejs npm)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
