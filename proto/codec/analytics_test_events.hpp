/*
 * Builds AnalyticsEvent protobuf messages for the codec's tests and benchmarks. payload_members
 * reads the payload oneof through the descriptor, and random_event fills any one of those members
 * with RandomFiller under a fixed id and time. Three builders assemble large deterministic events
 * of fixed shape, with timestamps offset from the shared kStartMs anchor and converted by
 * set_time. route_selection_event relies on fill_node and fill_measurement for its repeated
 * sub-structures.
 */
#pragma once
// Analytics events for the codec's tests and benchmarks: one random event per payload
// kind, and realistic events of the three kinds that grow large.

#include <cstdint>
#include <string>
#include <vector>

#include "proto/codec/test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_codec::test_support {

namespace api = tolv::api::v1;

// The sixteen payload members of AnalyticsEvent, numbers 10 to 25.
inline std::vector<const google::protobuf::FieldDescriptor*> payload_members() {
  const google::protobuf::OneofDescriptor* payload =
      api::AnalyticsEvent::descriptor()->FindOneofByName("payload");
  std::vector<const google::protobuf::FieldDescriptor*> members;
  // Members are collected in the order the oneof descriptor lists them, so a caller indexing this
  // vector gets a stable order across runs.
  for (int i = 0; i < payload->field_count(); ++i) members.push_back(payload->field(i));
  return members;
}

