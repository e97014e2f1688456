#pragma once

// The queue of one traffic session's captured GameNetworkingSockets statistics blobs,
// between the packet path that captures them (any number of threads) and the
// wire-statistics worker that collects them.
//
//   auto queue = std::make_shared<GnsWireStatsQueue>();
//   queue->push(blob);                 // never blocks; a full queue loses its oldest blob
//   while (auto blob = queue->pop()) { ... }
//
// Push and pop neither block nor allocate: the 64 fixed-size slots are allocated with
// the queue.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/mpmc_ring.hpp"

namespace tolv::gns_wire_stats {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kGnsWireStatsBlobBytes = 1024;
inline constexpr std::size_t kGnsWireStatsQueueSlots = 64;

// Which end of the game connection reported the statistics. The byte comes from the
// capture; any value other than kClient counts as the server.
enum class GnsWireStatsSide : std::uint8_t { kClient = 0, kServer = 1 };

struct GnsWireStatsBlob {
  Instant captured_at{};
  GnsWireStatsSide side = GnsWireStatsSide::kClient;
  std::uint32_t connection_id = 0;
  // Valid bytes at the front of `bytes`; the capture keeps it at most 1024.
  std::size_t length = 0;
  std::array<std::uint8_t, kGnsWireStatsBlobBytes> bytes{};
};

class GnsWireStatsQueue {
 public:
  // Sessions queue in 64 slots; a test may take more to queue more than one collection
  // call takes.
  explicit GnsWireStatsQueue(std::size_t slots = kGnsWireStatsQueueSlots) : ring_(slots) {}

  // Appends `blob`; when all slots are taken the oldest blob makes room and counts in
  // `queue_overwritten`.
  void push(const GnsWireStatsBlob& blob) {
    const std::size_t displaced = ring_.force_push(blob, [](GnsWireStatsBlob&&) {});
    if (displaced != 0) queue_overwritten.fetch_add(displaced, std::memory_order_relaxed);
  }

  // The oldest blob, or none when the queue is empty.
  std::optional<GnsWireStatsBlob> pop() { return ring_.pop(); }

  [[nodiscard]] std::size_t size() const { return ring_.size(); }

  // Kept by the capture, read when the session ends.
  std::atomic<std::uint64_t> blobs_seen{0};
  std::atomic<std::uint64_t> malformed_packets{0};
  std::atomic<std::uint64_t> oversized_blobs{0};
  std::atomic<std::uint64_t> queue_overwritten{0};

 private:
  rt::MpmcRing<GnsWireStatsBlob> ring_;
};

}  // namespace tolv::gns_wire_stats
