#!/usr/bin/env bash
# CPU cost of the configuration test every pass now runs, against the CPU of a
# whole --short pass. The test's cost is bounded from above by
# `--checkconfig` (load + test + the JSON printout) minus `--listmodules`
# (load only): neither runs a check. Medians of bench/proc_stats.py.
# Usage: bench/validation.sh [runs]   (HVK_BIN: the binary; default a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}

if [ -z "${HVK_BIN:-}" ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHVK_TESTS=OFF >/dev/null
    cmake --build build/release -j"$(nproc)" --target hvk >/dev/null
    HVK_BIN=$(pwd)/build/release/hvk
fi

home=$(mktemp -d /tmp/hvk-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
stats() { python3 bench/proc_stats.py "$runs" "$@"; }

# "large": the starter with 1000 more disk checks, so the test's cost per
# check stands above the noise of a process start.
for conf in starter template large; do
    case $conf in
    starter) cp examples/conf.yml.starter "$home/conf.yml" ;;
    template) "$HVK_BIN" --template >"$home/conf.yml" ;;
    large)
        cp examples/conf.yml.starter "$home/conf.yml"
        for i in $(seq 1 1000); do printf '  d%s: {path: /, alert: 90, enable: hrange 00:00:00 23:59:59}\n' "$i"; done |
            sed -i '/^disk:/r /dev/stdin' "$home/conf.yml" ;;
    esac
    chmod 600 "$home/conf.yml"
    echo "== $conf"
    # The template's network checks wait on placeholder addresses: its test
    # cost is set against the starter's pass.
    [ "$conf" != starter ] || HVK_HOME=$home stats "hvk --short ($conf)" -- "$HVK_BIN" --short
    HVK_HOME=$home stats "hvk --checkconfig ($conf)" -- "$HVK_BIN" --checkconfig
    HVK_HOME=$home stats "hvk --listmodules ($conf)" -- "$HVK_BIN" --listmodules
done
