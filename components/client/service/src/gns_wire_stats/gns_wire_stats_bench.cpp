// One collection call over a full queue of 64 blobs that carry both ends' statistics with
// every lifetime field: time and heap allocations per blob, the queue filled and the
// collector made outside the timing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gns_wire_stats/gns_test_support.hpp"
#include "gns_wire_stats/gns_wire_stats_collector.hpp"
#include "gns_wire_stats/gns_wire_stats_packet.hpp"
#include "gns_wire_stats/gns_wire_stats_report.hpp"
#include "util/counting_new.hpp"

namespace {

using namespace tolv::gns_wire_stats;

// Each timed call starts from a fresh collector with an empty history and a queue holding one copy
// of the same blob in every slot. The collector is rebuilt and the queue refilled while timing is
// paused, so only collect_gns_wire_stats_blobs is measured.
void BM_CollectFullLifetimeBlobs(benchmark::State& state) {
  const GnsWireStatsBlob blob = test_support::blob_of(test_support::full_blob_message());
  auto queue = std::make_shared<GnsWireStatsQueue>();
  std::uint64_t allocations = 0;
  std::uint64_t blobs = 0;
  std::unique_ptr<GnsWireStatsCollector> collector;
  for (auto _ : state) {
    state.PauseTiming();
    // Resetting first frees the previous collector's history before the new collector is built, so
    // two full histories are never held at once.
    collector.reset();
    collector = std::make_unique<GnsWireStatsCollector>(queue, Instant{},
                                                        WallTime{} + std::chrono::seconds(1'700'000'000));
    // The queue's slot count matches the 64 blobs that one collect call takes, so each timed call
    // empties the queue.
    for (std::size_t i = 0; i < kGnsWireStatsQueueSlots; ++i) queue->push(blob);
    state.ResumeTiming();
    // The allocations are the difference of the global allocation counter across the collect call
    // alone. Relaxed loads are enough because only this thread runs the call.
    const std::uint64_t before = tolv::util::g_allocations.load(std::memory_order_relaxed);
    collect_gns_wire_stats_blobs(*collector);
    allocations += tolv::util::g_allocations.load(std::memory_order_relaxed) - before;
    // decoded_blobs counts from zero on each fresh collector, so adding it gives this iteration's
    // blobs only.
    blobs += collector->decoded_blobs;
  }
  // Every blob carries statistics, so the last collector should hold one snapshot per slot. Fewer
  // means keep_snapshot dropped some, and the timings would then not cover the full snapshot path.
  if (collector->snapshots.size() != kGnsWireStatsQueueSlots) state.SkipWithError("snapshots were dropped");
  // Seconds per blob, printed with its prefix ("25u" is 25 µs).
  state.counters["time_per_blob"] =
      benchmark::Counter(static_cast<double>(blobs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The allocations of every iteration are divided by every blob decoded, which gives the average
  // per blob.
  state.counters["allocs_per_blob"] = static_cast<double>(allocations) / static_cast<double>(blobs);
  // blob_bytes is the serialized size of the full message that was copied into the slot.
  state.counters["blob_bytes"] = static_cast<double>(blob.length);
  state.SetItemsProcessed(static_cast<std::int64_t>(blobs));
}
BENCHMARK(BM_CollectFullLifetimeBlobs)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Two packet threads record statistics packets while this one drains: time and heap
// allocations per recorded packet.
void BM_RecordPacketsTwoProducersOneDrain(benchmark::State& state) {
  // The packet is the nine listed bytes followed by 200 bytes of 0x08, 209 bytes in all. Every
  // record call in this benchmark uses the same packet.
  std::vector<std::uint8_t> packet{0x81, 1, 2, 3, 4, 0, 1, 0xC8, 0x01};
  packet.resize(packet.size() + 200, 0x08);
  std::uint64_t packets = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_shared<GnsWireStatsQueue>();
    // This counts the producers still running, and the drain loop below runs until it reaches
    // zero.
    std::atomic<int> producing{2};
    constexpr std::uint64_t kPerProducer = 10'000;
    state.ResumeTiming();
    const std::uint64_t before = tolv::util::g_allocations.load(std::memory_order_relaxed);
    auto produce = [&](GnsWireStatsSide side) {
      // The producers never wait on the queue. When it is full, a push overwrites the oldest blob,
      // as the queue test shows.
      for (std::uint64_t i = 0; i < kPerProducer; ++i) record_gns_wire_stats_packet(*queue, packet, side, Instant{});
      // The decrement comes after a producer's last record, so a zero seen by the drain means both
      // loops have finished.
      producing.fetch_sub(1);
    };
    std::thread client(produce, GnsWireStatsSide::kClient);
    std::thread server(produce, GnsWireStatsSide::kServer);
    // The drain pops until the queue is empty, again and again, until both producers are done.
    // Blobs pushed after its last pop stay in the queue and go away with it.
    while (producing.load() != 0) {
      while (queue->pop()) {
      }
    }
    // Both threads are joined before the counter is read, so all of their allocations fall inside
    // the measured difference.
    client.join();
    server.join();
    // The two threads' own start-up allocations are not the producer's.
    allocations += tolv::util::g_allocations.load(std::memory_order_relaxed) - before;
    // Each iteration records 20,000 packets, 10,000 from each producer.
    packets += 2 * kPerProducer;
  }
  state.counters["time_per_packet"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // This is a total over all iterations, not a per-packet figure.
  state.counters["allocs_incl_threads"] = static_cast<double>(allocations);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
// Real time is used because the work runs on the two producer threads; the CPU time of this thread
// alone would miss most of it.
BENCHMARK(BM_RecordPacketsTwoProducersOneDrain)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One thread recording into a queue that a drain keeps empty: allocations per packet.
void BM_RecordPacket(benchmark::State& state) {
  std::vector<std::uint8_t> packet{0x81, 1, 2, 3, 4, 0, 1, 0xC8, 0x01};
  packet.resize(packet.size() + 200, 0x08);
  GnsWireStatsQueue queue;
  std::uint64_t allocations = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    const std::uint64_t before = tolv::util::g_allocations.load(std::memory_order_relaxed);
    record_gns_wire_stats_packet(queue, packet, GnsWireStatsSide::kClient, Instant{});
    allocations += tolv::util::g_allocations.load(std::memory_order_relaxed) - before;
    ++packets;
    // The queue is emptied while timing is paused whenever it fills. A timed record therefore
    // never overwrites a queued blob.
    if (queue.size() == kGnsWireStatsQueueSlots) {
      state.PauseTiming();
      while (queue.pop()) {
      }
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
}
BENCHMARK(BM_RecordPacket);

}  // namespace

namespace {

// The chunks of a report whose history is full: 2048 snapshots of both ends' full
// statistics, about 2 MiB of JSON.
void BM_ChunkFullHistory(benchmark::State& state) {
  const GnsWireStatsBlob blob = test_support::blob_of(test_support::full_blob_message());
  auto queue = std::make_shared<GnsWireStatsQueue>();
  GnsWireStatsCollector collector(queue, Instant{}, WallTime{} + std::chrono::seconds(1'700'000'000));
  // Each round queues 64 blobs and collects them, so 32 rounds reach 2048 snapshots. The loop
  // stops early at the first dropped snapshot, for example when the 2 MiB JSON budget is reached
  // first.
  while (collector.snapshots.size() < kMaxGnsSnapshots && collector.snapshots_dropped == 0) {
    for (std::size_t i = 0; i < kGnsWireStatsQueueSlots; ++i) queue->push(blob);
    collect_gns_wire_stats_blobs(collector);
  }
  ::tolv::api::v1::Cs2GnsWireStats report;
  report.set_traffic_session_id("1700000000000-1-1");
  for (const auto& snapshot : collector.snapshots) *report.add_snapshots() = snapshot;
  std::size_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The chunker takes the report by value, so a copy is made for each iteration. It is made
    // outside the timing so that only the chunking is measured.
    auto copy = report;
    state.ResumeTiming();
    auto cut = chunk_gns_wire_stats(std::move(copy));
    // On failure the benchmark is marked with the chunker's error text, and the chunk count falls
    // back to zero.
    if (!cut) state.SkipWithError(cut.error().c_str());
    chunks = cut ? cut->size() : 0;
  }
  state.counters["snapshots"] = static_cast<double>(report.snapshots_size());
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["history_json_bytes"] = static_cast<double>(collector.retained_json_bytes);
}
BENCHMARK(BM_ChunkFullHistory)->Unit(benchmark::kMillisecond);

}  // namespace
