#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests (build/), then the
# run-time kit's tests, the data path's threaded tests, the route activation's tests, the runtime
# controller's and supervisor's tests, the control-plane client's tests and the session report's
# threaded test again under ThreadSanitizer (build-tsan/), and the tests of the modules that
# handle raw memory or bytes from outside under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/), with the service built there and the integration tests run against it. The run
# script builds in build-run/, the benchmarks build in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Library targets include each other in one direction only.
python3 scripts/check_layers.py --deps

jobs=$(nproc)
# Most tests wait on sockets, timers and child processes rather than compute: at one test per
# core the cores idle for most of the run, so tests run four to a core.
test_jobs=$(( jobs * 4 ))
# ThreadSanitizer's tests compute more (every access checked), so two to a core.
tsan_test_jobs=$(( jobs * 2 ))
# No test needs a benchmark: they are built in build-bench/ (README), where they run.
# The libraries of this tree are optimised at -O1, a fifth less compile time than -O2; the
# service ships and is measured at -O2 (build-run/, build-bench/).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DTOLV_BUILD_BENCHMARKS=OFF -DTOLV_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs"

# The sanitizer builds compile with clang: in about half GCC's time for the same
# instrumentation. The optimised build, which the service ships from, stays with GCC.
sanitizer_compilers=(-DCMAKE_C_COMPILER="$(command -v clang-19)" -DCMAKE_CXX_COMPILER="$(command -v clang++-19)")
cmake -S . -B build-tsan -G Ninja "${sanitizer_compilers[@]}" -DCMAKE_BUILD_TYPE=Release -DTOLV_SANITIZE=thread -DTOLV_BUILD_BENCHMARKS=OFF -DTOLV_WERROR=ON
cmake --build build-tsan -j "$jobs" --target tolv_rt_test tolv_packet_analysis_test tolv_delayed_send_lateness_test tolv_transport_test \
  tolv_runtime_active_route_test tolv_runtime_controller_test tolv_control_plane_test tolv_state_session_race_test \
  tolv_state_jitter_race_test tolv_gns_wire_stats_race_test
# Of the runtime's tests the route activation's threaded ones and the controller's and
# supervisor's run here.
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$tsan_test_jobs" \
  -L '^(rt|packet_analysis|delayed_send_lateness|transport)$'
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$tsan_test_jobs" \
  -L '^runtime$' -R 'ActiveRouteTest\.|RouteActivationRace\.|ControllerTest\.|SupervisorTest\.|DriverPollTest\.'
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$tsan_test_jobs" -L '^control_plane$'
# Of the state's tests the session report's handlers and the jitter-buffer word on several threads.
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$tsan_test_jobs" -L '^state$' -R 'SessionReportRace\.|JitterGateRace\.'
# The wire-statistics queue with two producers and a drain.
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$tsan_test_jobs" -R '^GnsWireStatsRace\.'

# UBSan only reports and goes on unless told to stop; LeakSanitizer runs with ASan.
asan_modules=(util platform sqlite proto_codec proto_analytics_event proto_json grpc_h2 nf_ffi interceptor transport gns_wire_stats)
asan_targets=()
for m in "${asan_modules[@]}"; do asan_targets+=("tolv_${m}_test"); done
# A module's tests kept in a binary of their own carry its label too.
asan_targets+=(tolv_gns_wire_stats_race_test)
asan_labels="^($(IFS='|'; echo "${asan_modules[*]}"))$"
# One process per test binary: under ASan a process start costs more than most cases.
cmake -S . -B build-asan -G Ninja "${sanitizer_compilers[@]}" -DCMAKE_BUILD_TYPE=Release -DTOLV_SANITIZE=address -DTOLV_BUILD_BENCHMARKS=OFF \
  -DTOLV_TEST_PER_BINARY=ON -DTOLV_WERROR=ON
cmake --build build-asan -j "$jobs" --target "${asan_targets[@]}" tolv-service tolv_startup_integration_test
# With them the integration tests, which in this tree start the service built here.
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -L "$asan_labels|^integration\$"
