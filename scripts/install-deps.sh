#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it returns without touching apt.
set -euo pipefail

packages=(
  g++ clang-19 libclang-rt-19-dev cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  zlib1g-dev libzip-dev libre2-dev libcli11-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-grpcio python3-websockets python3-h2 python3-numpy
  libhdrhistogram-java
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
