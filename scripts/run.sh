#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it in core mode on its
# embedded defaults. Extra arguments go to the `core` subcommand. Builds in build-run/,
# apart from the test script's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)" --target tolv-service
exec build-run/bin/tolv-service core "$@"
