#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests (build/), then the
# run-time kit's tests and the data path's threaded tests again under ThreadSanitizer
# (build-tsan/). The run script builds in build-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLV_SANITIZE=thread -DTOLV_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target tolv_rt_test tolv_packet_analysis_test tolv_delayed_send_lateness_test tolv_transport_test
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -L '^(rt|packet_analysis|delayed_send_lateness|transport)$'
