#pragma once

// The frame around a physical probe transport: the logical flow, the kept
// timing, the per-target start entries and the last started sequence. Both
// transport flavours build it the same way and start logical probes through
// the same steps; only the flavour's part differs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/flow.hpp"
#include "networking/probe-runtime/probe_transport.hpp"

namespace tolv::probe_runtime {

struct FanoutStartEntry {
  enum class Status : std::uint8_t { Empty, Started, NotSent };
  Instant at{};
  Status status = Status::Empty;
};

class ProbeFlowFrame {
 public:
  LogicalFlow& flow() { return flow_; }
  const LogicalFlow& flow() const { return flow_; }
  const KeptFlowTiming& timing() const { return timing_; }
  std::size_t target_count() const { return flow_.target_count(); }
  std::uint64_t slot_count() const { return flow_.ring_size(); }
  LogicalSequence last_started() const { return last_started_; }
  std::span<FanoutStartEntry> start_entries() { return start_entries_; }

 private:
  friend std::expected<ProbeFlowFrame, ProbeFlowError> build_flow_frame(std::size_t, const ProbeFlowTiming&, Duration);
  template <class Flavour>
  friend ProbeStart start_probe_fanout(ProbeFlowFrame&, LogicalSequence, Flavour&&);
  ProbeFlowFrame(LogicalFlow flow, KeptFlowTiming timing, std::vector<FanoutStartEntry> entries)
      : flow_(std::move(flow)), timing_(timing), start_entries_(std::move(entries)) {}

  LogicalFlow flow_;
  KeptFlowTiming timing_;
  std::vector<FanoutStartEntry> start_entries_;
  LogicalSequence last_started_ = 0;
};

// NoTargets / TooManyTargets for 0 or more than 65535 targets;
// TransportTimeoutMismatch (flow first) when the timing's response timeout is
// not the flavour's; Schedule for a correlation capacity that does not fit;
// then the sizes and allocations of the flow (CapacityOverflow,
// CapacityUnavailable with the count).
std::expected<ProbeFlowFrame, ProbeFlowError> build_flow_frame(std::size_t targets, const ProbeFlowTiming& timing,
                                                               Duration flavour_timeout);

// What a flavour's start of one logical probe gives: success, no capacity
// (nothing changed), or an error that ends the start.
struct FlavourNoCapacity {};
using FlavourStart = std::expected<std::optional<FlavourNoCapacity>, ProbeTransportError>;

// The shared start of logical probe `s`. `flavour` is called as
//   reserve() -> std::expected<std::optional<SendPermit>, ProbeTransportError>
//   start(s, permit, entries) -> std::expected<void, ProbeTransportError>
// where start fills every start entry it sends to; unused permits are
// returned when the call ends.
template <class Flavour>
ProbeStart start_probe_fanout(ProbeFlowFrame& frame, LogicalSequence s, Flavour&& flavour) {
  if (s <= frame.last_started_) return std::unexpected(ProbeFlowError::non_monotonic(frame.last_started_, s));
  if (!flow_slot_free(frame.flow_, s)) return std::optional<Instant>();
  auto permit = flavour.reserve();
  if (!permit) return std::unexpected(ProbeFlowError::transport_failed(permit.error()));
  if (!*permit) return std::optional<Instant>();
  claim_flow_slot(frame.flow_, s);
  const LogicalSequence previous = std::exchange(frame.last_started_, s);
  for (auto& e : frame.start_entries_) e = FanoutStartEntry{};
  if (auto started = flavour.start(s, **permit, std::span(frame.start_entries_)); !started) {
    release_flow_slot(frame.flow_, s);
    for (auto& e : frame.start_entries_) e = FanoutStartEntry{};
    frame.last_started_ = previous;
    return std::unexpected(ProbeFlowError::transport_failed(started.error()));
  }
  std::optional<Instant> earliest;
  for (std::size_t k = 0; k < frame.start_entries_.size(); ++k) {
    const FanoutStartEntry& e = frame.start_entries_[k];
    if (e.status == FanoutStartEntry::Status::Empty) {
      return std::unexpected(ProbeFlowError::incomplete_fanout_start(static_cast<std::uint16_t>(k)));
    }
    // A copy the plan did not send counts as answered by nobody.
    if (e.status == FanoutStartEntry::Status::NotSent) resolve_copy(frame.flow_, s, k, std::nullopt, std::nullopt, false);
    if (!earliest || e.at < *earliest) earliest = e.at;
  }
  return earliest;
}

}  // namespace tolv::probe_runtime
