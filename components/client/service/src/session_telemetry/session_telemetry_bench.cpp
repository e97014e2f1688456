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
//   BM_PlanAndEncodePacketEvents/<k> planning and gzip of 512 packet-sequence events of
//                                    about 14 KB (k = 0, one batch near 7 MiB of JSON at
//                                    level 9) or 600 of 1000 B (k = 1: 512 + 88), with the
//                                    peak of live heap bytes above the inputs
//   BM_UploadPass/<k>                one upload pass, from the kick to the last
//                                    acknowledgement, over the database on a temporary
//                                    file and a fake control plane on loopback: k = 0 four
//                                    events (four POSTs), k = 1 one batch of 512 packet events
//   BM_RecordRouteEvent              one route event handed to the route-analytics queue
//                                    on the decision path (it never waits), with the
//                                    allocations beyond the event itself
//   BM_SessionEndedEvent             the session-ended event of a three-hour session
//                                    (10,800 samples)

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <thread>

#include "control_plane/testing/fake_control_plane.hpp"
#include "desktop_auth/desktop_auth.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/ended_session_events.hpp"
#include "session_telemetry/sample_batching.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"
#include "session_telemetry/upload_worker.hpp"
#include "util/deployment_env.hpp"
#include "util/temp_dir.hpp"

