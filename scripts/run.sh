#!/usr/bin/env bash
# Sets up, builds the optimised build and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh release
build/release/bench/kyt_bench "$@"
