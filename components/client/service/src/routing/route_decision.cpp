/*
 * Maps forwarding decision reason bytes to log names and hands a bypass decision to a packet
 * capture. The observation is marked as a forward, endpoint-source, observed packet for the
 * destination game server. The capture supplies the (recorded, sequence) pair that is returned.
 */
#include "routing/route_decision.hpp"

#include "state/routes/routes.hpp"

namespace tolv::routing {

std::string_view route_decision_reason_name(std::uint8_t code) {
  const std::string_view name =
      state::forwarding_decision_reason_name(state::forwarding_decision_reason_from_byte(code));
  // An empty name from the state table becomes "none", so unmapped codes log the same as 255.
  return name.empty() ? std::string_view("none") : name;
}

std::optional<std::pair<bool, std::uint64_t>> record_bypass_decision_analysis(
    packet_analysis::PacketCapture* recorder, packet_analysis::Instant at, const util::SocketAddress& destination) {
  if (recorder == nullptr) return std::nullopt;
  // If either flag is nonzero, nothing is recorded. The acquire loads make sure the flags' stored
  // values are seen before the decision is made.
  if (recorder->closed.load(std::memory_order_acquire) != 0 ||
      recorder->abandoned.load(std::memory_order_acquire) != 0) {
    return std::nullopt;
  }
  packet_analysis::PacketObservation observation;
  observation.game_server = destination;
  observation.direction = packet_analysis::kDirectionForward;
  observation.stage = packet_analysis::kStageEndpointSource;
  observation.outcome = packet_analysis::kOutcomeObserved;
  return packet_analysis::record_local_packet(*recorder, at, observation);
}

}  // namespace tolv::routing
