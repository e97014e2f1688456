/*
 * Checks the log names for codes inside each table and just past it, and that decision settings
 * are copied from the configuration. decision_elapsed_ms is checked for both orders of its stamps.
 */
#include "runtime/decisions/forwarding_decision.hpp"

#include <gtest/gtest.h>


namespace tolv::runtime {
namespace {

// Kind 4, source 5 and direct reason 19 fall just past their tables and so take the fallback
// names.
TEST(ForwardingDecisionNames, EveryCodeHasItsLogName) {
  EXPECT_EQ(destination_kind_name(0), "unspecified");
  EXPECT_EQ(destination_kind_name(3), "generic");
  EXPECT_EQ(destination_kind_name(4), "unknown");
  EXPECT_EQ(decision_source_name(5), "unknown");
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

// Budget, idle time, sample count and rate differ from the struct defaults, so a field left
// uncopied would fail; the other three equal their defaults.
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
  // 350 - 100 gives 250; reversed, the clamp gives 0 instead of wrapping around.
  EXPECT_EQ(decision_elapsed_ms(100, 350), 250u);
  EXPECT_EQ(decision_elapsed_ms(350, 100), 0u);  // clock stepped back
}

}  // namespace
}  // namespace tolv::runtime
