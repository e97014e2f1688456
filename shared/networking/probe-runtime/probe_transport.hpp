#pragma once

// The probe transport of one logical flow, as the finite-run driver and the
// runners drive it. The node-echo and overlay transports implement it.
//
// Both drive steps take flow events one at a time: the next queued event
// first; otherwise, with attempts pending, they receive and match replies,
// expire attempts and send what is due until an outcome produces an event.
// The streaming step waits as long as needed; it must be safe to cancel at
// any of its waits, keeping what it did (a sent attempt stays sent, a folded
// outcome stays queued) and losing no event: an event leaves the transport
// only in the step's result.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "networking/probe-runtime/flow.hpp"

namespace tolv::probe_runtime {

// The timing values a transport keeps from the flow it was opened with.
struct KeptFlowTiming {
  Duration cadence{};
  Duration response_timeout{};
  std::uint64_t rate_limit = 0;
  friend bool operator==(const KeptFlowTiming&, const KeptFlowTiming&) = default;
};

// Nothing pending and nothing queued.
struct DriveQuiet {};
// The step would have to wait.
struct DriveWouldBlock {};

using DriveStep = std::expected<std::variant<FlowEvent, DriveQuiet, DriveWouldBlock>, ProbeFlowError>;
// An event, or nothing when the transport is quiet.
using StreamingDriveStep = std::expected<std::optional<FlowEvent>, ProbeFlowError>;
// The earliest start instant of the probe's copies, or nothing when no
// correlation capacity is free (try again once something finished).
using ProbeStart = std::expected<std::optional<Instant>, ProbeFlowError>;

class ProbeTransport {
 public:
  virtual ~ProbeTransport() = default;

  virtual KeptFlowTiming flow_timing() const = 0;
  // Both event queues empty, no attempt pending and every logical slot free.
  virtual bool probe_transport_idle() const = 0;
  // One step without waiting.
  virtual DriveStep drive_probe_transport() = 0;
  virtual boost::asio::awaitable<StreamingDriveStep> drive_probe_transport_streaming() = 0;
  // Starts logical probe `sequence` on every target of the flow.
  virtual boost::asio::awaitable<ProbeStart> start_probe_fanout(LogicalSequence sequence) = 0;
};

}  // namespace tolv::probe_runtime
