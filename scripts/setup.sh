#!/usr/bin/env bash
# Installs what HVK needs to build and to run its tests, from Debian's packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake pkg-config git
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libmariadb-dev libpcre2-dev zlib1g-dev
  libgtest-dev googletest
  libcpp-httplib-dev
  clang libclang-rt-14-dev lld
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

# The Teams card tests parse Adaptive Cards with Microsoft's own library, from
# the npm registry, into a prefix outside the source tree. Offline machines
# keep going: the tests that need it then say so and are skipped.
if [ "${1:-}" = "--with-test-servers" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get install -y -q --no-install-recommends nodejs npm || echo "setup: nodejs/npm not installed"
  fi
  NPM_PREFIX="${HVK_NPM_PREFIX:-/tmp/hvk-npm}"
  if command -v npm >/dev/null 2>&1 && [ ! -f "$NPM_PREFIX/node_modules/adaptivecards/dist/adaptivecards.js" ]; then
    mkdir -p "$NPM_PREFIX"
    npm install --no-audit --no-fund --prefix "$NPM_PREFIX" adaptivecards@3 ||
      echo "setup: adaptivecards not installed (offline?)"
  fi
fi
