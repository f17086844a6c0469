#!/usr/bin/env bash
# One pass of 30 checks sent to an Elasticsearch-like index, a GELF HTTP input
# (both loopback receivers in bench/bulk_peers.py) and the real InfluxDB, with
# the specified forms (one request per document, plain bodies) and with
# `bulk: yes` and/or `compress: gzip`, side by side: requests and bytes on the
# wire per server (counted by a relay in front of each server), and the CPU
# time of the pass (user + system of the hvk process, median of RUNS runs,
# the variants interleaved so that all see the same load).
# Goals: 1 request per server per pass with bulk; bytes <= 0.25x with gzip;
# CPU of the pass with both <= 1.0x the pass without.
# Usage: bench/bulk.sh [BUILD_DIR] [RUNS]   (default build/release, 11)
# Needs the InfluxDB of scripts/servers (source /work/wt/servers.env, or
# HVK_TEST_INFLUXDB_URL set), python3 and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}
runs=${2:-11}
hvk="$root/$build/hvk"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
[ -x "$hvk" ] || { echo "no hvk binary at $hvk (build the hvk target first)" >&2; exit 1; }
[ -n "${HVK_TEST_INFLUXDB_URL:-}" ] || { echo "HVK_TEST_INFLUXDB_URL is not set (the test InfluxDB)" >&2; exit 1; }

work=$(mktemp -d /tmp/hvk-bench-bulk-XXXXXX)
peer_pid=""
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/bulk_peers.py" "$work/ports" "$HVK_TEST_INFLUXDB_URL" &
peer_pid=$!
for _ in $(seq 1 50); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r es_port gelf_port influx_port stats_port <"$work/ports"
db=hvk_bench_bulk
curl -s --noproxy '*' -XPOST "$HVK_TEST_INFLUXDB_URL/query" --data-urlencode "q=CREATE DATABASE $db" >/dev/null

# variant name -> the keys added to every HTTP server
declare -A keys=(
  [plain]=""
  [bulk]="    bulk: yes\n"
  [gzip]="    compress: gzip\n"
  [bulk+gzip]="    bulk: yes\n    compress: gzip\n"
)
variants=(plain bulk gzip bulk+gzip)

make_home() {  # variant
  local home="$work/home-$1" extra=${keys[$1]} influx_extra
  # bulk is not an InfluxDB key: the batch is already one request per pass.
  influx_extra=$(printf '%b' "$extra" | grep -v bulk || true)
  [ -n "$influx_extra" ] && influx_extra="$influx_extra\n"
  mkdir -p "$home"
  {
    printf 'global:\n  enable: yes\n  hvk_group: bench\n  hvk_node: node1\n  max_execution_time: 0\n'
    printf 'load:\n'
    for i in $(seq 1 30); do printf '  load%02d:\n    threshold1: 1000\n' "$i"; done
    printf 'metrology_servers:\n'
    printf '  elastic:\n    type: elastic_http_json\n    url: http://127.0.0.1:%s/hvk/_doc\n%b' "$es_port" "$extra"
    printf '  graylog:\n    type: graylog_http_gelf\n    url: http://127.0.0.1:%s/gelf\n%b' "$gelf_port" "$extra"
    printf '  influx:\n    type: influxdb\n    url: http://127.0.0.1:%s/write?db=%s\n%b' "$influx_port" "$db" "$influx_extra"
  } >"$home/conf.yml"
  echo "$home"
}

# One pass: prints "cpu_ms" and leaves the counters of the pass in $work/stats.json.
run_pass() {  # home
  curl -s --noproxy '*' -XPOST "http://127.0.0.1:$stats_port/reset" >/dev/null
  local TIMEFORMAT='%U %S' t
  t=$( { time HVK_HOME="$1" "$hvk" --report --short --debug >"$work/pass.out" 2>&1 ; } 2>&1 )
  if grep -q "Error - \|Alert couldn't\|failed" "$work/pass.out"; then
    echo "pass failed:" >&2; cat "$work/pass.out" >&2; exit 1
  fi
  curl -s --noproxy '*' "http://127.0.0.1:$stats_port/" >"$work/stats.json"
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.1f\n", (a[1] + a[2]) * 1000 }'
}

declare -A home cpus
for v in "${variants[@]}"; do home[$v]=$(make_home "$v"); cpus[$v]=""; run_pass "${home[$v]}" >/dev/null; done
for _ in $(seq 1 "$runs"); do
  for v in "${variants[@]}"; do cpus[$v]+="$(run_pass "${home[$v]}") "; done
done
for v in "${variants[@]}"; do run_pass "${home[$v]}" >/dev/null; cp "$work/stats.json" "$work/stats-$v.json"; done

python3 - "$work" "$runs" "${variants[@]}" <<PY
import json, statistics, sys
work, runs, variants = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
cpu = {$(for v in "${variants[@]}"; do printf '"%s": [%s], ' "$v" "$(echo ${cpus[$v]} | tr ' ' ',')"; done)}
stats = {v: json.load(open(f"{work}/stats-{v}.json")) for v in variants}
med = {v: statistics.median(cpu[v]) for v in variants}
print(f"pass of 30 checks; CPU = median of {runs} passes (user + system of hvk), ratios against plain")
print()
print("| variant | server | requests | documents | bytes on the wire | bytes vs plain |")
print("|---|---|---:|---:|---:|---:|")
for v in variants:
    for s in ("elastic", "gelf", "influx"):
        c = stats[v].get(s, {"requests": 0, "wire_bytes": 0, "documents": 0})
        base = stats["plain"][s]["wire_bytes"]
        print(f"| {v} | {s} | {c['requests']} | {c['documents']} | {c['wire_bytes']} | {c['wire_bytes'] / base:.2f} |")
print()
print("| variant | CPU ms (median) | CPU vs plain | all bytes | bytes vs plain |")
print("|---|---:|---:|---:|---:|")
total = {v: sum(c["wire_bytes"] for c in stats[v].values()) for v in variants}
for v in variants:
    print(f"| {v} | {med[v]:.1f} | {med[v] / med['plain']:.2f} | {total[v]} | {total[v] / total['plain']:.2f} |")
PY
curl -s --noproxy '*' -XPOST "$HVK_TEST_INFLUXDB_URL/query" --data-urlencode "q=DROP DATABASE $db" >/dev/null
