// Session telemetry's own costs:
//
//   BM_AddTelemetrySample/<fill>     one sample added to a batch already holding `fill`
//                                    (1, 90, 179: the last one closes the batch), with the
//                                    allocations per add; the goal is under 2 ms at 179
//   BM_CaptureTelemetrySample        one sample read from the state store's cells
//   BM_StoreNetworkSamples           ten samples written through the database thread on
//                                    a temporary file (synchronous FULL), as a storage
//                                    tick writes them; the closing write of 180 samples
//                                    is session_telemetry_db's BM_FlushBatchRoundTrip
//   BM_SpawnSessionTelemetryToReady  the telemetry tree on a fresh data folder until the
//                                    storage is ready

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "desktop_auth/desktop_auth.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/sample_batching.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tolv;
using namespace tolv::session_telemetry;
namespace db = tolv::session_telemetry_db;

constexpr std::uint64_t kStart = 1'700'000'000'000;

struct BatchBench {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  rt::Runtime runtime{1};
  test::TelemetryDbRelay relay{(runtime.start(), runtime), clock};
  std::pair<UploadKickSender, UploadKickReceiver> kick = upload_kick_channel();
  TelemetryBatchSlot slot{.active_batch = std::nullopt, .db = relay.db(), .upload_kick = kick.first,
                          .location_lookup = nullptr, .match_state = nullptr};

  void publish(std::uint64_t at) {
    auto sample = test::sample_at("session-0b7a7c1e", at);
    state->sessions().active_route().store(sample.active_route());
    state->sessions().record_active_route_quality(sample.active_route_quality());
    state->sessions().publish_packet_metrics(sample.packet_metrics());
  }
};

void BM_AddTelemetrySample(benchmark::State& bench_state) {
  BatchBench bench;
  const auto fill = static_cast<std::uint64_t>(bench_state.range(0));
  const std::string user = "user-1";
  std::uint64_t at = kStart;
  std::uint64_t allocations = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    bench.slot.active_batch.reset();
    for (std::uint64_t i = 0; i < fill; ++i) {
      bench.publish(at += 1000);
      (void)rt::block_on(bench.runtime.executor(), add_telemetry_sample(bench.slot, user, 180'000, *bench.state));
    }
    bench.publish(at += 1000);
    g_allocations = 0;
    g_counting = true;
    bench_state.ResumeTiming();
    const auto added =
        rt::block_on(bench.runtime.executor(), add_telemetry_sample(bench.slot, user, 180'000, *bench.state));
    bench_state.PauseTiming();
    g_counting = false;
    allocations += g_allocations;
    if (!added) bench_state.SkipWithError(added.error().display().c_str());
    bench_state.ResumeTiming();
  }
  bench_state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddTelemetrySample)->Arg(1)->Arg(90)->Arg(179)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_CaptureTelemetrySample(benchmark::State& bench_state) {
  BatchBench bench;
  bench.publish(kStart);
  for (auto _ : bench_state) {
    auto sample = capture_telemetry_sample(*bench.state);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_CaptureTelemetrySample);

void BM_StoreNetworkSamples(benchmark::State& bench_state) {
  util::TempDir dir{"tolv-session-telemetry-bench"};
  rt::Runtime runtime{1};
  runtime.start();
  db::TelemetryDbConfig config;
  config.database_path = dir / "analytics" / "session-network.sqlite3";
  const auto started = db::testing::start_telemetry_db(runtime, config, state::system_state_clock());
  if (!started) {
    bench_state.SkipWithError(started.error().display().c_str());
    return;
  }
  std::uint64_t at = kStart;
  for (auto _ : bench_state) {
    db::NetworkSamples request{.event_id = "e1", .samples = {}, .user_id = "user-1"};
    for (int i = 0; i < 10; ++i) request.samples.push_back(test::sample_at("s1", at += 1000));
    const auto stored = rt::block_on(runtime.executor(), db::telemetry_db_call(*started, std::move(request)));
    if (!stored) bench_state.SkipWithError(stored.error().display().c_str());
  }
}
BENCHMARK(BM_StoreNetworkSamples)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnSessionTelemetryToReady(benchmark::State& bench_state) {
  rt::Runtime runtime{2};
  runtime.start();
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    util::TempDir dir{"tolv-session-telemetry-bench"};
    auto clock = state::system_state_clock();
    auto state = state::new_client_core_state(1, clock);
    auto auth = std::make_shared<desktop_auth::DesktopAuth>(desktop_auth::DesktopAuthParts{.state = state});
    rt::CancellationToken token;
    SessionTelemetrySeams seams;
    seams.start = [path = dir.path(), clock] {
      return start_session_telemetry_db(
          [path](std::string_view name) -> std::optional<std::string> {
            if (name == "CORVAN_SERVICE_DATA_DIR") return path.string();
            return std::nullopt;
          },
          clock);
    };
    bench_state.ResumeTiming();
    auto telemetry = spawn_session_telemetry(runtime.executor(), state, auth, token.clone(),
                                             route_analytics_channel().events, nullptr, nullptr, std::move(seams));
    for (auto phase = telemetry.storage.borrow().phase; phase != SessionTelemetryStorageState::Phase::kReady;
         phase = telemetry.storage.borrow().phase) {
      if (phase == SessionTelemetryStorageState::Phase::kUnavailable) {
        bench_state.SkipWithError("session telemetry storage unavailable");
        break;
      }
      std::this_thread::yield();
    }
    bench_state.PauseTiming();
    token.cancel();
    (void)telemetry.task.blocking_join();
    bench_state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnSessionTelemetryToReady)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
