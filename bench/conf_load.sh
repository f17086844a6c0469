#!/usr/bin/env bash
# Benchmark (not a test): loading a configuration whose one map holds N keys
# (default 99,000) with `hvk --checkconfig`, which also prints the tree.
# Prints wall, CPU and peak RSS medians (bench/proc_stats.py); the cost must
# grow linearly with N (compare N and 2N).
#
#   bench/conf_load.sh [N] [RUNS]     (HVK_BIN=path to use an already built binary)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-99000}
runs=${2:-5}

bin=${HVK_BIN:-}
if [ -z "$bin" ]; then
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHVK_TESTS=OFF >/dev/null
  cmake --build build/bench -j"$(nproc)" --target hvk >/dev/null
  bin=build/bench/hvk
fi

home=$(mktemp -d /tmp/hvk-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
{
  printf 'global:\n  enable: yes\nmodules:\n'
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "  k%d: %d\n", i, i }'
} > "$home/conf.yml"

HVK_HOME=$home python3 bench/proc_stats.py "$runs" "hvk --checkconfig ($n keys)" -- "$bin" --checkconfig
