// Two packet threads record blobs into one session queue while a third drains it; run
// under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gns_wire_stats/gns_wire_stats_packet.hpp"

namespace tolv::gns_wire_stats {
namespace {

TEST(GnsWireStatsRace, TwoProducersOneDrainLoseNoCount) {
  constexpr std::uint64_t kPerProducer = 20'000;
  GnsWireStatsQueue queue;
  std::atomic<int> producing{2};
  auto produce = [&](GnsWireStatsSide side) {
    std::vector<std::uint8_t> p{0x81, 1, 2, 3, 4, 0, 1, 4, 9, 9, 9, 9};
    for (std::uint64_t i = 0; i < kPerProducer; ++i) {
      p[8] = static_cast<std::uint8_t>(i);
      // Every fourth packet is cut short: counted, never queued.
      const std::size_t size = i % 4 == 3 ? 7 : p.size();
      record_gns_wire_stats_packet(queue, std::span(p.data(), size), side, Instant{});
    }
    producing.fetch_sub(1);
  };
  std::uint64_t drained = 0;
  std::thread drain([&] {
    for (;;) {
      const bool last = producing.load() == 0;
      while (auto blob = queue.pop()) {
        ASSERT_EQ(blob->length, 4u);
        ++drained;
      }
      if (last) return;
    }
  });
  std::thread client(produce, GnsWireStatsSide::kClient);
  std::thread server(produce, GnsWireStatsSide::kServer);
  client.join();
  server.join();
  drain.join();
  EXPECT_EQ(queue.blobs_seen, 2 * kPerProducer);
  EXPECT_EQ(queue.malformed_packets, 2 * kPerProducer / 4);
  EXPECT_EQ(drained + queue.queue_overwritten, 2 * kPerProducer * 3 / 4);
}

}  // namespace
}  // namespace tolv::gns_wire_stats
