/*
 * Benchmarks recording observations from two producer threads into a capture's queue or into the
 * start-up history, claiming from a ready queue full of closed captures, and exporting one batch.
 * Global operator new and delete are replaced to count allocations per thread, so each producer
 * measures its own allocations around its loop. Set-up and teardown run with the timer paused;
 * only recording, one claim, or one export is timed.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "packet_analysis/packet_capture.hpp"
#include "tolv_api_v1.pb.h"

// Allocations of the calling thread, so that the producers' count leaves the
// exporter's out.
namespace {
// Thread-local, so the exporter's allocations never enter a producer's before-and-after
// difference.
thread_local std::uint64_t t_allocations = 0;
}

void* operator new(std::size_t size) {
  ++t_allocations;
  // A zero-byte request asks malloc for one byte so a usable, non-null pointer comes back.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Frees with free() because the replaced new allocates with malloc().
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tolv::packet_analysis {
namespace {

const Instant kBase = Instant{} + std::chrono::hours(1);

PacketObservation observation(std::uint16_t port, std::uint32_t outcome) {
  PacketObservation o;
  o.game_server = util::SocketAddress::v4({198, 51, 100, 4}, port);
  o.direction = kDirectionForward;
  o.stage = kStageOverlaySend;
  o.outcome = outcome;
  o.route_id = 9;
  o.has_copy_index = 1;
  return o;
}

// Claimed, with a queue and a traffic session id installed, which is the state in which recorded
// observations go into the queue.
std::shared_ptr<PacketCapture> bound_capture(std::shared_ptr<StartupHistory> history) {
  auto capture = new_packet_capture(CaptureOrigin{.producer_id = "00000000000000AB", .monotonic_anchor = kBase},
                                    std::move(history));
  capture->claim(0);
  auto queue = std::make_unique<ObservationQueue>(kObservationQueueCapacity);
  capture->install_queue(queue);
  capture->install_traffic_session_id("t-1");
  return capture;
}

// Two producers record 4096 observations each while an exporter takes batches
// (into a queue) or counts what is pending (into the start-up history).
// Reported: time per record and the producers' allocations.
void record_with_two_producers(benchmark::State& state, bool queue) {
  constexpr int kPerProducer = 4096;
  auto history = std::make_shared<StartupHistory>(kStartupHistoryCapacity);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Building the capture and starting threads are left out of the timed region.
    state.PauseTiming();
    std::shared_ptr<PacketCapture> capture;
    if (queue) {
      capture = bound_capture(history);
    } else {
      // No queue is installed, so records go to the start-up history instead.
      capture = new_packet_capture(CaptureOrigin{.monotonic_anchor = kBase}, history);
      capture->claim(0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    // Spins until the producers finish, exporting batches or counting pending observations so the
    // producers contend with a reader.
    std::thread exporter([&] {
      std::uint64_t index = 1;
      while (!done.load()) {
        if (queue) {
          benchmark::DoNotOptimize(export_capture(*capture, index++, false, std::nullopt));
        } else {
          benchmark::DoNotOptimize(pending_observation_count(*capture));
        }
      }
    });
    std::atomic<std::uint64_t> produced_allocations{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
      producers.emplace_back([&] {
        PacketObservation o = observation(27015, kOutcomeAccepted);
        // Start barrier: each producer waits for a count of three, its partner plus the main
        // thread's signal, so both start recording together.
        ready.fetch_add(1);
        while (ready.load() < 3) {
        }
        const std::uint64_t before = t_allocations;
        for (int i = 0; i < kPerProducer; ++i) record_local_packet(*capture, kBase + std::chrono::nanoseconds(i), o);
        produced_allocations.fetch_add(t_allocations - before);
      });
    }
    while (ready.load() < 2) {
    }
    state.ResumeTiming();
    ready.fetch_add(1);
    for (auto& p : producers) p.join();
    // Stopping and joining the exporter is kept out of the timed region.
    state.PauseTiming();
    done = true;
    exporter.join();
    // Summed over all iterations, not averaged per iteration.
    allocations += produced_allocations.load();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPerProducer);
  // An inverted rate over all records gives time per record rather than records per second.
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 2 * kPerProducer),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_RecordIntoQueueTwoProducersAndAnExporter(benchmark::State& state) { record_with_two_producers(state, true); }
BENCHMARK(BM_RecordIntoQueueTwoProducersAndAnExporter)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecordIntoStartupHistoryTwoProducers(benchmark::State& state) { record_with_two_producers(state, false); }
BENCHMARK(BM_RecordIntoStartupHistoryTwoProducers)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The worst claim: 256 closed captures in a row, then none left.
void BM_ClaimOver256StaleCaptures(benchmark::State& state) {
  auto history = std::make_shared<StartupHistory>(16);
  auto stale = new_packet_capture(CaptureOrigin{.monotonic_anchor = kBase}, history);
  // One capture marked closed is pushed many times below, so a claim must skip every entry before
  // giving up.
  stale->closed = 1;
  CaptureReadyQueue queue(kReadyQueueCapacity);
  for (auto _ : state) {
    state.PauseTiming();
    // Refilled each iteration because the timed claim empties the queue.
    for (std::size_t i = 0; i < kReadyQueueCapacity; ++i) queue.push(stale);
    state.ResumeTiming();
    benchmark::DoNotOptimize(claim_capture(queue, kBase));
  }
}
BENCHMARK(BM_ClaimOver256StaleCaptures)->Unit(benchmark::kMicrosecond);

// One batch of 512 observations spread over 40 series.
void BM_Export512ObservationsIn40Series(benchmark::State& state) {
  auto history = std::make_shared<StartupHistory>(16);
  auto capture = bound_capture(history);
  std::uint64_t index = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 512; ++i) {
      // Series s = 7q + r maps to port 27000 + q and outcome 1 + r, a distinct pair for each of
      // the 40 series; for example i = 45 gives s = 5, port 27000 and outcome 6.
      const auto series = static_cast<std::uint16_t>(i % 40);
      record_packet_if_enabled(*capture, static_cast<std::uint64_t>(i), kBase,
                               observation(static_cast<std::uint16_t>(27000 + series / 7), 1 + series % 7));
    }
    state.ResumeTiming();
    const ExportedBatch batch = export_capture(*capture, index++, false, std::nullopt);
    // A batch of any other size or series count means the set-up went wrong, and timing it would
    // mislead.
    if (batch.observations != 512 || batch.event->game_session_packet_sequence_batch().series_size() != 40) {
      state.SkipWithError("unexpected batch");
      break;
    }
  }
}
BENCHMARK(BM_Export512ObservationsIn40Series)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::packet_analysis