// An event with an id, a time and a payload of the kind `member` with random content.
inline api::AnalyticsEvent random_event(const google::protobuf::FieldDescriptor* member, std::uint32_t seed,
                                        RandomFiller::Options options = {}) {
  api::AnalyticsEvent event;
  // The id and time are fixed, so two events built with the same seed and options come out
  // identical, and events of different kinds differ only in their payload.
  event.set_event_id("0190f3a2-7c4e-7b1d-9a55-3f1e2d4c5b6a");
  // These seconds equal kStartMs / 1000. The nonzero nanos keep the nanos field present in the
  // encoding, since a proto3 scalar of zero is not serialized.
  event.mutable_occurred_at()->set_seconds(1'767'225'600);
  event.mutable_occurred_at()->set_nanos(5);
  // Taking the mutable submessage through reflection selects `member` as the active oneof case,
  // clearing any other. The filler then works on the fresh, empty message, so `member` must be a
  // message field of this oneof.
  RandomFiller(seed, options).fill(*event.GetReflection()->MutableMessage(&event, member));
  return event;
}

// Splits milliseconds into a Timestamp. For example, 1'767'225'690'123 gives seconds 1'767'225'690
// and nanos 123'000'000.
inline void set_time(google::protobuf::Timestamp& t, std::int64_t ms) {
  t.set_seconds(ms / 1000);
  t.set_nanos(static_cast<std::int32_t>(ms % 1000) * 1'000'000);
}

// Every builder offsets its timestamps from this anchor, in milliseconds.
constexpr std::int64_t kStartMs = 1'767'225'600'000;

// A batch of `samples` samples at 500 ms, each with both path qualities and one
// first-mile run over two paths, and `windows` quality-score windows.
inline api::AnalyticsEvent sample_batch_event(int samples = 180, int windows = 18) {
  api::AnalyticsEvent event;
  event.set_event_id("0190f3a2-7c4e-7b1d-9a55-3f1e2d4c5b6a");
  // The event time is the window end, 90 s after the start. This matches the default of 180
  // samples at 500 ms, whose offsets run from 0 to 89'500.
  set_time(*event.mutable_occurred_at(), kStartMs + 90'000);
  auto& b = *event.mutable_game_session_network_sample_batch();
  b.set_traffic_session_id("ts-0b7c2f9e4d1a");
  b.set_overlay_session_id("overlay-session-7f3a9c");
  b.set_game("cs2");
  b.set_route_fingerprint("fp-77aa01");
  b.set_route_state(api::GAME_SESSION_NETWORK_ROUTE_STATE_ACTIVE);
  set_time(*b.mutable_window_started_at(), kStartMs);
  set_time(*b.mutable_window_ended_at(), kStartMs + 90'000);
  b.set_sample_period_ms(500);
  b.set_flush_reason(api::GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_SAMPLE_COUNT_LIMIT);
  for (int i = 0; i < samples; ++i) {
    auto& s = *b.add_samples();
    s.set_offset_ms(static_cast<std::uint32_t>(i) * 500);
    // Both path qualities get identical values. The RTT rises by 0.01 ms per sample, so sample 100
    // reads 25.5 and no two samples carry the same quality.
    for (auto* q : {s.mutable_direct(), s.mutable_overlay()}) {
      q->set_rtt_ewma_ms(24.5 + i * 0.01);
      q->set_jitter_ewma_ms(1.25);
      q->set_loss_pct(0.5);
      q->set_sample_count(20);
      q->set_sent_count(21);
      q->set_timeout_count(1);
      q->set_confidence(0.97);
    }
    // The counters grow linearly with the sample index. For example, sample 3 has fwd_tx 192,
    // path_copies_tx 384 and return_rx 189.
    const auto n = static_cast<std::uint64_t>(i);
    s.set_fwd_tx(64 * n);
    s.set_path_copies_tx(128 * n);
    s.set_return_rx(63 * n);
    s.set_game_rx(63 * n);
    s.set_dedup_dropped(62 * n);
    s.set_fwd_tx_pps(64.0);
    s.set_path_copies_tx_pps(128.0);
    s.set_return_rx_pps(63.5);
    s.set_game_rx_pps(63.5);
    s.set_source_sample_window_ms(500);
    s.set_decision_id("decision-12");
    s.mutable_loss_mitigation()->set_settings_revision(3);
    s.mutable_loss_mitigation()->set_mode(api::LOSS_MITIGATION_MODE_AUTOMATIC);
    s.mutable_loss_mitigation()->set_effective_delay_ms(8);
    // The sampling time lines up with offset_ms. Sample 4 is sampled at kStartMs + 2'000, the same
    // as its 2'000 ms offset.
    set_time(*s.mutable_quality_sampled_at(), kStartMs + i * 500);
    s.set_loss_window_matches_configuration(true);
    auto& run = *s.add_first_mile();
    run.set_probe_run_id("fm-" + std::to_string(i));
    // Each run covers four sequence numbers, so runs do not overlap. Sample 2 covers 8 to 11.
    run.set_start_seq(n * 4);
    run.set_end_seq(n * 4 + 3);
    set_time(*run.mutable_client_clock_started_at(), kStartMs + i * 500);
    for (int p = 0; p < 2; ++p) {
      auto& path = *run.add_paths();
      path.set_route_id(9000 + static_cast<std::uint64_t>(p));
      path.set_entry_node_id("node-entry-" + std::to_string(p));
      path.set_copy_index(static_cast<std::uint32_t>(p));
      for (std::uint64_t k = 0; k < 4; ++k) {
        // Times are in microseconds, one second per sample plus 250 ms per probe k. For example,
        // i=1 and k=2 give 1'500'000, with entry receive at +11'000, entry send at +11'050 and
        // client receive at +22'100.
        const std::uint64_t t = 1'000'000 * n + 250'000 * k;
        path.add_client_tx_us(t);
        path.add_entry_rx_us(t + 11'000);
        path.add_entry_tx_us(t + 11'050);
        path.add_client_rx_us(t + 22'100);
        // Each of the five repeated arrays gets one entry per probe, so all hold four entries per
        // path.
        path.add_present(1);
      }
    }
  }
  // Even windows are direct and odd windows overlay. Each pair shares window_index w/2, so the
  // default 18 windows give indices 0 to 8, covering 0 to 90'000 ms like the batch window. For
  // example, w=5 is overlay, index 2, offsets 20'000 to 30'000.
  for (int w = 0; w < windows; ++w) {
    auto& c = *b.add_cqs_windows();
    c.set_transport(w % 2 == 0 ? api::SESSION_PROBE_TRANSPORT_DIRECT : api::SESSION_PROBE_TRANSPORT_OVERLAY);
    c.set_window_index(static_cast<std::uint64_t>(w / 2));
    c.set_eligible_duration_ms(10'000);
    c.set_finalized_attempt_count(200);
    c.set_successful_attempt_count(199);
    c.set_rtt_p50_ms(24.0);
    c.set_rtt_p95_ms(29.5);
    c.set_rtt_p99_ms(35.0);
    c.set_logical_round_trip_loss_fraction(0.005);
    c.set_max_consecutive_missing_probes(1);
    c.set_max_completed_delivery_gap_ms(120.0);
    c.set_ongoing_delivery_gap_ms(0.0);
    c.set_score(88.25);
    c.set_status("scored");
    c.set_profile_id("cs2_competitive_v2");
    c.set_profile_version(1);
    c.set_model_version("cqs_v1");
    c.set_feature_schema_version(3);
    c.set_reference_interval_ms(50.0);
    c.set_loss_basis("logical_round_trip");
    c.set_gap_basis("probe_virtual_delivery");
    c.set_start_offset_ms(static_cast<std::uint64_t>(w / 2) * 10'000);
    c.set_end_offset_ms(static_cast<std::uint64_t>(w / 2 + 1) * 10'000);
    set_time(*c.mutable_started_at(), kStartMs + (w / 2) * 10'000);
    set_time(*c.mutable_ended_at(), kStartMs + (w / 2 + 1) * 10'000);
  }
  return event;
}

// `i` picks the node id and the address's last octet, 10 + i. The egress node uses 0 and the three
// ingress nodes use 1 to 3, so each gets its own id.
inline void fill_node(api::RouteNodeSnapshot& n, int i) {
  n.set_node_id("node-" + std::to_string(i));
  n.set_addr("203.0.113." + std::to_string(10 + i) + ":4500");
  n.set_city("Amsterdam");
  n.set_datacenter("ams-1");
}

// Every RTT figure is derived from `rtt`. With 24.0, p95 is 28.0, p99 is 33.0, transport p95 is
// 28.0 and terminal RTT is 22.0.
inline void fill_measurement(api::RouteDecisionMeasurement& m, double rtt) {
  m.set_method("packet_p95");
  m.set_status("complete");
  m.set_comparison_rtt_ms(rtt);
  m.set_comparison_cqs(86.5);
  m.set_transport_rtt_p95_ms(rtt + 4.0);
  m.set_terminal_rtt_ms(rtt - 2.0);
  auto& probes = *m.mutable_probe_statistics();
  // The RTT and jitter statistics receive the same numbers.
  for (auto* p : {probes.mutable_rtt(), probes.mutable_jitter()}) {
    p->set_p50_ms(rtt);
    p->set_p95_ms(rtt + 4.0);
    p->set_p99_ms(rtt + 9.0);
    p->set_sample_count(200);
  }
  probes.set_finalized_attempt_count(200);
  probes.set_successful_attempt_count(199);
  probes.set_timeout_attempt_count(1);
  probes.set_loss_fraction(0.005);
  probes.set_measurement_duration_ms(10'000);
  probes.set_probe_rate_pps(20);
  probes.set_timeout_ms(1000);
  auto& cqs = *m.mutable_cqs();
  cqs.set_score(86.5);
  cqs.set_rtt_p50_ms(rtt);
  cqs.set_rtt_p95_ms(rtt + 4.0);
  cqs.set_rtt_p99_ms(rtt + 9.0);
  cqs.set_logical_round_trip_loss_fraction(0.005);
  cqs.set_max_consecutive_missing_probes(1);
  cqs.set_max_completed_delivery_gap_ms(120.0);
  cqs.set_ongoing_delivery_gap_ms(0.0);
  cqs.set_reference_interval_ms(50.0);
  cqs.set_profile_id("cs2_competitive_v2");
  cqs.set_profile_version(1);
  cqs.set_model_version("cqs_v1");
  cqs.set_feature_schema_version(3);
}

// A route selection with every field set: a bundle of three routes and the evidence of
// both paths.
inline api::AnalyticsEvent route_selection_event() {
  api::AnalyticsEvent event;
  event.set_event_id("0190f3a2-7c4e-7b1d-9a55-3f1e2d4c5b6b");
  set_time(*event.mutable_occurred_at(), kStartMs);
  auto& d = *event.mutable_route_selection_decided();
  d.set_route_request_id("rr-5f1c");
  d.set_candidate_source(api::ROUTE_CANDIDATE_SOURCE_VEXOR_EXACT_RESPONSE);
  d.set_selected_transport(api::ROUTE_SELECTED_TRANSPORT_OVERLAY);
  d.set_selection_mode(api::ROUTE_SELECTION_MODE_AUTOMATIC);
  d.set_destination_addr("155.133.252.34:27015");
  d.set_destination_pop_id("fra");
  d.set_destination_kind(api::DESTINATION_KIND_SDR);
  d.set_decision_source(api::ROUTE_DECISION_SOURCE_MEASURED_COMPARISON);
  d.set_decision_reason(api::ROUTE_DECISION_REASON_OVERLAY_CQS_AT_LEAST_DIRECT);
  d.set_direct_reason(api::DIRECT_ROUTE_REASON_UNSPECIFIED);
  d.set_route_fallback_reason(api::ROUTE_FALLBACK_REASON_UNSPECIFIED);
  d.set_elapsed_ms(180);
  d.set_budget_ms(1500);
  auto& bundle = *d.mutable_selected_bundle();
  bundle.set_bundle_cost(1.25);
  bundle.set_estimated_total_rtt_ms(23.5);
  fill_node(*bundle.mutable_egress(), 0);
  // Routes get ids 9000 to 9002 and ingress nodes node-1 to node-3. Hop ids are 10r + h, so route
  // 2 has node-20 and node-21.
  for (int r = 0; r < 3; ++r) {
    auto& route = *bundle.add_routes();
    route.set_route_id(9000 + static_cast<std::uint64_t>(r));
    fill_node(*route.mutable_ingress(), r + 1);
    for (int h = 0; h < 2; ++h) {
      auto& hop = *route.add_hops();
      hop.set_node_id("node-" + std::to_string(10 * r + h));
      hop.set_pop_id("ams");
      hop.set_city("Amsterdam");
    }
    // The hop count matches the two hops added above.
    route.set_hop_count(2);
    route.set_topology_complete(true);
  }
  d.set_decision_id("decision-12");
  auto& e = *d.mutable_decision_evidence();
  e.set_decided_at_ms(static_cast<std::uint64_t>(kStartMs));
  // The run starts 10'000 ms before the decision, the same as the measurement_duration_ms set by
  // fill_measurement.
  e.set_run_started_at_ms(static_cast<std::uint64_t>(kStartMs) - 10'000);
  e.set_numeric_comparison(true);
  e.set_comparison_policy("packet_cqs");
  // Direct measures 31 ms and overlay 24 ms. The overlay limit of 36 below equals the direct 31
  // plus the 5 ms allowance.
  fill_measurement(*e.mutable_direct(), 31.0);
  fill_measurement(*e.mutable_overlay(), 24.0);
  e.set_overlay_allowance_ms(5.0);
  e.set_overlay_limit_ms(36.0);
  e.set_direct_snapshot_valid_for_ms(30'000);
  auto& estimate = *e.mutable_overlay_estimate_comparison();
  estimate.set_vexor_estimate_ms(22.0);
  estimate.set_measured_ewma_ms(24.1);
  estimate.set_measured_p50_ms(24.0);
  // This string carries the same number as the first route's numeric id, 9000.
  estimate.set_primary_route_id("9000");
  estimate.set_route_request_id("rr-5f1c");
  estimate.set_route_requested_at_ms(static_cast<std::uint64_t>(kStartMs) - 12'000);
  estimate.set_first_mile_age_ms(4'000);
  estimate.set_access_network_type("ethernet");
  return event;
}

// A packet-sequence batch of `records` records spread over four series, as the packet
// analysis export writes them.
inline api::AnalyticsEvent packet_sequence_event(int records = 512) {
  api::AnalyticsEvent event;
  event.set_event_id("0190f3a2-7c4e-7b1d-9a55-3f1e2d4c5b6c");
  set_time(*event.mutable_occurred_at(), kStartMs);
  auto& b = *event.mutable_game_session_packet_sequence_batch();
  b.set_batch_id("batch-0007");
  b.set_traffic_session_id("ts-0b7c2f9e4d1a");
  b.set_overlay_session_id("overlay-session-7f3a9c");
  b.set_producer_kind(api::PACKET_ACCOUNTING_PRODUCER_KIND_CLIENT);
  b.set_producer_id("client-3c9e");
  b.set_observer_id("observer-1");
  set_time(*b.mutable_collected_at(), kStartMs);
  b.set_capture_dropped_total(3);
  b.set_identity_unavailable_total(1);
  // Pointers to series elements are kept while more series are added. A protobuf repeated message
  // field keeps each element at a stable address as it grows.
  std::vector<api::PacketSequenceSeries*> series;
  for (int s = 0; s < 4; ++s) {
    auto& x = *b.add_series();
    // For s = 0 to 3, direction runs 1,1,2,2 and stage runs 1,2,1,2. The four series therefore
    // cover every direction and stage pair, given as raw enum numbers.
    x.set_direction(static_cast<api::PacketAccountingDirection>(1 + s / 2));
    x.set_stage(static_cast<api::PacketAccountingStage>(1 + s % 2));
    x.set_outcome(static_cast<api::PacketSequenceOutcome>(1));
    x.set_route_id(9000);
    x.set_game_server_addr("155.133.252.34:27015");
    x.set_sequence_origin_id("local-3c9e");
    x.set_peer_addr("203.0.113.11:4500");
    series.push_back(&x);
  }
  for (int i = 0; i < records; ++i) {
    // Records go round-robin, record i to series i % 4. The default 512 gives 128 records per
    // series.
    auto& r = *series[static_cast<std::size_t>(i % 4)]->add_records();
    // The four records of one round share a sequence number. For example, records 4 to 7 all get
    // 100'001.
    r.set_sequence(100'000 + static_cast<std::uint64_t>(i / 4));
    r.set_observation_index(static_cast<std::uint64_t>(i));
    // The product is computed in long long so large indices do not overflow int. Times step by
    // 15.625 ms from 7'310 ns, so record 2 is at 31'257'310.
    r.set_monotonic_time_ns(15'625'000LL * i + 7'310);
    // Only records of series 1 get a copy index, cycling through i % 3. Records 1, 5, 9 and 13 get
    // 1, 2, 0 and 1.
    if (i % 4 == 1) r.set_copy_index(static_cast<std::uint32_t>(i % 3));
  }
  b.mutable_clock()->set_clock_id("monotonic");
  set_time(*b.mutable_clock()->mutable_utc_anchor(), kStartMs);
  // With the monotonic anchor at 0 and the UTC anchor at kStartMs, each record's monotonic_time_ns
  // reads as its offset from the start.
  b.mutable_clock()->set_monotonic_anchor_ns(0);
  auto& capture = *b.mutable_capture();
  capture.set_capture_id("capture-1");
  capture.set_policy_revision(4);
  capture.set_batch_index(7);
  capture.set_observations_total(4096);
  capture.set_discarded_total(2);
  return event;
}

}  // namespace tolv::proto_codec::test_support
