#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each one for SECONDS
# (default 30) over a temporary copy of its seed corpus. Fails on any finding,
# printing the input that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

build=build/fuzz
# No test targets; line tables are all a finding's stack trace needs, and
# cost far less to compile than full debugging information.
started=$(date +%s)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DHVK_FUZZ=ON -DHVK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
targets=()
for src in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/$t" ] || { echo "fuzz target $t was not built" >&2; exit 1; }
done
echo "== fuzz build: $(( $(date +%s) - started ))s"

work=$(mktemp -d /tmp/hvk-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus=$work/corpus/$name
  artifacts=$work/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -R "fuzz/corpus/$name/." "$corpus/"
  opts=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "fuzz/$name.dict" ] && opts+=(-dict="$root/fuzz/$name.dict")
  echo "== fuzzing $name for ${seconds}s"
  log=$work/$name.log
  if (cd "$work" && "$root/$build/fuzz/$t" "${opts[@]}" "$corpus") >"$log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb))' "$log" || true
  else
    failed=1
    echo "!! $name: finding" >&2
    tail -n 60 "$log" >&2
    for a in "$artifacts"/*; do
      [ -e "$a" ] || continue
      kept=$(mktemp /tmp/hvk-fuzz-$name-XXXXXX)
      cp "$a" "$kept"
      echo "!! input: $kept ($(basename "$a"))" >&2
      od -An -tx1 -v "$a" | head -n 64 >&2
    done
  fi
done
exit "$failed"
