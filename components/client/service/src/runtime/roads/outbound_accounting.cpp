/*
 * Counts each outbound packet into the shared packet counters by path. It reports a milestone
 * whenever the sum of overlay, direct and fallback sends lands on a multiple of 1000. Each count
 * function adds one packet and then reads all counters back through milestone_of. The caller thus
 * gets the snapshot taken on the call that reached the multiple, and passes it to
 * log_outbound_milestone. log_first_destination_forward writes a destination's first forward
 * timing as one INFO line.
 */
#include "runtime/roads/outbound_accounting.hpp"

#include <vector>

#include "logging/log.hpp"
#include "routing/route_answer.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "runtime/log_target.hpp"
#include "runtime/route_activation/flow_stats.hpp"

namespace tolv::runtime {

namespace {

// The sum saturates instead of wrapping. E.g. 500 overlay, 199 direct and 301 fallback make 1000
// and give a snapshot; totals of 999 and 1001 give nothing, and so does a zero total.
std::optional<OutboundMilestone> milestone_of(const state::PacketCounters& c) {
  using state::PacketCounter;
  const std::uint64_t overlay = c.get(PacketCounter::OverlaySent);
  const std::uint64_t direct = c.get(PacketCounter::DirectSent);
  const std::uint64_t fallback = c.get(PacketCounter::DirectFallbackTotal);
  const std::uint64_t total = saturating_add(saturating_add(overlay, direct), fallback);
  if (total == 0 || total % 1000 != 0) return std::nullopt;
  // The per-reason fallback counters for codes 12 through 17, in the order the log line's fields
  // name them.
  return OutboundMilestone{total,
                           {overlay, direct, fallback, c.direct_fallback(12), c.direct_fallback(13),
                            c.direct_fallback(14), c.direct_fallback(15), c.direct_fallback(16),
                            c.direct_fallback(17)}};
}

}  // namespace

std::optional<OutboundMilestone> count_overlay_sent(state::PacketCounters& counters) {
  counters.add(state::PacketCounter::OverlaySent);
  return milestone_of(counters);
}

std::optional<OutboundMilestone> count_direct_sent(state::PacketCounters& counters) {
  counters.add(state::PacketCounter::DirectSent);
  return milestone_of(counters);
}

std::optional<OutboundMilestone> count_direct_send_by_reason(state::PacketCounters& counters,
                                                             state::ForwardingDecisionReason reason) {
  const auto code = static_cast<std::uint8_t>(reason);
  // Codes outside 12..17 go to DirectSent. add_direct_fallback raises the reason's own counter and
  // the fallback total, as the tests check, and leaves DirectSent alone.
  if (code < 12 || code > 17) return count_direct_sent(counters);
  counters.add_direct_fallback(code);
  return milestone_of(counters);
}

void log_outbound_milestone(const std::optional<OutboundMilestone>& milestone) {
  if (!milestone) return;
  // The indexes follow milestone_of's array: 0 is overlay, 1 direct, 2 the fallback total, and 3
  // to 8 the reasons 12 to 17.
  const auto& c = milestone->counters;
  TOLV_INFO("tolv_service::runtime", "outbound packet milestone",
            {{"total", milestone->total},
             {"overlay_sent", c[0]},
             {"direct_sent", c[1]},
             {"direct_fallback_sent", c[2]},
             {"direct_fallback_route_request_timeout_sent", c[3]},
             {"direct_fallback_route_request_failed_sent", c[4]},
             {"direct_fallback_retryable_sent", c[5]},
             {"direct_fallback_no_routes_sent", c[6]},
             {"direct_fallback_protocol_unsupported_sent", c[7]},
             {"direct_fallback_invalid_response_sent", c[8]}});
}

void log_first_destination_forward(const FirstForwardTiming& timing) {
  // Returns before formatting any address when INFO is off for this target.
  if (!logging::enabled(logging::Level::kInfo, kTarget)) return;
  const std::string dest_ip = routing::ipv4_text(timing.dest_ip);
  const std::string first_dest = timing.first_packet_dest_addr.to_string();
  const std::string forwarded_dest = timing.forwarded_dest_addr.to_string();
  std::vector<logging::Field> fields = {
      {"dest_ip", dest_ip},
      {"first_packet_dest_addr", first_dest},
      {"forwarded_dest_addr", forwarded_dest},
      {"path", timing.path == kForwardPathOverlay ? "overlay" : "direct"},
      {"direct_reason", direct_reason_name(timing.direct_reason)},
      {"first_seen_to_first_forward_ms", timing.first_seen_to_first_forward_ms},
  };
  // Either both route-ready timings are logged or neither is.
  if (timing.first_seen_to_route_ready_ms && timing.route_ready_to_first_forward_ms) {
    fields.push_back({"first_seen_to_route_ready_ms", *timing.first_seen_to_route_ready_ms});
    fields.push_back({"route_ready_to_first_forward_ms", *timing.route_ready_to_first_forward_ms});
  }
  fields.push_back({"dropped_packets_before_forward", timing.dropped_packets_before_forward});
  fields.push_back({"first_packet_len", timing.first_packet_len});
  fields.push_back({"forwarded_packet_len", timing.forwarded_packet_len});
  logging::emit_fields(logging::Level::kInfo, kTarget, "first destination packet forwarded", fields);
}

}  // namespace tolv::runtime