namespace {

// Gates counting so that only allocations made inside a benchmark's timed section are added to
// g_allocations.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
// Live heap bytes of every thread, and their highest value since the last reset.
std::atomic<std::int64_t> g_live_bytes{0};
// BM_PlanAndEncodePacketEvents resets this to the current live value before each timed run, so
// what it reads afterwards is the rise above that base.
std::atomic<std::int64_t> g_peak_bytes{0};

// Adds the bytes to the live total and then raises the peak with a compare-exchange loop; a failed
// exchange reloads `peak`, so the loop ends as soon as another thread has stored an equal or
// higher value. Relaxed ordering is enough because the totals are only read after the measured
// work has finished.
void note_allocated(std::int64_t bytes) {
  const std::int64_t live = g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Replaces the global allocator for the whole benchmark binary. A zero-byte request is rounded up
// to 1 so that malloc's result for zero cannot be mistaken for a failure. The usable size is
// recorded, so delete can subtract the same amount without knowing the requested size.
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    note_allocated(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
  }
  throw std::bad_alloc();
}
// Subtracts the same usable size that new added; a null pointer changes no counters.
void operator delete(void* p) noexcept {
  if (p != nullptr) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
// Sized deletes take the same route, so both forms of free keep the live total balanced.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace tolv;
using namespace tolv::session_telemetry;
namespace db = tolv::session_telemetry_db;

// Base timestamp in milliseconds; sample times step forward from it in increments of 1000.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Member order matters. The runtime is started inside the relay's initializer, and the slot takes
// the relay's database and the kick sender, so both must already be constructed. The slot starts
// with no batch, no location lookup and no match state.
struct BatchBench {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  rt::Runtime runtime{1};
  // The comma expression starts the one-thread runtime before passing it to the relay.
  test::TelemetryDbRelay relay{(runtime.start(), runtime), clock};
  std::pair<UploadKickSender, UploadKickReceiver> kick = upload_kick_channel();
  TelemetryBatchSlot slot{.active_batch = std::nullopt, .db = relay.db(), .upload_kick = kick.first,
                          .location_lookup = nullptr, .match_state = nullptr};

  // Writes one sample's route, quality and packet metrics into the state cells that
  // add_telemetry_sample and capture_telemetry_sample read.
  void publish(std::uint64_t at) {
    auto sample = test::sample_at("session-0b7a7c1e", at);
    state->sessions().active_route().store(sample.active_route());
    state->sessions().record_active_route_quality(sample.active_route_quality());
    state->sessions().publish_packet_metrics(sample.packet_metrics());
  }
};

// Each iteration refills a batch to `fill` samples outside the timing, then times exactly one add.
// Allocations are counted only for that add and are reported as an average per iteration.
void BM_AddTelemetrySample(benchmark::State& bench_state) {
  BatchBench bench;
  const auto fill = static_cast<std::uint64_t>(bench_state.range(0));
  const std::string user = "user-1";
  std::uint64_t at = kStart;
  std::uint64_t allocations = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    // Discards the previous iteration's batch so that every refill starts from an empty one.
    bench.slot.active_batch.reset();
    for (std::uint64_t i = 0; i < fill; ++i) {
      // Each sample is 1000 ms later than the one before, so the times keep increasing across
      // iterations as well.
      bench.publish(at += 1000);
      (void)rt::block_on(bench.runtime.executor(), add_telemetry_sample(bench.slot, user, 180'000, *bench.state));
    }
    bench.publish(at += 1000);
    // The counter is cleared just before the timed add so that allocations from the untimed refill
    // are not included.
    g_allocations = 0;
    g_counting = true;
    bench_state.ResumeTiming();
    const auto added =
        rt::block_on(bench.runtime.executor(), add_telemetry_sample(bench.slot, user, 180'000, *bench.state));
    bench_state.PauseTiming();
    g_counting = false;
    allocations += g_allocations;
    // The error is reported while timing is paused, so it does not add to the measured time.
    if (!added) bench_state.SkipWithError(added.error().display().c_str());
    bench_state.ResumeTiming();
  }
  // kAvgIterations divides the total by the iteration count, which gives allocations per timed
  // add.
  bench_state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddTelemetrySample)->Arg(1)->Arg(90)->Arg(179)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_CaptureTelemetrySample(benchmark::State& bench_state) {
  BatchBench bench;
  bench.publish(kStart);
  for (auto _ : bench_state) {
    // Reads the cells that were filled once before the loop; DoNotOptimize keeps the capture from
    // being optimized away.
    auto sample = capture_telemetry_sample(*bench.state);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_CaptureTelemetrySample);

void BM_StoreNetworkSamples(benchmark::State& bench_state) {
  // The database path follows the layout session_telemetry_db_path builds under the data
  // directory.
  util::TempDir dir{"tolv-session-telemetry-bench"};
  rt::Runtime runtime{1};
  runtime.start();
  db::TelemetryDbConfig config;
  config.database_path = dir / "analytics" / "session-network.sqlite3";
  const auto started = db::testing::start_telemetry_db(runtime, config, state::system_state_clock());
  // If the database does not start, the whole benchmark is skipped before the loop runs.
  if (!started) {
    bench_state.SkipWithError(started.error().display().c_str());
    return;
  }
  std::uint64_t at = kStart;
  for (auto _ : bench_state) {
    // Each request carries ten new samples, each later than every sample already stored.
    db::NetworkSamples request{.event_id = "e1", .samples = {}, .user_id = "user-1"};
    for (int i = 0; i < 10; ++i) request.samples.push_back(test::sample_at("s1", at += 1000));
    // block_on waits until the database thread answers; real time is measured because the work
    // happens on that other thread.
    const auto stored = rt::block_on(runtime.executor(), db::telemetry_db_call(*started, std::move(request)));
    if (!stored) bench_state.SkipWithError(stored.error().display().c_str());
  }
}
BENCHMARK(BM_StoreNetworkSamples)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each iteration builds a fresh folder, state and auth outside the timing, times from spawning
// until the storage phase is kReady, then cancels and joins the tree outside the timing.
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
    // The start seam resolves only the data-directory variable, to the temporary folder, so each
    // iteration opens a new database file.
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
    // Busy-polls the storage watch, yielding the thread between reads. Storage publishes
    // kUnavailable after a timeout or a failed attempt, so the first time that phase is seen the
    // iteration ends with an error.
    for (auto phase = telemetry.storage.borrow().phase; phase != SessionTelemetryStorageState::Phase::kReady;
         phase = telemetry.storage.borrow().phase) {
      if (phase == SessionTelemetryStorageState::Phase::kUnavailable) {
        bench_state.SkipWithError("session telemetry storage unavailable");
        break;
      }
      std::this_thread::yield();
    }
    bench_state.PauseTiming();
    // Cancelling and joining before the next iteration keeps two telemetry trees from running at
    // once.
    token.cancel();
    (void)telemetry.task.blocking_join();
    bench_state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnSessionTelemetryToReady)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A packet-sequence event of producer "P" whose single-event request is about
// `json_bytes` long.
::tolv::api::v1::AnalyticsEvent packet_event(std::size_t index, std::size_t json_bytes) {
  ::tolv::api::v1::AnalyticsEvent event;
  event.set_event_id("p-" + std::to_string(index));
  auto& batch = *event.mutable_game_session_packet_sequence_batch();
  batch.set_producer_id("P");
  // Digits and letters as packet sequences are: they compress, but not to nothing.
  std::string text;
  text.reserve(json_bytes);
  // The seed depends on the index, so each event gets different text and the same index always
  // produces the same text.
  std::uint64_t x = index * 2654435761u + 1;
  // About 120 bytes are left for the rest of the single-event request, so the whole request comes
  // to roughly json_bytes.
  while (text.size() + 120 < json_bytes) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The top four bits of the state choose one of sixteen characters.
    text.push_back("0123456789abcdef"[(x >> 60) & 15]);
  }
  batch.set_batch_id(std::move(text));
  return event;
}

std::vector<PendingAnalyticsEvent> packet_events(std::size_t count, std::size_t json_bytes) {
  std::vector<PendingAnalyticsEvent> out;
  // Each pending entry is keyed by the same id the event itself carries.
  for (std::size_t i = 0; i < count; ++i) out.push_back({"p-" + std::to_string(i), packet_event(i, json_bytes)});
  return out;
}

void BM_PlanAndEncodePacketEvents(benchmark::State& bench_state) {
  const bool large = bench_state.range(0) == 0;
  const auto events = large ? packet_events(512, 14'000) : packet_events(600, 1'000);
  std::int64_t peak = 0;
  std::size_t batches = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    // The copy is made outside the timing because planning consumes its input; the copy is already
    // in the base, so it is not counted in the peak.
    auto pending = events;
    const std::int64_t base = g_live_bytes.load();
    // Starting the peak at the base means the reading afterwards measures only memory held during
    // planning and encoding.
    g_peak_bytes = base;
    bench_state.ResumeTiming();
    BatchPlan plan = plan_analytics_batches(std::move(pending), 1);
    for (const AnalyticsUploadBatch& batch : plan.batches) {
      auto encoded = encode_analytics_request(batch.request);
      if (!encoded) bench_state.SkipWithError(encoded.error().text.c_str());
      benchmark::DoNotOptimize(encoded);
    }
    bench_state.PauseTiming();
    // The highest rise over all iterations is kept; the batch count comes from the last iteration.
    peak = std::max(peak, g_peak_bytes.load() - base);
    batches = plan.batches.size();
    bench_state.ResumeTiming();
  }
  // Divides by 2^20 to convert bytes to MiB.
  bench_state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  bench_state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_PlanAndEncodePacketEvents)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Setup happens once: a database on a temporary file, a relay in front of it, a fake control plane
// that answers the batch POST with 204, a signed-in status, and the upload worker. Each iteration
// queues `count` events outside the timing, then times from the kick until every queued event has
// been acknowledged.
void BM_UploadPass(benchmark::State& bench_state) {
  const bool packets = bench_state.range(0) == 1;
  const std::size_t count = packets ? 512 : 4;
  util::TempDir dir{"tolv-session-telemetry-bench"};
  rt::Runtime runtime{2};
  runtime.start();
  auto clock = state::system_state_clock();
  db::TelemetryDbConfig config;
  config.database_path = dir / "analytics" / "session-network.sqlite3";
  const auto started = db::testing::start_telemetry_db(runtime, config, clock);
  if (!started) {
    bench_state.SkipWithError(started.error().display().c_str());
    return;
  }
  test::TelemetryDbRelay relay{runtime, clock, *started};
  control_plane::testing::FakeControlPlane server;
  server.script("POST", std::string(kAnalyticsBatchPath), {{.status = 204}});
  auto status = rt::watch::channel(DesktopAuthStatus{.user_id = "user-1", .signed_in = true});
  auto kick = upload_kick_channel();
  rt::CancellationToken token;
  // Every token request gets a token for user-1 that points at the fake server's base URL.
  FreshAccessToken tokens = [base = server.base_url()](AccessTokenQuery)
      -> boost::asio::awaitable<std::expected<std::optional<DesktopAccessToken>, std::string>> {
    co_return DesktopAccessToken{.access_token = "tok", .api_base_url = base, .user_id = "user-1"};
  };
  auto worker = rt::spawn(runtime.executor(), "analytics upload",
                          run_analytics_upload_worker(UploadWorkerInputs{.state = state::new_client_core_state(1, clock),
                                                                         .auth_status = status.second,
                                                                         .fresh_access_token = std::move(tokens),
                                                                         .token = token,
                                                                         .db = relay.db(),
                                                                         .upload_kick = std::move(kick.second),
                                                                         .http = tls::new_http_client(),
                                                                         .clock = clock,
                                                                         .unit_random = {}}));
  // The relay keeps a record of Acknowledge calls that grows across iterations, so the loop
  // compares it against the running total `queued`.
  constexpr std::size_t kAcknowledge = test::kind_index<db::Acknowledge>();
  std::size_t queued = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    // A worker that just finished a pass reads again at once: its reads wait until the
    // whole set is queued, so that one pass takes all of it.
    relay.hold(true);
    for (std::size_t i = 0; i < count; ++i) {
      ::tolv::api::v1::AnalyticsEvent event;
      if (packets) {
        event = packet_event(queued, 14'000);
      } else {
        event.mutable_session_started()->set_reason("active_route");
      }
      // A running counter makes event ids unique across all iterations.
      event.set_event_id("e-" + std::to_string(queued++));
      db::SessionEvent request{.user_id = "user-1", .event = std::make_unique<::tolv::api::v1::AnalyticsEvent>(std::move(event))};
      const auto stored = rt::block_on(runtime.executor(), db::telemetry_db_call(*started, std::move(request)));
      if (!stored) bench_state.SkipWithError(stored.error().display().c_str());
    }
    relay.hold(false);
    bench_state.ResumeTiming();
    signal_upload(kick.first);
    while (relay.seen(kAcknowledge).size() < queued) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The worker is stopped and joined before the server's request log is read.
  token.cancel();
  (void)worker.blocking_join();
  bench_state.counters["posts"] =
      benchmark::Counter(static_cast<double>(server.requests().size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UploadPass)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The queue's capacity equals the number of events recorded per iteration, so all of them fit.
// Building the events and draining the queue happen outside the timing, and allocations are
// reported per accepted event.
void BM_RecordRouteEvent(benchmark::State& bench_state) {
  auto queue = rt::mpsc::channel<state::RouteEvent>(kRouteAnalyticsQueueCapacity);
  state::RouteAnalyticsRecorder recorder(queue.first);
  recorder.set_route_analytics_user("user-1");
  std::vector<state::RouteEvent> events;
  std::uint64_t allocations = 0;
  std::uint64_t recorded = 0;
  for (auto _ : bench_state) {
    bench_state.PauseTiming();
    events.clear();
    for (std::size_t i = 0; i < kRouteAnalyticsQueueCapacity; ++i) {
      // Events are built before counting starts, so their own allocations are not counted.
      events.push_back(state::RouteEvent{.body = state::RouteSelectionDecided{}, .recorded_at_ms = 0, .user_id = {}});
    }
    g_allocations = 0;
    g_counting = true;
    bench_state.ResumeTiming();
    for (state::RouteEvent& event : events) {
      // Only events the recorder accepts are counted in `recorded`.
      if (recorder.record_route_event(std::move(event), kStart)) ++recorded;
    }
    bench_state.PauseTiming();
    g_counting = false;
    allocations += g_allocations;
    // Draining the queue empties it, so the next iteration's events fit again.
    while (queue.second.try_recv()) {
    }
    bench_state.ResumeTiming();
  }
  bench_state.SetItemsProcessed(static_cast<std::int64_t>(recorded));
  // Using max with 1 avoids dividing by zero if no event was accepted.
  bench_state.counters["allocations_per_event"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(recorded, 1)));
}
BENCHMARK(BM_RecordRouteEvent);

void BM_SessionEndedEvent(benchmark::State& bench_state) {
  // The session ends 10,800,000 ms after kStart, three hours later, and the 10,800 samples cover
  // it at 1000 ms intervals.
  const auto snapshot = state::test::ended_session("s1", kStart + 10'800'000);
  std::vector<pb::SessionNetworkTelemetrySample> samples;
  samples.reserve(10'800);
  for (std::uint64_t i = 0; i < 10'800; ++i) samples.push_back(test::sample_at("s1", kStart + i * 1000));
  for (auto _ : bench_state) {
    auto event = session_ended_event(snapshot, samples);
    if (!event) bench_state.SkipWithError(event.error().display().c_str());
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_SessionEndedEvent)->Unit(benchmark::kMillisecond);

}  // namespace
