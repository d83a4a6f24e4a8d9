#!/usr/bin/env bash
# Runs each fuzz target of the debug build (build/debug, clang: the libFuzzer
# binaries are linked from the objects the tests use) for a bounded time over
# its seed corpus, at most KYT_JOBS (default: the core count) at once, each
# within a share of the machine's memory. Builds the targets first when needed;
# skipped when the debug build is a GCC one (no clang).
#   scripts/fuzz.sh [seconds per target]
# Without a per-target time, the targets share KYT_FUZZ_BUDGET seconds of wall
# time (default 120): each runs budget * jobs / targets seconds, 5 at least.
# The memory limit of each target is min(2048, 3/4 of the machine / jobs) MB,
# KYT_FUZZ_RSS_MB when set.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KYT_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: KYT_JOBS must be a positive number" >&2; exit 64; }
seconds=${1:-}
[ -z "$seconds" ] || [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: the time per target must be a positive number of seconds" >&2; exit 64; }
build=build/debug
[ -f "$build/CMakeCache.txt" ] || bash scripts/setup.sh debug
if ! grep -q '^KYT_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "fuzz: $build has no libFuzzer targets (a GCC build: clang++ was not found), skipped"
  exit 0
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
mkdir -p "$build/fuzz"
cmake --build "$build" --target kyt_fuzz_targets --parallel "$jobs" > "$build/fuzz/build.log" ||
  { tail -40 "$build/fuzz/build.log"; exit 1; }
targets=()
for target in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$target" ] && targets+=("$target")
done
if [ -z "$seconds" ]; then
  budget=${KYT_FUZZ_BUDGET:-120}
  seconds=$(( (budget * jobs + ${#targets[@]} - 1) / (${#targets[@]} > 0 ? ${#targets[@]} : 1) ))
  [ "$seconds" -ge 5 ] || seconds=5
fi
if [ -n "${KYT_FUZZ_RSS_MB:-}" ]; then
  [[ "$KYT_FUZZ_RSS_MB" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: KYT_FUZZ_RSS_MB must be a positive number" >&2; exit 64; }
  rss=$KYT_FUZZ_RSS_MB
else
  total_mb=$(( $(awk '/^MemTotal:/ { print $2 }' /proc/meminfo) / 1024 ))
  rss=$(( total_mb * 3 / 4 / jobs ))
  [ "$rss" -le 2048 ] || rss=2048
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once, ${rss} MB each"
run_one() {
  local target=$1 name work seeds
  name=$(basename "$target")
  work="$build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds="tests/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  mkdir -p "$build/fuzz/artifacts/$name"
  local extra=()
  # Settings files come from the user's disk: large inputs too (the target also grows marked inputs).
  [ "$name" = settings_fuzz ] && extra=(-max_len=1048576)
  if "$target" "${extra[@]}" -max_total_time="$seconds" -timeout=120 -report_slow_units=60 -rss_limit_mb="$rss" \
      -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$name/" "$work" $seeds \
      > "$build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz/$name.log" || true)"
  else
    echo "fuzz: $name FAILED (log: $build/fuzz/$name.log)"
    tail -60 "$build/fuzz/$name.log"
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
