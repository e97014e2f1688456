/*
 * Builds fixed, fully populated telemetry messages through the generated setters, so codec tests
 * and benchmarks run on repeatable inputs of realistic shape. fill_metric, fill_route and
 * fill_metrics each populate one nested subtree in place. small_sample combines one route, one
 * quality record with direct and overlay metrics, and one packet-metrics block. large_snapshot
 * reuses the same helpers and adds a caller-chosen number of repeated quality samples, so its size
 * grows with that count. Every value is a constant or is derived from a loop index, so calls with
 * the same arguments build equal messages.
 */
#pragma once
// Realistic session-telemetry messages for the codec's tests and benchmarks.

#include <cstdint>
#include <string>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::proto_codec::test_support {

namespace pb = corvan::client::session_telemetry::v1;

// Fills one quality metric in place; `i` changes only the RTT average (0.1 ms per step) and the
// sample time (1000 ms per step), so metrics built with different indices differ while the rest of
// the subtree is identical.
inline void fill_metric(pb::ActiveRouteQualityMetric& m, int i) {
  m.set_rtt_ewma_ms(20.0 + i * 0.1);
  m.set_jitter_ewma_ms(1.5);
  m.set_loss_pct(0.25);
  m.set_sample_count(100);
  m.set_sent_count(101);
  m.set_timeout_count(1);
  m.set_sampled_at_ms(1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 1000);
  // The mutable_ accessors create nested submessages on demand, so setting their fields is enough
  // to make them present.
  auto* inputs = m.mutable_cqs_inputs();
  inputs->set_rtt_p50_ms(20.0);
  inputs->set_rtt_p95_ms(25.5);
  inputs->set_rtt_p99_ms(31.0);
  inputs->set_logical_round_trip_loss_fraction(0.0);
  auto* score = m.mutable_cqs()->mutable_score();
  score->set_score(87.5);
  score->set_band("good");
  score->set_band_label("Good");
  score->set_dominant_reason("latency");
  score->set_profile_name("cs2_competitive_v2");
  score->set_profile_version(2);
  score->set_model_version("2024.1");
  score->set_profile(1);
  auto* components = score->mutable_components();
  components->set_latency_quality(0.91);
  components->set_packet_loss_factor(0.99);
  components->set_rtt_spread_factor(0.97);
}

// Populates a route in place with repeated entries, a selection explanation with evidence, and one
// path with repeated hops, giving strings, numbers and messages at several nesting depths.
inline void fill_route(pb::ActiveRoute& r) {
  r.set_state(2);
  r.set_session_id("overlay-session-7f3a9c");
  r.set_target_process("cs2.exe");
  r.set_target_pid(4242);
  r.set_game_server_addr("155.133.252.34:27015");
  r.set_destination_kind(1);
  r.set_valve_pop_code("fra");
  // Each entry carries its index: for i = 2 the label is "fra-ams-2" and the route id is 9002.
  for (int i = 0; i < 3; ++i) {
    auto* e = r.add_route_entries();
    e->set_route_label("fra-ams-" + std::to_string(i));
    e->set_route_id(9000 + static_cast<std::uint64_t>(i));
    e->set_entry_node_id("node-entry-" + std::to_string(i));
    e->set_entry_pop_id("ams");
    e->set_entry_addr("203.0.113.10:4500");
    e->set_hop_count(2);
  }
  r.set_egress_pop_id("fra");
  r.set_egress_node_id("node-egress-1");
  r.set_egress_addr("198.51.100.7:4500");
  r.set_estimated_rtt_ms(23.5);
  r.set_route_cost(1.25);
  r.set_selected_at_ms(1'700'000'000'000ull);
  r.set_traffic_session_id("ts-0b7c2f9e4d1a");
  auto* x = r.mutable_selection_explanation();
  x->set_selected_transport(2);
  x->set_provenance(1);
  x->set_decision_source("direct_route_policy");
  x->set_decision_reason("overlay_cqs_at_least_direct");
  x->set_decided_at_ms(1'700'000'000'000ull);
  auto* evidence = x->mutable_evidence();
  evidence->set_numeric_comparison(true);
  evidence->mutable_direct()->set_comparison_rtt_ms(31.0);
  evidence->mutable_direct()->set_method("packet_p95");
  evidence->mutable_direct()->set_status("complete");
  evidence->mutable_overlay()->set_comparison_rtt_ms(24.0);
  evidence->mutable_overlay()->mutable_probe_statistics()->mutable_rtt()->set_p50_ms(22.0);
  evidence->set_overlay_allowance_ms(5.0);
  evidence->set_selection_mode("automatic");
  auto* route = x->mutable_route();
  route->set_destination("155.133.252.34:27015");
  auto* path = route->add_paths();
  path->set_route_id("9000");
  path->set_entry_node_id("node-entry-0");
  // Two hops, with node ids "node-0" and "node-1".
  for (int h = 0; h < 2; ++h) {
    auto* hop = path->add_hops();
    hop->set_node_id("node-" + std::to_string(h));
    hop->set_pop_id("ams");
    hop->set_city("Amsterdam");
  }
  path->set_hop_count(2);
  path->set_topology_complete(true);
  auto* copy = route->mutable_send_plan()->add_copies();
  copy->set_route_id("9000");
  copy->set_send_delay_ms(0);
}

