/*
 * Checks the live-session record builders against a clocked state fixture. It covers the exact
 * JSON of a snapshot and its route paths, each condition that rejects a snapshot, which field
 * changes call for a report, the four accounting observations with saturation and without a dedup
 * count, how final accounting numbers its reports, and when the packet-analysis policy is
 * reported. Routes go in through the fixture's publish helper. Recorder state is set directly
 * under its lock.
 */
#include "live_session_reporter/live_session_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "state/state_test_support.hpp"
#include "state/watch_channel.hpp"

namespace tolv::live_session_reporter {
namespace {


// Route 7 enters through a node other than the egress, so it gets ingress members. Route 8 enters
// at the egress node itself, so it gets none. The target process, game server and destination kind
// seen in the JSON come from route_record.
state::ActiveRoute live_route(std::string id, std::int32_t route_state = state::kActiveRouteOverlay) {
  state::ActiveRoute r = state::test::route_record(std::move(id), route_state);
  r.set_selected_at_ms(1'700'000'000'000);
  r.set_session_id("overlay-1");
  r.set_valve_pop_code("fra");
  r.set_egress_node_id("egress-1");
  r.set_egress_label("Frankfurt");
  auto* shared = r.add_route_entries();
  shared->set_route_id(7);
  shared->set_route_label("via entry");
  shared->set_entry_node_id("entry-1");
  shared->set_entry_pop_id("pop-a");
  shared->set_entry_addr("192.0.2.1:4000");
  shared->set_entry_label("Entry");
  auto* direct_to_egress = r.add_route_entries();
  direct_to_egress->set_route_id(8);
  direct_to_egress->set_entry_node_id("egress-1");
  return r;
}

// Each test gets a fresh state with a controllable clock from ClockedStateFixture.
class LiveSessionRecords : public state::test::ClockedStateFixture {
 protected:
  // The publication as readers see it (stored, then signalled), without the session
  // registry's own rules on which traffic session may follow which.
  void publish(const state::ActiveRoute& route) {
    // The route is stored before the generation is bumped, so a reader woken by the bump loads the
    // new route.
    state->sessions().active_route().store(route);
    state::bump_watch_counter(state->sessions().active_route_generation());
  }
};

// The exact JSON pins field names, the 64-bit values written as strings, and which route path
// carries ingress members.
TEST_F(LiveSessionRecords, SnapshotOfTheActiveRoute) {
  publish(live_route("s1"));
  auto snapshot = build_live_session_snapshot(*state);
  ASSERT_TRUE(snapshot);
  std::string json;
  ASSERT_TRUE(proto_json::serialize_upsert_live_session_request(*snapshot, json));
  EXPECT_EQ(json,
            R"({"trafficSessionId":"s1","startedAtMs":"1700000000000","route":{"transport":)"
            R"("LIVE_SESSION_TRANSPORT_OVERLAY","overlaySessionId":"overlay-1","targetProcess":"cs2.exe",)"
            R"("gameServerAddr":"10.0.0.1:27015","destinationKind":"DESTINATION_KIND_GENERIC","valvePopCode":"fra",)"
            R"("routes":[{"routeId":"7","label":"via entry","ingressNodeId":"entry-1","ingressPopId":"pop-a",)"
            R"("ingressAddr":"192.0.2.1:4000","ingressLabel":"Entry","entryNodeId":"entry-1","entryPopId":"pop-a",)"
            R"("entryAddr":"192.0.2.1:4000","entryLabel":"Entry"},{"routeId":"8","entryNodeId":"egress-1"}],)"
            R"("egressNodeId":"egress-1","egressLabel":"Frankfurt"}})");

  // One route covers three edge cases: direct transport, destination kind 4, which becomes
  // unspecified, and no egress node, which suppresses ingress even for route 7.
  state::ActiveRoute odd = live_route("s2", state::kActiveRouteDirect);
  odd.set_destination_kind(4);
  odd.clear_egress_node_id();
  publish(odd);
  snapshot = build_live_session_snapshot(*state);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->route().transport(), api::v1::LIVE_SESSION_TRANSPORT_DIRECT);
  EXPECT_EQ(snapshot->route().destination_kind(), api::v1::DESTINATION_KIND_UNSPECIFIED);
  EXPECT_EQ(snapshot->route().routes(0).ingress_node_id(), "") << "no egress node: no ingress members";
}

// Each case breaks exactly one condition of an otherwise live route.
TEST_F(LiveSessionRecords, NoSnapshotWithoutALiveTrafficSession) {
  struct Case {
    std::string name;
    std::function<void(state::ActiveRoute&)> change;
  };
  const Case cases[] = {
      {"waiting", [](state::ActiveRoute& r) { r.set_state(state::kActiveRouteWaiting); }},
      {"no start time", [](state::ActiveRoute& r) { r.set_selected_at_ms(0); }},
      {"no game server", [](state::ActiveRoute& r) { r.clear_game_server_addr(); }},
      {"no traffic session", [](state::ActiveRoute& r) { r.clear_traffic_session_id(); }},
  };
  for (const Case& c : cases) {
    state::ActiveRoute r = live_route("s1");
    c.change(r);
    publish(r);
    EXPECT_FALSE(build_live_session_snapshot(*state)) << c.name;
  }
  // A finalized session is rejected even though its route is still the published one.
  publish(live_route("done"));
  state->sessions().finalize_traffic_session(state::test::ended_session("done", 5'000));
  EXPECT_FALSE(build_live_session_snapshot(*state)) << "a finalized traffic session never becomes live again";
}

// The case table follows the fields live_session_changed compares: the false cases change only
// fields it ignores, the true cases change one it checks.
TEST(LiveSessionChanged, WhatCounts) {
  UpsertLiveSessionRequest base;
  base.set_traffic_session_id("s1");
  base.set_started_at_ms(5);
  auto* route = base.mutable_route();
  route->set_egress_node_id("e");
  route->add_routes()->set_route_id(1);
  route->add_routes()->set_route_id(2);
  // With no previous report, any snapshot counts as a change.
  EXPECT_TRUE(live_session_changed(nullptr, base));

  struct Case {
    std::string name;
    std::function<void(UpsertLiveSessionRequest&)> change;
    bool counts;
  };
  const Case cases[] = {
      {"egress label", [](auto& s) { s.mutable_route()->set_egress_label("x"); }, false},
      {"valve code", [](auto& s) { s.mutable_route()->set_valve_pop_code("x"); }, false},
      {"destination kind", [](auto& s) { s.mutable_route()->set_destination_kind(api::v1::DESTINATION_KIND_SDR); },
       false},
      {"route label", [](auto& s) { s.mutable_route()->mutable_routes(0)->set_label("x"); }, false},
      {"packet analysis", [](auto& s) { s.mutable_packet_analysis()->set_revision(9); }, false},
      {"route ids reordered",
       [](auto& s) {
         // The two ids swap places, so the set is unchanged but the positional compare still finds
         // a difference.
         s.mutable_route()->mutable_routes(0)->set_route_id(2);
         s.mutable_route()->mutable_routes(1)->set_route_id(1);
       },
       true},
      {"one route fewer", [](auto& s) { s.mutable_route()->mutable_routes()->RemoveLast(); }, true},
      {"egress node", [](auto& s) { s.mutable_route()->set_egress_node_id("f"); }, true},
      {"transport", [](auto& s) { s.mutable_route()->set_transport(api::v1::LIVE_SESSION_TRANSPORT_DIRECT); }, true},
      {"start", [](auto& s) { s.set_started_at_ms(6); }, true},
      {"session", [](auto& s) { s.set_traffic_session_id("s2"); }, true},
      {"no route", [](auto& s) { s.clear_route(); }, true},
  };
  for (const Case& c : cases) {
    UpsertLiveSessionRequest next = base;
    c.change(next);
    EXPECT_EQ(live_session_changed(&base, next), c.counts) << c.name;
  }
}

// Accepted overlay copies sit at the uint64 maximum to drive the saturating sums.
// with_accepted_returns toggles the optional dedup count.
state::PacketAccounting counters(bool with_accepted_returns) {
  state::PacketAccounting c;
  c.set_game_packets_observed(10);
  c.set_overlay_packets_submitted(9);
  c.set_overlay_copies_accepted(std::numeric_limits<std::uint64_t>::max());
  c.set_overlay_copy_failures(3);
  c.set_overlay_copies_chaos_dropped(1);
  c.set_return_copies_observed(20);
  if (with_accepted_returns) c.set_return_packets_after_dedup(15);
  c.set_return_duplicate_copies_removed(4);
  c.set_return_obsolete_copies_dropped(1);
  c.set_game_injection_accepted(14);
  c.set_game_injection_not_accepted(1);
  c.set_window_started_at_ms(123);
  return c;
}

// The send stage's attempted value equals the uint64 maximum because maximum plus 3 saturates.
// Delivery takes its input of 15 from the dedup count and has 14 + 1 = 15 attempted.
TEST(PacketAccountingObservations, FourSessionWideObservations) {
  std::string json;
  ASSERT_TRUE(proto_json::serialize_live_session_update(
      [] {
        FinalizeLiveSessionRequest f;
        *f.mutable_packet_accounting() = packet_accounting_report(counters(true), 1);
        return f;
      }(),
      json));
  EXPECT_EQ(json,
            R"({"packetAccounting":{"reportSequence":"1","windowStartedAtMs":"123","observations":[)"
            R"({"direction":"PACKET_ACCOUNTING_DIRECTION_FORWARD","stage":"PACKET_ACCOUNTING_STAGE_ENDPOINT_SOURCE",)"
            R"("scope":"PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE","inputPackets":"10"},)"
            R"({"direction":"PACKET_ACCOUNTING_DIRECTION_FORWARD","stage":"PACKET_ACCOUNTING_STAGE_OVERLAY_SEND",)"
            R"("scope":"PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE","inputPackets":"9",)"
            R"("outputPacketsAttempted":"18446744073709551615","outputPacketsAccepted":"18446744073709551615",)"
            R"("outputPacketsFailed":"3","otherPacketsDropped":"1"},)"
            R"({"direction":"PACKET_ACCOUNTING_DIRECTION_RETURN","stage":"PACKET_ACCOUNTING_STAGE_OVERLAY_RECEIVE",)"
            R"("scope":"PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE","inputPackets":"20",)"
            R"("outputPacketsAttempted":"15","outputPacketsAccepted":"15","duplicatePacketsDropped":"4",)"
            R"("obsoletePacketsDropped":"1"},)"
            R"({"direction":"PACKET_ACCOUNTING_DIRECTION_RETURN","stage":"PACKET_ACCOUNTING_STAGE_ENDPOINT_DELIVERY",)"
            R"("scope":"PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE","inputPackets":"15",)"
            R"("outputPacketsAttempted":"15","outputPacketsAccepted":"14","outputPacketsFailed":"1"}]}})");

  // Without a dedup count, only the members fed by it go missing. Delivery's attempted, a sum of
  // injection counts, stays set.
  const auto without = packet_accounting_observations(counters(false));
  ASSERT_EQ(without.size(), 4u);
  EXPECT_FALSE(without[2].has_output_packets_attempted());
  EXPECT_FALSE(without[2].has_output_packets_accepted());
  EXPECT_FALSE(without[3].has_input_packets());
  EXPECT_TRUE(without[3].has_output_packets_attempted());
}

// The sequence advances only when a report is made: 0 stays 0 with no counters, live metrics give
// 1, another session's id gives nothing and leaves 1, and the finalized summary gives 2.
TEST_F(LiveSessionRecords, FinalAccountingNumbersOnlyReportsMade) {
  std::uint64_t sequence = 0;
  EXPECT_FALSE(final_packet_accounting(*state, "s1", sequence)) << "no counters yet";
  EXPECT_EQ(sequence, 0u);

  state::PacketMetrics metrics;
  metrics.set_traffic_session_id("s1");
  *metrics.mutable_packet_accounting() = counters(true);
  state->sessions().publish_packet_metrics(metrics);
  auto first = final_packet_accounting(*state, "s1", sequence);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->report_sequence(), 1u);
  EXPECT_EQ(first->observations_size(), 4);
  EXPECT_FALSE(final_packet_accounting(*state, "other", sequence)) << "counters of another session";
  EXPECT_EQ(sequence, 1u);

  publish(live_route("s1"));
  // The summary's observed count of 99 differs from the still-published metrics' 10. The first
  // observation shows which of the two was read.
  auto ended = state::test::ended_session("s1", 9'000);
  *ended.mutable_packet_accounting() = counters(false);
  ended.mutable_packet_accounting()->set_game_packets_observed(99);
  state->sessions().finalize_traffic_session(ended);
  auto finished = final_packet_accounting(*state, "s1", sequence);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->report_sequence(), 2u);
  EXPECT_EQ(finished->observations(0).input_packets(), 99u) << "the finalized session's counters";

  // At the maximum the sequence saturates instead of wrapping to 0.
  sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(final_packet_accounting(*state, "s1", sequence)->report_sequence(),
            std::numeric_limits<std::uint64_t>::max());
}

// A policy is reported only when the capture is of "s1", the owners match or are both absent, and
// the session started under some policy. The reported revisions are the capture's 4 and 5, not the
// recorder's current 9.
TEST_F(LiveSessionRecords, PacketAnalysisOnlyForTheCapturesOwner) {
  const state::PacketAnalysisOwner owner{"https://api", "user-1"};
  using packet_analysis::kModeDisabled;
  using packet_analysis::kModeEnabled;
  using packet_analysis::kModeNoPolicy;
  struct Case {
    std::string name;
    std::optional<state::PacketAnalysisOwner> recorder_owner;
    std::optional<state::PacketAnalysisOwner> session_owner;
    std::string session_id;
    std::uint8_t mode;  // when the session started
    bool policy;
  };
  const Case cases[] = {
      {"same owner", owner, owner, "s1", kModeEnabled, true},
      {"started under a disabled policy", owner, owner, "s1", kModeDisabled, true},
      {"started before any policy", owner, owner, "s1", kModeNoPolicy, false},
      {"neither has an owner", std::nullopt, std::nullopt, "s1", kModeEnabled, true},
      {"recorder owner only", owner, std::nullopt, "s1", kModeEnabled, false},
      {"session owner only", std::nullopt, owner, "s1", kModeEnabled, false},
      {"another owner", owner, state::PacketAnalysisOwner{"https://api", "user-2"}, "s1", kModeEnabled, false},
      {"another session", owner, owner, "s2", kModeEnabled, false},
  };
  for (const Case& c : cases) {
    {
      // The lock is scoped so that it is released before live_session_packet_analysis, which locks
      // the recorder itself.
      auto recorder = state->sessions().packet_analysis().lock();
      recorder->identity = c.recorder_owner;
      recorder->mode = kModeEnabled;
      recorder->policy_revision = 9;  // the stored policy moved on; the session's snapshot is reported
      recorder->current_session = packet_analysis::CurrentSessionCapture{
          .traffic_session_id = c.session_id, .identity = c.session_owner, .policy = {4, 5, c.mode}};
    }
    auto policy = live_session_packet_analysis(*state, "s1");
    EXPECT_EQ(policy.has_value(), c.policy) << c.name;
    if (policy) {
      EXPECT_EQ(policy->revision(), 4u);
      EXPECT_EQ(policy->global_revision(), 5u);
      EXPECT_EQ(policy->enabled(), c.mode == kModeEnabled);
    }
  }
  // With the current capture cleared, no session matches and no policy is reported.
  state->sessions().packet_analysis().lock()->current_session.reset();
  EXPECT_FALSE(live_session_packet_analysis(*state, "s1")) << "no current session";
}

}  // namespace
}  // namespace tolv::live_session_reporter
