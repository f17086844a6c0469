#!/usr/bin/env bash
# Builds HVK and runs the whole test suite twice: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes for a while.
# Installs what is missing and starts (then stops) every server the tests
# need, on 127.0.0.1 only. Prints the wall time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Wall time of each phase, in the order they ran; printed on every exit.
phase_names=()
phase_seconds=()
phase_start=0
current_phase=""
begin_phase() {
  current_phase=$1
  phase_start=$(date +%s)
  echo "== $current_phase"
}
end_phase() {
  phase_names+=("$current_phase")
  phase_seconds+=($(( $(date +%s) - phase_start )))
  current_phase=""
}
print_times() {
  [ -n "$current_phase" ] && end_phase
  local total=0 i
  echo "== wall time per phase"
  for i in "${!phase_names[@]}"; do
    printf '   %-18s %5ds\n' "${phase_names[$i]}" "${phase_seconds[$i]}"
    total=$(( total + phase_seconds[i] ))
  done
  printf '   %-18s %5ds\n' "total" "$total"
}

work=$(mktemp -d /tmp/hvk-servers-XXXXXX)
cleanup() {
  local rc=$?
  for s in scripts/servers/*.sh; do
    [ -e "$s" ] && bash "$s" stop "$work" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
  print_times
  exit "$rc"
}
trap cleanup EXIT

begin_phase "setup"
bash scripts/setup.sh --with-test-servers
end_phase

# Each server script prints the export lines that tell the tests where it listens.
begin_phase "servers"
for s in scripts/servers/*.sh; do
  [ -e "$s" ] || continue
  echo "== starting $(basename "$s" .sh)"
  eval "$(bash "$s" start "$work")"
done
export HVK_TEST_REQUIRE_SERVERS=1
end_phase

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
# ctest's own summary ends each run; extra arguments select the tests.
run_tests() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 900 -j"$jobs" "$@")
}

begin_phase "plain build"
build build/test
end_phase
begin_phase "plain tests"
run_tests build/test
end_phase

# The sanitizer half runs what the sanitizers can judge: not the package test
# (it would package a sanitized binary nobody ships) nor the valgrind passes
# (valgrind cannot run a sanitized binary; their binary is not even built).
# The slowest fault tests skip themselves in this build (HVK_PLAIN_BUILD_ONLY).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=99
begin_phase "sanitizer build"
build build/asan -DHVK_SANITIZE=ON
end_phase
begin_phase "sanitizer tests"
run_tests build/asan -E '^(packaging_deb|Memcheck\.)'
end_phase

begin_phase "fuzz"
bash scripts/fuzz.sh 30
end_phase
