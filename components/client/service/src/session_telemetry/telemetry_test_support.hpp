#pragma once
// Samples of a running overlay session for the session telemetry tests: consistent
// route, quality and packet counters that a test then bends one field at a time.

#include <cstdint>
#include <string>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/route_lookups.hpp"

namespace tolv::session_telemetry::test {

namespace pb = ::corvan::client::session_telemetry::v1;

// An overlay route of `session` through one entry, decided by "d1" with a copy plan of
// that decision.
inline pb::ActiveRoute overlay_route(const std::string& session) {
  pb::ActiveRoute route;
  route.set_state(2);
  route.set_traffic_session_id(session);
  route.set_session_id("overlay-1");
  route.set_target_process("CS2.exe");
  route.set_game_server_addr("10.0.0.1:27015");
  route.set_destination_kind(1);
  route.set_egress_node_id("egress-1");
  route.set_egress_addr("192.0.2.10:4000");
  route.set_egress_pop_id("fra");
  route.set_egress_label("Frankfurt");
  route.set_selected_at_ms(1'000);
  auto& entry = *route.add_route_entries();
  entry.set_route_id(42);
  entry.set_entry_node_id("entry-1");
  entry.set_entry_addr("192.0.2.20:4000");
  entry.set_hop_count(2);
  route.mutable_selection_explanation()->set_decision_id("d1");
  auto& plan = *route.mutable_current_copy_plan();
  plan.set_decision_id("d1");
  plan.mutable_loss_mitigation()->set_settings_revision(7);
  plan.mutable_loss_mitigation()->set_effective_delay_ms(20);
  return route;
}

// The quality of `route` measured at `sampled_at_ms`, both paths probed.
inline pb::ActiveRouteQuality route_quality(const pb::ActiveRoute& route, std::uint64_t sampled_at_ms) {
  pb::ActiveRouteQuality quality;
  quality.set_traffic_session_id(route.traffic_session_id());
  quality.set_route_fingerprint(state::route_fingerprint(route));
  quality.set_route_state(route.state());
  quality.set_sampled_at_ms(sampled_at_ms);
  quality.set_decision_id("d1");
  for (auto* metric : {quality.mutable_direct(), quality.mutable_overlay()}) {
    metric->set_rtt_ewma_ms(31.5);
    metric->set_jitter_ewma_ms(2.0);
    metric->set_loss_pct(1.0);
    metric->set_sample_count(50);
    metric->set_sent_count(50);
  }
  *quality.mutable_overlay_loss_mitigation() = route.current_copy_plan().loss_mitigation();
  quality.set_overlay_loss_window_uniform(true);
  return quality;
}

inline pb::PacketMetrics packet_metrics(const std::string& session, std::uint64_t sampled_at_ms) {
  pb::PacketMetrics metrics;
  metrics.set_traffic_session_id(session);
  metrics.set_sampled_at_ms(sampled_at_ms);
  metrics.set_fwd_tx(sampled_at_ms / 10);
  metrics.set_game_rx(sampled_at_ms / 10);
  metrics.set_fwd_tx_pps(64.0);
  metrics.set_sample_window_ms(1000);
  return metrics;
}

inline pb::SessionNetworkTelemetrySample sample_at(const std::string& session, std::uint64_t sampled_at_ms) {
  pb::SessionNetworkTelemetrySample sample;
  *sample.mutable_active_route() = overlay_route(session);
  *sample.mutable_active_route_quality() = route_quality(sample.active_route(), sampled_at_ms);
  *sample.mutable_packet_metrics() = packet_metrics(session, sampled_at_ms);
  return sample;
}

}  // namespace tolv::session_telemetry::test
