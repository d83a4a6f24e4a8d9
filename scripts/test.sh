#!/usr/bin/env bash
# Sets up, builds the sanitizer build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh debug
# Qt only in src/platform/ui, X11 only in src/platform/x11*: fails before the tests run, naming file:line.
python3 scripts/check_includes.py
# The libraries link each other without a cycle.
python3 scripts/check_libgraph.py --build build/debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export KYT_JOBS=${KYT_JOBS:-$(nproc)}
bash scripts/fuzz.sh ${KYT_FUZZ_SECONDS:+"$KYT_FUZZ_SECONDS"}
ctest --test-dir build/debug --output-on-failure --parallel "$KYT_JOBS"
