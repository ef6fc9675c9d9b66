#!/usr/bin/env bash
# Installs the Debian packages the build, tests, demo and benchmarks need.
# Only what is missing is installed; nothing is fetched from anywhere but apt.
set -euo pipefail

PKGS=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libxxhash-dev
  python3-dev python3-numpy python3-pytest swig
  dataset-fashion-mnist libhnswlib-dev zlib1g-dev python3-matplotlib
  libsimde-dev g++-aarch64-linux-gnu qemu-user
  clang libc++-dev libc++abi-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}"
  echo "run as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
