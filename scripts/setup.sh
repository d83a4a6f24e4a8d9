#!/usr/bin/env bash
# Installs what the build needs (on a fresh Debian 12 machine too), then
# configures and builds one of the two builds:
#   scripts/setup.sh debug     Debug with AddressSanitizer and UBSan, for the tests and, with clang, the
#                              libFuzzer targets (build/debug)
#   scripts/setup.sh release   optimised, for the application and the benchmarks (build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-debug}
mapfile -t packages < <(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$')

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

# The PAM service of the sharer's account check, where the machine has none of that name yet.
if [ ! -e /etc/pam.d/drex ]; then
  if [ "$(id -u)" -eq 0 ]; then
    install -m 0644 resources/pam/drex /etc/pam.d/drex
    echo "Installed /etc/pam.d/drex"
  else
    echo "Note: /etc/pam.d/drex is missing (run as root to install it); the account check uses \"login\""
  fi
fi

case "$kind" in
  debug)
    # clang builds the tests and the fuzz targets from one compile: every object carries the sanitizers and
    # libFuzzer's coverage instrumentation. Without clang, GCC builds the tests alone.
    if command -v clang++ >/dev/null && command -v clang >/dev/null; then
      flags=(-DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_FUZZ=ON
             -DCMAKE_C_COMPILER="$(command -v clang)" -DCMAKE_CXX_COMPILER="$(command -v clang++)")
    else
      echo "Note: clang++ not found; the debug build uses GCC and builds no fuzz targets (scripts/fuzz.sh skips them)"
      flags=(-DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON -DKYT_FUZZ=OFF
             -DCMAKE_C_COMPILER="$(command -v gcc)" -DCMAKE_CXX_COMPILER="$(command -v g++)")
    fi
    ;;
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DKYT_SANITIZE=OFF) ;;
  *) echo "usage: $0 [debug|release]" >&2; exit 2 ;;
esac

# A build folder configured with another compiler starts afresh (CMake cannot switch the compiler of a cache).
cache="build/$kind/CMakeCache.txt"
if [ "$kind" = debug ] && [ -f "$cache" ]; then
  want=$(printf '%s\n' "${flags[@]}" | sed -n 's/^-DCMAKE_CXX_COMPILER=//p')
  have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  if [ "$want" != "$have" ]; then
    echo "build/$kind was configured with ${have:-another compiler}; configuring it anew with $want"
    rm -rf "$cache" "build/$kind/CMakeFiles"
  fi
fi

# Compiler-cache hits across clones of the project in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

start=$(date +%s)
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
configured=$(date +%s)
cmake --build "build/$kind" --parallel "${KYT_JOBS:-$(nproc)}"
built=$(date +%s)
# The phases' times, also for scripts/test.sh's summary.
printf 'configure %ss\nbuild %ss\n' $((configured - start)) $((built - configured)) > "build/$kind/setup-times.txt"
echo "setup $kind: configure $((configured - start))s, build $((built - configured))s"
