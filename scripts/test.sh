#!/usr/bin/env bash
# Sets up and builds the sanitizer build (with clang, the fuzz targets too, from the same objects), runs the
# fuzz targets and then every test; prints the time of each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export KYT_JOBS=${KYT_JOBS:-$(nproc)}
phases=()
began=$(date +%s)
mark=$began
phase() {  # phase NAME: the time since the previous mark
  local now
  now=$(date +%s)
  phases+=("$1 $((now - mark))s")
  mark=$now
}
summary() {
  local status=$? now
  now=$(date +%s)
  echo "test.sh: ${phases[*]:+${phases[*]}, }total $((now - began))s$([ "$status" -eq 0 ] || echo ", failed with $status")"
}
trap summary EXIT

bash scripts/setup.sh debug
if [ -f build/debug/setup-times.txt ]; then
  mapfile -t setup_times < build/debug/setup-times.txt
  phases+=("${setup_times[@]}")
  mark=$(date +%s)
else
  phase setup
fi
# Qt only in src/platform/ui, X11 only in src/platform/x11*: fails before the tests run, naming file:line.
python3 scripts/check_includes.py
# The libraries link each other without a cycle.
python3 scripts/check_libgraph.py --build build/debug
phase checks
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash scripts/fuzz.sh ${KYT_FUZZ_SECONDS:+"$KYT_FUZZ_SECONDS"}
phase fuzz
ctest --test-dir build/debug --output-on-failure --parallel "$KYT_JOBS"
phase tests
