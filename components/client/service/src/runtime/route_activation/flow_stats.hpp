#pragma once

// The per-destination ledger of the data plane: one FlowStats per destination
// socket address, counted at every step of a packet's road.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/saturating.hpp"
#include "util/socket_address.hpp"

namespace tolv::packet_analysis {
class PacketCapture;
}  // namespace tolv::packet_analysis

namespace tolv::state {
struct OverlayRouteRecord;
}  // namespace tolv::state

namespace tolv::runtime {

using Instant = std::chrono::steady_clock::time_point;

// A traffic session's packet-analysis recorder; the runtime holds it only
// weakly, the state store's session registry owns it.
using SessionHandle = packet_analysis::PacketCapture;

class GnsWireStatsCapture;

// Counters of a flow at the start of an accounting period.
struct PacketAccountingBaseline {
  std::uint64_t game_packets = 0;       // overlay_selected
  std::uint64_t submitted_packets = 0;  // overlay_selected again
  std::uint64_t overlay_sent = 0;
  std::uint64_t overlay_copy_failures = 0;
  std::uint64_t overlay_copies_chaos_dropped = 0;
  std::uint64_t returns = 0;
  std::uint64_t return_duplicate_copies_removed = 0;
  std::uint64_t return_obsolete_copies_dropped = 0;
  std::uint64_t game_injection_accepted = 0;
  std::uint64_t game_injection_not_accepted = 0;
  friend bool operator==(const PacketAccountingBaseline&, const PacketAccountingBaseline&) = default;
};

struct FlowStats {
  // Overlay route attribution of the flow's latest overlay packet.
  std::optional<double> estimated_rtt_ms;
  std::optional<double> route_cost;
  std::vector<std::uint64_t> route_ids;
  std::vector<std::string> ingress_nodes;
  std::optional<std::string> relay_pop;
  std::optional<std::string> egress_node;
  std::optional<util::SocketAddress> egress_addr;
  // The route object the attribution was copied from; the same object again
  // needs no copy (routes are immutable once built).
  std::shared_ptr<const state::OverlayRouteRecord> attributed_route;
  // That route's label in the route statistics (its session id, interned).
  std::shared_ptr<const std::string> route_label;
  std::uint64_t relay_forward_logged_outbound = 0;
  std::optional<Instant> relay_first_forward_at;

  PacketAccountingBaseline first_packet_baseline;
  std::optional<Instant> first_seen_at;
  std::shared_ptr<GnsWireStatsCapture> gns_capture;
  std::weak_ptr<SessionHandle> session_metrics;
  std::uint64_t accounting_packet_mark = 0;
  std::uint64_t session_end_packet_mark = 0;

  std::uint64_t flow_id = 0;
  std::uint64_t intercepted = 0;
  std::uint64_t routes_resolved = 0;  // nothing raises it
  std::uint64_t overlay_selected = 0;
  std::uint64_t overlay_sent = 0;
  std::uint64_t overlay_copy_failures = 0;
  std::uint64_t overlay_copies_chaos_dropped = 0;
  std::uint64_t returns = 0;
  std::uint64_t injected = 0;
  std::uint64_t game_injection_accepted = 0;
  std::uint64_t game_injection_not_accepted = 0;
  std::uint64_t return_duplicate_copies_removed = 0;
  std::uint64_t return_obsolete_copies_dropped = 0;
  std::uint64_t direct_sent = 0;
  std::uint64_t direct_fallback = 0;
  std::uint64_t drops = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t last_payload_len = 0;
  std::uint64_t last_outbound_at_ms = 0;
  std::uint64_t last_return_at_ms = 0;
  // Monotonic twins of the two stamps: idle ages come from these, so that a
  // stepped wall clock neither clears every decision nor keeps stale ones.
  std::optional<Instant> last_outbound_at;
  std::optional<Instant> last_return_at;

  bool accounting_started = false;
  bool relay_route_logged = false;
  bool return_observed = false;
  bool return_injected = false;
  // The flow's returns were inferred to come through the active relay.
  bool active_relay_inferred = false;

  PacketAccountingBaseline accounting_counters() const {
    return {overlay_selected, overlay_selected,           overlay_sent,
            overlay_copy_failures, overlay_copies_chaos_dropped, returns,
            return_duplicate_copies_removed, return_obsolete_copies_dropped, game_injection_accepted,
            game_injection_not_accepted};
  }
  // Direct packets whatever their reason.
  std::uint64_t direct_total() const;
  // The four packet counters of the flow's metrics (forwarded, copies sent,
  // returned, given to the game); a direct flow has no copies and no overlay
  // returns, so it repeats its sends and its injections.
  std::array<std::uint64_t, 4> metric_counters(bool direct) const;
};

using util::saturating_add;
using util::saturating_sub;
inline void saturating_increment(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

// Whole milliseconds of a duration; 0 when it is negative.
inline std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

inline std::uint64_t FlowStats::direct_total() const { return saturating_add(direct_sent, direct_fallback); }

inline std::array<std::uint64_t, 4> FlowStats::metric_counters(bool direct) const {
  if (direct) return {direct_total(), direct_total(), injected, injected};
  return {overlay_selected, overlay_sent, returns, injected};
}

}  // namespace tolv::runtime
