#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it in core mode on its
# embedded defaults. Extra arguments go to the `core` subcommand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tolv-service
exec build/bin/tolv-service core "$@"
