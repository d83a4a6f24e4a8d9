#!/usr/bin/env bash
# Installs what the build needs (on a fresh Debian 12 machine too), then
# configures and builds one of the two builds:
#   scripts/setup.sh debug     Debug with AddressSanitizer and UBSan, for the tests (build/debug)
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
  debug) flags=(-DCMAKE_BUILD_TYPE=Debug -DKYT_SANITIZE=ON) ;;
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DKYT_SANITIZE=OFF) ;;
  *) echo "usage: $0 [debug|release]" >&2; exit 2 ;;
esac

# Compiler-cache hits across clones of the project in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
cmake --build "build/$kind" --parallel "${KYT_JOBS:-$(nproc)}"
