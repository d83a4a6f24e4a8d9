#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each
# for a bounded time over its seed corpus, at most KYT_JOBS (default: the core
# count) at once. Skipped when clang is missing.
#   scripts/fuzz.sh [seconds per target]
# Without a per-target time, the targets share KYT_FUZZ_BUDGET seconds of wall
# time (default 120): each runs budget * jobs / targets seconds, 5 at least.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KYT_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || { echo "fuzz: KYT_JOBS must be a positive number" >&2; exit 64; }
seconds=${1:-}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_FUZZ=ON \
  -DKYT_BUILD_BENCH=OFF > build/fuzz.configure.log
cmake --build build/fuzz --parallel "$jobs" > build/fuzz.build.log || { tail -40 build/fuzz.build.log; exit 1; }
targets=()
for target in build/fuzz/tests/fuzz/*_fuzz; do
  [ -x "$target" ] && targets+=("$target")
done
if [ -z "$seconds" ]; then
  budget=${KYT_FUZZ_BUDGET:-120}
  seconds=$(( (budget * jobs + ${#targets[@]} - 1) / (${#targets[@]} > 0 ? ${#targets[@]} : 1) ))
  [ "$seconds" -ge 5 ] || seconds=5
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once"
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
status=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
