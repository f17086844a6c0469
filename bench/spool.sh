#!/usr/bin/env bash
# The cost of a pass that drains a 10 MB InfluxDB spool (HVK_HOME/spool/NAME,
# written here in the spool's own format) into a real InfluxDB on 127.0.0.1,
# against posting the same lines with one curl --data-binary. One run each;
# wall and CPU (user + system) seconds, and the points read back.
# Usage: bench/spool.sh [BUILD_DIR]   (default build/, built with the hvk target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
hvk="$root/$build/hvk"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
[ -x "$hvk" ] || { echo "no hvk binary at $hvk (build the hvk target first)" >&2; exit 1; }

work=$(mktemp -d /tmp/hvk-bench-spool-XXXXXX)
cleanup() {
  bash scripts/servers/influxdb.sh stop "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$(bash scripts/servers/influxdb.sh start "$work")"
for db in spooled curled; do
  curl -s --noproxy '*' -XPOST "$HVK_TEST_INFLUXDB_URL/query" --data-urlencode "q=CREATE DATABASE $db" >/dev/null
done

mkdir -p "$work/home/spool"
chmod 700 "$work/home/spool"
# About 10 MB of points, a distinct series per line, in records of about 16 KB.
python3 - "$work/home/spool/influx" "$work/body.txt" <<'PY'
import os, sys, time
def fnv(b):
    h = 2166136261
    for c in b:
        h = ((h ^ c) * 16777619) & 0xffffffff
    return "%08x" % h
now = int(time.time() * 1000) - 3600 * 1000
lines = []
size = 0
i = 0
while size < 10 * 1024 * 1024:
    l = "hvk,module=load,group=g,env=e,node=n%d,check=c%d,key=g.e.n.load.c%d,state=OK,severity=OK " \
        "load1=0.77,load5=0.89,load15=0.88,state=\"OK\",severity=\"OK\" %d" % (i % 500, i, i, now + i)
    lines.append(l)
    size += len(l) + 1
    i += 1
records, rec = [], []
rsize = 0
for l in lines:
    if rec and rsize + len(l) > 16 * 1024:
        records.append("\n".join(rec)); rec, rsize = [], 0
    rec.append(l); rsize += len(l) + 1
if rec:
    records.append("\n".join(rec))
with open(sys.argv[1], "wb") as f:
    f.write(b"HVKSPOOL 1 0123456789abcdef\n")
    for r in records:
        b = r.encode()
        f.write(b"R %d %s\n" % (len(b), fnv(b).encode()) + b + b"\n")
os.chmod(sys.argv[1], 0o600)
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
print(len(lines), file=open(sys.argv[2] + ".count", "w"))
PY
count=$(cat "$work/body.txt.count")
printf 'global:\n  enable: yes\nmetrology_servers:\n  influx:\n    type: influxdb\n    spool_mb: 20\n    url: %s/write?db=spooled&precision=ms\n' \
  "$HVK_TEST_INFLUXDB_URL" >"$work/home/conf.yml"

TIMEFORMAT='%R %U %S'
t_hvk=$( { time HVK_HOME="$work/home" "$hvk" --report --short --debug >"$work/pass.out" 2>&1 ; } 2>&1 )
t_curl=$( { time curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --data-binary @"$work/body.txt" \
  "$HVK_TEST_INFLUXDB_URL/write?db=curled&precision=ms" >"$work/curl.out" ; } 2>&1 )
grep -q "messages posted from the spool" "$work/pass.out" || { echo "nothing drained:" >&2; cat "$work/pass.out" >&2; exit 1; }
[ ! -e "$work/home/spool/influx" ] || { echo "spool not emptied" >&2; exit 1; }

points() {
  curl -s --noproxy '*' -XPOST "$HVK_TEST_INFLUXDB_URL/query" --data-urlencode "db=$1" \
    --data-urlencode "q=SELECT count(load1) FROM hvk" | python3 -c 'import json,sys; print(json.load(sys.stdin)["results"][0]["series"][0]["values"][0][1])'
}
row() { awk -v n="$1" -v t="$2" -v p="$3" 'BEGIN { split(t, a, " "); printf "%-28s wall %6.3f s  cpu %6.3f s  points %s\n", n, a[1], a[2] + a[3], p }'; }
echo "10 MB InfluxDB spool, $count lines:"
row "hvk pass draining the spool" "$t_hvk" "$(points spooled)"
row "curl --data-binary (once)" "$t_curl" "$(points curled)"
