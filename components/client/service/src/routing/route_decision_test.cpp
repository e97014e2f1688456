/*
 * Checks the decision reason name table, the conditions under which a bypass decision reaches the
 * packet capture, and the fields of route analytics events. The capture test builds a real capture
 * over a startup history and toggles its stop flags in turn. The analytics test checks the client
 * id text, the request kind numbers and how the destination address is formatted.
 */
#include "routing/route_decision.hpp"

#include <gtest/gtest.h>

#include "routing/route_analytics_record.hpp"

namespace tolv::routing {
namespace {

// Covers every produced reason code from 0 to 18, plus 255.
TEST(RouteDecisionReasonName, Table) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "direct_vs_overlay_direct_cqs_higher"},
      {1, "direct_vs_overlay_missing_overlay_cqs"},
      {2, "direct_vs_overlay_direct_rtt_lower"},
      {3, "direct_vs_overlay_direct_cost_lower"},
      {4, "direct_vs_overlay_missing_direct_rtt"},
      {5, "direct_vs_overlay_missing_overlay_rtt"},
      {6, "direct_vs_overlay_direct_measurement_unavailable"},
      {7, "overlay_unavailable"},
      {8, "direct_vs_overlay_overlay_provider_timed_out"},
      {9, "forwarding_decision_budget_elapsed"},
      {10, "client_preferences_disabled"},
      {11, "bypass_trie_sdr_off"},
      {12, "route_request_timed_out"},
      {13, "route_request_failed"},
      {14, "vexor_retryable_fallback"},
      {15, "vexor_no_routes"},
      {16, "vexor_protocol_unsupported"},
      {17, "vexor_invalid_response"},
      {18, "routing_test_override_filtered"},
      {255, "none"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(route_decision_reason_name(static_cast<std::uint8_t>(code)), name);
}

TEST(RecordBypassDecisionAnalysis, OnlyWithAnOpenRecorder) {
  // Five seconds after the capture's own monotonic anchor.
  const auto at = packet_analysis::Instant{} + std::chrono::seconds(5);
  const auto dest = util::SocketAddress::v4(0x0A000005, 27015);
  EXPECT_FALSE(record_bypass_decision_analysis(nullptr, at, dest)) << "no packet analysis: no record";

  auto history = std::make_shared<packet_analysis::StartupHistory>(16);
  auto recorder = packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{.monotonic_anchor = packet_analysis::Instant{}}, history);
  // With an open capture, the first call must return a value whose first member is true.
  const auto first = record_bypass_decision_analysis(recorder.get(), at, dest);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
  const auto second = record_bypass_decision_analysis(recorder.get(), at, dest);
  // Sequence numbers come from the capture, so two calls in a row differ by exactly one.
  EXPECT_EQ(second->second, first->second + 1) << "numbered from the recorder's own counter";
  recorder->abandoned.store(1);
  EXPECT_FALSE(record_bypass_decision_analysis(recorder.get(), at, dest));
  // Abandoned is cleared again before closed is set, so each flag is shown to block recording on
  // its own.
  recorder->abandoned.store(0);
  recorder->closed.store(1);
  EXPECT_FALSE(record_bypass_decision_analysis(recorder.get(), at, dest));
}

TEST(RouteAnalyticsRecords, KindsAreThoseTheAnalyticsKnow) {
  const auto addr = destination_route_request_event(0xAB, "req", "decision", 0x0A000005, 27015);
  // The instance id 0xAB is written as 16 upper-case hex digits.
  EXPECT_EQ(addr.client_instance_id, "00000000000000AB");
  EXPECT_EQ(addr.request_kind, 3u) << "by destination address";
  // 0x0A000005 is written in dotted form as 10.0.0.5. The port appears only in the context's
  // socket address.
  EXPECT_EQ(addr.destination, "10.0.0.5");
  const auto context = addr.context();
  EXPECT_EQ(context.destination, util::SocketAddress::v4(0x0A000005, 27015));
  const auto valve = valve_sdr_route_request_event(1, "req", "startup");
  // Valve SDR requests use request kind 1 and carry no destination, neither in the event nor in
  // its context.
  EXPECT_EQ(valve.request_kind, 1u) << "kind 5 has no name and would fail its batch";
  EXPECT_FALSE(valve.destination);
  EXPECT_FALSE(valve.context().destination);
}

}  // namespace
}  // namespace tolv::routing
