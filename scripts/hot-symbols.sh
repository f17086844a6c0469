#!/usr/bin/env bash
# Writes cmake/hot-symbols.txt: the functions of hvk that a pass runs, which
# the link places side by side at the start of the code (see CMakeLists.txt).
# A pass then maps a few hundred kilobytes of code instead of pieces spread
# over three megabytes: fewer page faults at every start.
#
# Usage: scripts/hot-symbols.sh [BUILD_DIR]   (default build/release)
# Needs valgrind (callgrind) and python3. Run it again after a change that
# adds or renames much of what a pass runs; a stale list only costs speed
# (a name the link does not find is passed over, new code goes after the list).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHVK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target hvk >/dev/null
hvk=$root/$build/hvk

work=$(mktemp -d /tmp/hvk-hot-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/out"
cp examples/conf.yml "$work/home/conf.yml"

# The passes an operator's host runs: the cron pass (twice: without and with
# a state file), a pass by hand, and the configuration check.
n=0
for args in "--cron" "--cron" "--short" "" "--checkconfig"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  HVK_HOME=$work/home valgrind --tool=callgrind --demangle=no --dump-instr=no \
    --callgrind-out-file="$work/out/run$n" "$hvk" $args >/dev/null 2>&1 || true
done

python3 - "$work/out" "$hvk" > cmake/hot-symbols.txt <<'PY'
import os, re, sys
out_dir, binary = sys.argv[1], os.path.realpath(sys.argv[2])
names, seen = [], set()
entry = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
for run in sorted(os.listdir(out_dir)):
    objects, functions, current = {}, {}, None
    with open(os.path.join(out_dir, run), errors="replace") as f:
        for line in f:
            m = entry.match(line.rstrip("\n"))
            if not m:
                continue
            kind, ident, name = m.groups()
            if kind in ("ob", "cob"):
                if name is not None:
                    objects[ident] = os.path.realpath(name)
                if kind == "ob":
                    current = objects.get(ident)
                continue
            # fn and cfn name their functions in one table, as ob and cob do.
            if name is not None:
                functions[ident] = name
            if kind != "fn" or current != binary:
                continue
            fn = functions.get(ident)
            # Unnamed code (no symbol) and callgrind's own markers are left out.
            if not fn or fn.startswith("0x") or fn.startswith("("):
                continue
            fn = re.sub(r"'\d+$", "", fn)  # callgrind's recursion marks
            if fn not in seen:
                seen.add(fn)
                names.append(fn)
print("# Functions a pass of examples/conf.yml runs, written by scripts/hot-symbols.sh.")
print("# The link of hvk places them first, in this order (see CMakeLists.txt).")
for n in names:
    print(n)
PY
echo "cmake/hot-symbols.txt: $(grep -vc '^#' cmake/hot-symbols.txt) functions"
