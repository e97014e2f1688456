/*
 * Checks four things: the log names of decision codes, the settings copied from the client
 * configuration, the elapsed-time helper, and the fields of the "forwarding decision ready" event.
 */
#include "runtime/forwarding_decision.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::runtime {
namespace {

// Covers the ends of the tables and codes just past them; direct reasons 19 and 255 both read
// "none", and any selection other than 255 reads "direct".
TEST(ForwardingDecisionNames, EveryCodeHasItsLogName) {
  EXPECT_EQ(destination_kind_name(0), "unspecified");
  EXPECT_EQ(destination_kind_name(3), "generic");
  EXPECT_EQ(destination_kind_name(4), "unspecified");
  EXPECT_EQ(decision_source_name(1), "overlay_candidate_policy");
  EXPECT_EQ(decision_source_name(4), "forwarding_decision_budget");
  EXPECT_EQ(decision_reason_name(0), "client_preferences_disabled");
  EXPECT_EQ(decision_reason_name(10), "forwarding_decision_budget_elapsed");
  EXPECT_EQ(direct_reason_name(0), "direct_vs_overlay_direct_cqs_higher");
  EXPECT_EQ(direct_reason_name(18), "routing_test_override_filtered");
  EXPECT_EQ(direct_reason_name(255), "none");
  EXPECT_EQ(direct_reason_name(19), "none");
  EXPECT_EQ(selection_name(255), "overlay");
  EXPECT_EQ(selection_name(7), "direct");
  EXPECT_EQ(selection_mode_name(2), "overlay_preferred");
  EXPECT_EQ(selection_mode_name(0), "automatic");
}

// Each configured value must reach the settings unchanged; the direct-vs-overlay group holds, in
// order, duration, per-probe timeout, sample count and probe rate.
TEST(ForwardingDecisionSettings, CopiedFromTheConfiguration) {
  state::ClientConfig config;
  config.forwarding_decision_budget_ms = 4000;
  config.direct_vs_overlay_idle_reevaluation_ms = 9;
  config.route_provider_vexor_request_timeout_ms = 3000;
  config.direct_vs_overlay_measurement_duration_ms = 2000;
  config.direct_vs_overlay_per_probe_timeout_ms = 200;
  config.direct_vs_overlay_target_sample_count = 64;
  config.direct_vs_overlay_max_probe_rate_pps = 32;
  const ForwardingDecisionSettings s = forwarding_decision_settings(config);
  EXPECT_EQ(s.forwarding_decision_budget_ms, 4000u);
  EXPECT_EQ(s.direct_vs_overlay_idle_reevaluation_ms, 9u);
  EXPECT_EQ(s.direct_vs_overlay, (DirectVsOverlaySettings{2000, 200, 64, 32}));
  // Elapsed is end minus start, 350 − 100 = 250; a start later than the end gives 0 instead of
  // wrapping around.
  EXPECT_EQ(decision_elapsed_ms(100, 350), 250u);
  EXPECT_EQ(decision_elapsed_ms(350, 100), 0u);  // clock stepped back
}

// Every coded field must appear in the event by its name rather than its number.
TEST(ForwardingDecisionReady, LogsEveryCodeByName) {
  logging::CaptureSink capture;
  ForwardingDecision d;
  d.destination = *util::parse_socket_address("203.0.113.7:27015");
  d.decision_id = 42;
  d.elapsed_ms = 12;
  d.budget_ms = 5000;
  d.destination_kind = 1;
  // Selection 7 is not 255, so the decision logs as direct, with direct reason 7 logged as
  // overlay_unavailable.
  d.codes = DecisionCodes{.selection_mode = 2, .decision_source = 3, .decision_reason = 9, .selection = 7,
                          .direct_reason = 7};
  log_forwarding_decision_ready(d);
  const auto events = capture.find("forwarding decision ready");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.target, "tolv_service::runtime");
  EXPECT_EQ(e.field("dest"), "203.0.113.7:27015");
  EXPECT_EQ(e.field("decision_id"), "42");
  EXPECT_EQ(e.field("selection_mode"), "overlay_preferred");
  EXPECT_EQ(e.field("destination_kind"), "sdr");
  EXPECT_EQ(e.field("decision_source"), "overlay_candidate_unavailable");
  EXPECT_EQ(e.field("decision_reason"), "overlay_candidate_unavailable");
  EXPECT_EQ(e.field("selection"), "direct");
  EXPECT_EQ(e.field("direct_reason"), "overlay_unavailable");
  EXPECT_EQ(e.field("elapsed_ms"), "12");
  EXPECT_EQ(e.field("budget_ms"), "5000");
}

}  // namespace
}  // namespace tolv::runtime
