#pragma once

// The seam to the game's wire-statistics capture: a worker that the runtime
// asks for one capture per traffic session, and the capture that the flow's
// captured packets are offered to. Neither blocks the data plane: `offer` puts
// what it captures into the capture's queue, whose push never blocks, and the
// worker's collector drains that queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "gns_wire_stats/gns_wire_stats_queue.hpp"
#include "runtime/route_activation/flow_stats.hpp"

namespace tolv::runtime {

inline constexpr std::uint8_t kGnsDirectionOutbound = 0;
inline constexpr std::uint8_t kGnsDirectionReturn = 1;

class GnsWireStatsCapture {
 public:
  GnsWireStatsCapture() : queue_(std::make_shared<gns_wire_stats::GnsWireStatsQueue>()) {}
  virtual ~GnsWireStatsCapture() = default;
  virtual void offer(std::span<const std::uint8_t> payload, std::uint8_t direction, Instant at) = 0;
  // The session ended for this reason (its protobuf enumeration name).
  virtual void finish(std::string_view end_reason_name) = 0;

  // The session's blobs, shared with the worker's collector.
  const std::shared_ptr<gns_wire_stats::GnsWireStatsQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<gns_wire_stats::GnsWireStatsQueue> queue_;
};

class GnsWireStatsWorker {
 public:
  virtual ~GnsWireStatsWorker() = default;
  // The wire-statistics feature is switched on.
  virtual bool feature_enabled() const = 0;
  // Null when the worker refuses or is gone.
  virtual std::shared_ptr<GnsWireStatsCapture> start_capture(std::string_view traffic_session_id,
                                                             const util::SocketAddress& destination) = 0;
  // Lets the worker end after the sessions it holds and waits for that, boundedly;
  // blocking, so the supervisor runs it off the run-time's threads.
  virtual void drain() {}
};

// Starts a worker on its own thread ("gns-wire-stats"); null when none can run.
using GnsWireStatsSpawner = std::function<std::shared_ptr<GnsWireStatsWorker>()>;

}  // namespace tolv::runtime