// Fills counters, rates and timestamps plus two nested submessages; one accounting counter is set
// explicitly to 0.
inline void fill_metrics(pb::PacketMetrics& m) {
  m.set_fwd_tx(123456);
  m.set_path_copies_tx(246912);
  m.set_return_rx(123000);
  m.set_game_rx(122990);
  m.set_dedup_dropped(120000);
  m.set_fwd_tx_pps(64.0);
  m.set_path_copies_tx_pps(128.0);
  m.set_return_rx_pps(63.9);
  m.set_game_rx_pps(63.9);
  m.set_sample_window_ms(1000);
  m.set_sampled_at_ms(1'700'000'000'000ull);
  m.set_last_tx_ms(1'700'000'000'000ull);
  m.set_last_rx_ms(1'700'000'000'000ull);
  m.set_traffic_session_id("ts-0b7c2f9e4d1a");
  m.mutable_packet_accounting()->set_game_packets_observed(123456);
  m.mutable_packet_accounting()->set_return_packets_after_dedup(0);
  auto* late = m.mutable_delayed_forward_send_lateness();
  late->mutable_game()->set_sample_count(5000);
  late->mutable_game()->set_p50_ms(0.2);
  late->mutable_game()->set_p95_ms(0.9);
}

// One sample of a running session (a few hundred bytes).
inline pb::SessionNetworkTelemetrySample small_sample() {
  // The route and packet metrics come from the shared helpers; the direct and overlay metrics use
  // indices 1 and 2 so that they differ.
  pb::SessionNetworkTelemetrySample s;
  fill_route(*s.mutable_active_route());
  auto* q = s.mutable_active_route_quality();
  q->set_traffic_session_id("ts-0b7c2f9e4d1a");
  q->set_route_fingerprint("fp-77aa01");
  q->set_route_state(2);
  q->set_sampled_at_ms(1'700'000'000'000ull);
  fill_metric(*q->mutable_direct(), 1);
  fill_metric(*q->mutable_overlay(), 2);
  fill_metrics(*s.mutable_packet_metrics());
  return s;
}

// The snapshot of a session with `quality_samples` quality samples (tens of kilobytes
// for a few hundred).
inline pb::TrafficSessionSnapshot large_snapshot(int quality_samples = 240) {
  // With the default of 240 samples this is the large input; with 0 it still holds every subtree
  // except the repeated quality samples.
  pb::TrafficSessionSnapshot s;
  s.set_traffic_session_id("ts-0b7c2f9e4d1a");
  s.set_transport(pb::TRAFFIC_SESSION_TRANSPORT_OVERLAY);
  s.set_end_reason(pb::TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT);
  fill_route(*s.mutable_route());
  fill_metrics(*s.mutable_metrics());
  s.set_started_at_ms(1'700'000'000'000ull);
  s.set_ended_at_ms(1'700'000'600'000ull);
  // Sample i is stamped 2500 ms after sample i - 1, and its direct and overlay metrics use indices
  // i and i + 1, so neighbouring samples share one metric index.
  for (int i = 0; i < quality_samples; ++i) {
    auto* q = s.add_quality_samples();
    q->set_traffic_session_id("ts-0b7c2f9e4d1a");
    q->set_route_fingerprint("fp-77aa01");
    q->set_route_state(2);
    q->set_sampled_at_ms(1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 2500);
    q->set_decision_id("decision-12");
    fill_metric(*q->mutable_direct(), i);
    fill_metric(*q->mutable_overlay(), i + 1);
  }
  auto* origin = s.mutable_origin_context();
  origin->set_country("DE");
  origin->set_city("Berlin");
  origin->set_isp_name("Example Net");
  s.set_pendra_match_id("");
  // One loop body fills both CQS summaries identically; the braced list of the two mutable
  // pointers is iterated as a std::initializer_list.
  for (pb::CompletedSessionCqs* cqs : {s.mutable_direct_cqs(), s.mutable_overlay_cqs()}) {
    cqs->mutable_cqs()->mutable_score()->set_score(81.0);
    cqs->mutable_cqs()->mutable_score()->set_band("good");
    cqs->set_finalized_attempt_count(12000);
    cqs->set_successful_attempt_count(11990);
    cqs->mutable_match_cqs()->set_score(80.5);
    cqs->mutable_match_cqs()->set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
  }
  // The probe summary sets only a few fields of each side, leaving the rest unset.
  auto* probes = s.mutable_probe_summary();
  probes->set_version(3);
  probes->mutable_direct()->set_rtt_median_ms(30.0);
  probes->mutable_direct()->set_loss_pct(0.0);
  probes->mutable_overlay()->set_rtt_median_ms(22.0);
  probes->mutable_overlay()->set_complete(true);
  return s;
}

}  // namespace tolv::proto_codec::test_support
