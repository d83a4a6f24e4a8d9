#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each
# for a bounded time over its seed corpus. Skipped when clang is missing.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_FUZZ=ON \
  -DKYT_BUILD_BENCH=OFF > build/fuzz.configure.log
cmake --build build/fuzz --parallel "${KYT_JOBS:-$(nproc)}" > build/fuzz.build.log || { tail -40 build/fuzz.build.log; exit 1; }
# Every target runs at once, each for the same bounded time.
run_one() {
  local target=$1 name work seeds
  name=$(basename "$target")
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds="tests/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  mkdir -p "build/fuzz/artifacts/$name"
  local extra=()
  # Settings files come from the user's disk: large inputs too (the target also grows marked inputs).
  [ "$name" = settings_fuzz ] && extra=(-max_len=1048576)
  if "$target" "${extra[@]}" -max_total_time="$seconds" -timeout=120 -report_slow_units=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name/" "$work" $seeds \
      > "build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$name.log" || true)"
  else
    echo "fuzz: $name FAILED"
    tail -60 "build/fuzz/$name.log"
    return 1
  fi
}
pids=()
for target in build/fuzz/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  run_one "$target" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
