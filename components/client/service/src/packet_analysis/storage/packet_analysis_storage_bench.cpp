// One pass of the packet-analysis storage task against a real telemetry database
// on temporary files: 16 closed, confirmed captures of 8192 observations each,
// so 16 batches of 512 and a final batch per capture.

#include <benchmark/benchmark.h>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "packet_analysis/storage/packet_analysis_storage.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "util/temp_dir.hpp"

namespace tolv::packet_analysis {
namespace {

constexpr int kCaptures = 16;

// Closed, confirmed captures full of observations, ready for the last pass.
std::shared_ptr<state::ClientCoreState> full_captures() {
  auto state = state::new_client_core_state(1);
  {
    auto recorder = state->sessions().packet_analysis().lock();
    recorder->identity = PacketAnalysisIdentity{"https://api", "bench-user"};
    recorder->mode = kModeEnabled;
    reconcile_captures(*recorder, state->clock());
    for (int i = 0; i < kCaptures; ++i) {
      recorder->spare_queues.push_back(std::make_unique<ObservationQueue>(kObservationQueueCapacity));
    }
  }
  PacketObservation o;
  o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, 27015);
  o.direction = kDirectionForward;
  o.stage = kStageOverlaySend;
  o.outcome = kOutcomeAccepted;
  for (int c = 0; c < kCaptures; ++c) {
    auto capture = state::start_session_capture(*state, "t-" + std::to_string(c), nullptr, 0, 0);
    for (std::size_t i = 0; i < kObservationQueueCapacity; ++i) {
      record_packet_if_enabled(*capture, i, state->clock().now(), o);
    }
    capture->state = kCaptureExport;
  }
  return state;
}

void BM_StoragePassOver16FullCaptures(benchmark::State& bench) {
  util::TempDir dir{"tolv-packet-analysis-bench"};
  session_telemetry_db::TelemetryDbConfig config;
  config.database_path = dir / "analytics" / "session-network.sqlite3";
  rt::Runtime runtime{2};
  runtime.start();
  auto db = session_telemetry_db::testing::start_telemetry_db(runtime, config).value();
  for (auto _ : bench) {
    bench.PauseTiming();
    auto state = full_captures();
    rt::CancellationToken token;
    token.cancel();  // the task makes its one last pass and ends
    bench.ResumeTiming();
    auto task = rt::spawn(runtime.executor(), "packet analysis storage",
                          run_packet_analysis_storage({.state = state, .token = token, .db = db, .wake_upload = {}}));
    if (!task.blocking_join()) {
      bench.SkipWithError("storage task failed");
      break;
    }
  }
  bench.counters["observations"] = static_cast<double>(kCaptures) * kObservationQueueCapacity;
}
BENCHMARK(BM_StoragePassOver16FullCaptures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tolv::packet_analysis
