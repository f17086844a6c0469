#!/usr/bin/env bash
# Installs what HVK needs to build and to run its tests, from Debian's packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake pkg-config git
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libmariadb-dev libpcre2-dev
  libgtest-dev googletest
  libcpp-httplib-dev
  clang libclang-rt-14-dev
)
TEST_PKGS=(
  mariadb-server mariadb-client influxdb
  iputils-ping procps openssl curl python3 valgrind time
  lintian man-db logrotate
  fuse3 python3-fusepy
)

want=("${BUILD_PKGS[@]}")
[ "${1:-}" = "--with-test-servers" ] && want+=("${TEST_PKGS[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
