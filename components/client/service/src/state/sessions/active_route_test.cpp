/*
 * Tests how session state publishes the active route: which publications are accepted, logged and
 * counted, how a traffic session's transport is locked, and what side data follows an accepted
 * route. ActiveRoutePublication builds a fresh core state on a manual clock and captures log
 * events, so each test reads both the logs and the stored route cell. CopyPlan and RouteAnalytics
 * extend that fixture. CopyPlan stores a destination forwarding decision first, and RouteAnalytics
 * wires a bounded event channel into the route-analytics recorder. Watch counters are read through
 * subscriptions taken before the step under test, because without a subscriber the generation does
 * not move.
 */
#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "rt/mpsc.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/route_lookups.hpp"
#include "state/state_test_support.hpp"

namespace tolv::state {
namespace {

using test::kServer;
using test::route_record;

class ActiveRoutePublication : public ::testing::Test {
 protected:
  // Shared with the state, so selected_at_ms and recorded_at_ms can be compared with
  // unix_millis(*clock); the clock is never advanced here, so those times match the current
  // reading.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ClientCoreState> state = new_client_core_state(1, clock);
  // Captures info level and above, so both the info-level change log and the warning-level
  // rejection log are visible.
  logging::CaptureSink capture{logging::Level::kInfo};

  // Every captured change event. The tests count these to see how many publications actually
  // changed the route, as opposed to merely being accepted.
  std::vector<logging::CapturedEvent> changes() const { return capture.find("active route state changed"); }
  const ActiveRoute& current() const {
    // Reloads the cell on each call and keeps the loaded value in held_; the returned reference
    // points into held_, so a later call replaces what an earlier one referred to.
    held_ = state->sessions().active_route().load();
    return *held_;
  }
  // Mutable so the const accessor can store what it loaded.
  mutable CellRef<ActiveRoute> held_;
};

TEST_F(ActiveRoutePublication, ChangeIsLoggedOnlyWhenTheRouteReallyChanged) {
  // Both subscriptions are taken before publishing; the generation counter only moves while
  // someone watches.
  auto generation = state->sessions().active_route_generation().subscribe();
  auto epoch = state->sessions().active_route_activation_epoch().subscribe();
  auto route = route_record("s1", kActiveRouteOverlay);
  route.set_session_id("match-1");
  route.set_destination_pop_id("fra");
  route.set_valve_pop_code("fra");
  route.set_egress_node_id("egress-1");
  state->sessions().publish_active_route_state(route, kServer);
  // The identical second publication is still accepted: it wakes watchers and advances the epoch
  // (both reach 2) but logs no second change.
  state->sessions().publish_active_route_state(route, kServer);

  const auto logged = changes();
  ASSERT_EQ(logged.size(), 1u);
  const auto& event = logged[0];
  EXPECT_EQ(event.target, "tolv_service::state");
  // "unspecified" because nothing was published before this route.
  EXPECT_EQ(event.field("from"), "unspecified");
  EXPECT_EQ(event.field("to"), "overlay");
  EXPECT_EQ(event.field("transport"), "overlay");
  EXPECT_EQ(event.field("dst"), "10.0.0.1:27015");
  EXPECT_EQ(event.field("traffic_session_id"), "s1");
  EXPECT_EQ(event.field("session_id"), "match-1");
  EXPECT_EQ(event.field("destination_kind"), "3");
  EXPECT_EQ(event.field("destination_pop_id"), "fra");
  EXPECT_EQ(event.field("valve_pop"), "fra");
  EXPECT_EQ(event.field("egress_node"), "egress-1");
  EXPECT_EQ(generation.borrow(), 2u) << "every publication wakes the watchers";
  EXPECT_EQ(epoch.borrow(), 2u) << "every accepted overlay publication advances the epoch";
  // The probing side counts the same two activations as the epoch.
  EXPECT_EQ(state->probing().active_route_activation_count().borrow(), 2u);

  // Only the destination pop differs from the previous record, and that alone counts as a change.
  route.set_destination_pop_id("ams");
  state->sessions().publish_active_route_state(route, kServer);
  EXPECT_EQ(changes().size(), 2u);
}

TEST_F(ActiveRoutePublication, SessionTransportIsLockedByItsFirstPublication) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  // s1 was first published as direct, so its overlay record is refused with a warning; the "state"
  // field names the refused state, not the one held.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  const auto refused = capture.find("active route publication rejected");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::kWarn);
  EXPECT_EQ(refused[0].field("traffic_session_id"), "s1");
  EXPECT_EQ(refused[0].field("state"), "overlay");
  EXPECT_EQ(current().state(), kActiveRouteDirect) << "left unchanged";

  // s2 is refused too: the lock belongs to s1 until s1 is finalized.
  state->sessions().publish_active_route_state(route_record("s2", kActiveRouteDirect), kServer);
  EXPECT_EQ(capture.find("active route publication rejected").size(), 2u) << "another session while s1 holds the lock";
  EXPECT_EQ(current().traffic_session_id(), "s1");
}

TEST_F(ActiveRoutePublication, WaitingRecordsAreAlwaysAcceptedAndLockNothing) {
  state->sessions().publish_waiting_active_route();
  EXPECT_EQ(current().state(), kActiveRouteWaiting);
  // The registry is read under its lock; a waiting record leaves no session claimed.
  EXPECT_FALSE(state->sessions().session_registry().lock()->claimed_session());
  EXPECT_EQ(state->sessions().active_route_activation_epoch().borrow(), 0u) << "waiting activates nothing";

  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  // Accepted even though the overlay publication just before locked s1, and it replaces that route
  // entirely, session id included.
  state->sessions().publish_waiting_active_route();
  EXPECT_EQ(current().state(), kActiveRouteWaiting);
  EXPECT_TRUE(current().traffic_session_id().empty());
}

TEST_F(ActiveRoutePublication, NoWatcherNoGenerationMove) {
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  // Nothing subscribed, so the accepted publication leaves the generation at 0.
  EXPECT_EQ(state->sessions().active_route_generation().borrow(), 0u);
}

TEST_F(ActiveRoutePublication, LatenessRecorderFollowsTheSession) {
  test::LatenessFactoryProbe probe;
  // The probe counts how many recorders the factory made.
  state->sessions().set_lateness_recorder_factory(probe.factory());

  state->sessions().publish_active_route_state(route_record("", kActiveRouteOverlay), kServer);
  EXPECT_EQ(probe.made->load(), 0) << "no session id";
  EXPECT_EQ(current().client_reported_access_network_type(), 0);

  // A record with a server address that does not parse and no parsed server is stored as given,
  // but no recorder is made for it.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect, "not an address"), std::nullopt);
  EXPECT_EQ(current().game_server_addr(), "not an address") << "published all the same";
  EXPECT_EQ(probe.made->load(), 0) << "no server address";

  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  const LatenessRecorderRef first = state->sessions().lateness_recorder();
  ASSERT_TRUE(first);
  // A second publication for the same session reuses the recorder rather than making another.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  EXPECT_EQ(state->sessions().lateness_recorder(), first) << "kept for the same session";

  // Finalizing s1 releases its lock; without it the s2 publication below would be refused like any
  // other session's.
  state->sessions().finalize_traffic_session(test::ended_session("s1", 5'000));
  state->sessions().publish_active_route_state(route_record("s2", kActiveRouteOverlay), kServer);
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(state->sessions().lateness_recorder()->traffic_session_id(), "s2");
  // Two in total: one for s1, kept across its repeat, and one for s2.
  EXPECT_EQ(probe.made->load(), 2);
}

TEST_F(ActiveRoutePublication, FinishedSessionsAreRefused) {
  state->sessions().finalize_traffic_session(test::ended_session("s1", 5'000));
  // Refused even though this is the first publication: a finished session cannot be published
  // again.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  EXPECT_EQ(capture.find("active route publication rejected").size(), 1u);
  EXPECT_NE(current().traffic_session_id(), "s1");
}

TEST_F(ActiveRoutePublication, DirectRouteRecordCarriesItsDecision) {
  state->control().set_target_exe("cs2.exe");
  state->control().set_profile_id(9);
  DecisionRecord explanation;
  explanation.set_selected_transport(kTransportDirect);
  explanation.set_provenance(2);
  explanation.set_decision_id("d1");
  explanation.set_measurement_job_id("job-7");
  // The destination's four values come back below as destination_pop_id, destination_kind,
  // direct_reason and route_fallback_reason; target process and pid come from the control state
  // set above.
  state->sessions().publish_direct_active_route(kServer, "s1", DirectRouteDestination{"fra", 2, 12, 4}, &explanation);

  const ActiveRoute& route = current();
  EXPECT_EQ(route.state(), kActiveRouteDirect);
  EXPECT_EQ(route.target_process(), "cs2.exe");
  EXPECT_EQ(route.target_pid(), 9u);
  EXPECT_EQ(route.game_server_addr(), "10.0.0.1:27015");
  EXPECT_EQ(route.destination_pop_id(), "fra");
  EXPECT_EQ(route.destination_kind(), 2);
  EXPECT_EQ(route.direct_reason(), 12);
  EXPECT_EQ(route.route_fallback_reason(), 4);
  EXPECT_EQ(route.selected_at_ms(), unix_millis(*clock));
  ASSERT_TRUE(route.has_selection_explanation());
  // The route's explanation is rewritten: provenance 2 in the input comes out as 1, the
  // measurement job id is cleared and a route fingerprint is filled in, while the decision id is
  // kept.
  EXPECT_EQ(route.selection_explanation().provenance(), 1);
  EXPECT_EQ(route.selection_explanation().route_fingerprint(), "3|s1||10.0.0.1:27015|");
  EXPECT_EQ(route.selection_explanation().measurement_job_id(), "");
  EXPECT_EQ(route.selection_explanation().decision_id(), "d1");
  // Session and server are present, but with no factory installed no recorder can be made.
  EXPECT_TRUE(state->sessions().lateness_recorder() == nullptr) << "no factory installed";

  explanation.set_selected_transport(kTransportOverlay);
  // Same session and transport, so it is accepted; only the explanation is dropped because it
  // names the overlay transport.
  state->sessions().publish_direct_active_route(kServer, "s1", DirectRouteDestination{}, &explanation);
  EXPECT_FALSE(current().has_selection_explanation()) << "an explanation of the other transport is dropped";
}

// An overlay route whose deciding forwarding decision is the destination's.
class CopyPlan : public ActiveRoutePublication {
 protected:
  // Stores an overlay decision d1 for the server's IPv4 address and gives the route an explanation
  // naming d1, so the published route matches the destination's current decision and gets a copy
  // plan.
  void SetUp() override {
    auto record = std::make_shared<DecisionRecord>();
    record->set_decision_id("d1");
    record->set_selected_transport(kTransportOverlay);
    state->packet_path().store_destination_route(*kServer.v4_bits(), 5, record, kServer, kGameModeMatchmaking,
                                                 ForwardingDecisionReason::None);
    route = route_record("s1", kActiveRouteOverlay);
    route.mutable_selection_explanation()->set_decision_id("d1");
  }
  // Built in SetUp; the tests publish it or edit copies of it.
  ActiveRoute route;
};

TEST_F(CopyPlan, DerivedFromTheDecisionAndTheSettingWord) {
  state->sessions().publish_active_route_state(route, kServer);
  ASSERT_TRUE(current().has_current_copy_plan());
  const auto& plan = current().current_copy_plan();
  EXPECT_EQ(plan.decision_id(), "d1");
  // Before any setting change: revision 0 and no manual delay, so the effective delay is the 10 ms
  // default.
  EXPECT_EQ(plan.settings_revision(), 0u);
  EXPECT_FALSE(plan.loss_mitigation().has_manual_delay_ms());
  EXPECT_EQ(plan.loss_mitigation().effective_delay_ms(), 10u);

  // Subscribed after the first publication, so the count covers only the setting change and the
  // republish.
  auto generation = state->sessions().active_route_generation().subscribe();
  // Accepted, so the route is republished with a new plan; the word passed here yields the 5 ms
  // manual delay asserted below.
  ASSERT_TRUE(state->sessions().set_loss_mitigation(0x3e, (5 + 1) << 1));
  const auto& changed = current().current_copy_plan();
  EXPECT_EQ(changed.settings_revision(), 1u);
  EXPECT_EQ(changed.loss_mitigation().manual_delay_ms(), 5u);
  EXPECT_EQ(changed.loss_mitigation().effective_delay_ms(), 5u);
  // One wake-up, from the republication that set_loss_mitigation caused.
  EXPECT_EQ(generation.borrow(), 1u);

  state->sessions().republish_route_state();
  EXPECT_EQ(generation.borrow(), 2u) << "republishing always wakes; an unchanged plan adds nothing";
}

TEST_F(CopyPlan, OnlyForTheDestinationsCurrentDecision) {
  struct Case {
    std::string what;
    std::function<void(ActiveRoute&)> edit;
  };
  for (const auto& c : std::vector<Case>{
           {"direct", [](ActiveRoute& r) { r.set_state(kActiveRouteDirect); }},
           {"another decision", [](ActiveRoute& r) { r.mutable_selection_explanation()->set_decision_id("d2"); }},
           {"no explanation", [](ActiveRoute& r) { r.clear_selection_explanation(); }},
           {"unparseable server", [](ActiveRoute& r) { r.set_game_server_addr("nowhere"); }},
           {"no session", [](ActiveRoute& r) { r.clear_traffic_session_id(); }}}) {
    // Each case edits its own copy, so every case starts from the route that does derive a plan.
    ActiveRoute edited = route;
    c.edit(edited);
    // Calls the derivation directly with the current setting word, without publishing; each edit
    // alone makes it return nothing.
    EXPECT_FALSE(state->sessions().derive_active_route_details(edited, state->sessions().loss_mitigation_word()))
        << c.what;
  }
}

TEST_F(ActiveRoutePublication, QualityProbedRouteFollowsTheActiveRoute) {
  auto generation = state->sessions().alternative_route_probe_generation().subscribe();
  auto overlay = route_record("s1", kActiveRouteOverlay);
  state->sessions().publish_active_route_state(overlay, kServer);
  // The cell holds an optional route; empty means there is nothing to probe.
  ASSERT_TRUE(*state->sessions().quality_probed_route().load());
  EXPECT_EQ((*state->sessions().quality_probed_route().load())->traffic_session_id(), "s1");
  EXPECT_EQ(generation.borrow(), 1u);
  // Refreshing wakes the probe watchers again even though the probed route is unchanged.
  state->sessions().refresh_active_route_probe_state();
  EXPECT_EQ(generation.borrow(), 2u) << "woken even when nothing changed";

  state->sessions().publish_waiting_active_route();
  // A waiting route clears the probed route.
  EXPECT_FALSE(*state->sessions().quality_probed_route().load());
}

TEST_F(ActiveRoutePublication, DirectRouteToAValveRelayProbesItsBestOverlayRoute) {
  // The relay route store for this test: one answered entry for kServer carrying two bundles.
  ValveSdrRouteStore store = new_ipv4_map<ValveSdrRouteEntry>();
  ValveSdrRouteEntry entry;
  entry.kind = kValveSdrEntryAnswered;
  entry.bundles = std::make_shared<const std::vector<RouteBundle>>(std::vector<RouteBundle>{
      RouteBundle{"egress-dear", 9.0, {RouteBundleRoute{11, "entry-a", 2}}},
      RouteBundle{"egress-cheap", 1.0, {RouteBundleRoute{12, "entry-b", 2}, RouteBundleRoute{13, "entry-c", 3}}}});
  store.emplace(*kServer.v4_bits(), entry);
  // The whole map is replaced at once.
  state->routes().valve_sdr_route_store().store(std::move(store));

  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect), kServer);
  const auto probed = state->sessions().quality_probed_route().load();
  ASSERT_TRUE(*probed);
  const ActiveRoute& candidate = **probed;
  EXPECT_EQ(candidate.state(), kActiveRouteDirect);
  // The bundle with 1.0 is chosen over the one with 9.0, and its two entries are copied in order.
  // The probed route stays direct.
  EXPECT_EQ(candidate.egress_node_id(), "egress-cheap");
  ASSERT_EQ(candidate.route_entries_size(), 2);
  EXPECT_EQ(candidate.route_entries(0).route_id(), 12u);
  EXPECT_EQ(candidate.route_entries(1).entry_node_id(), "entry-c");

  // Another server with no entry in the store, so there is no candidate and the probed route is
  // cleared.
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteDirect, "10.9.9.9:27015"), std::nullopt);
  EXPECT_FALSE(*state->sessions().quality_probed_route().load()) << "no relay entry for that server";
}

// The route-analytics events of the active route.
class RouteAnalytics : public ActiveRoutePublication {
 protected:
  // Creates the channel with the given capacity, gives its sender to the recorder and keeps the
  // receiver; then sets a user and enables reporting, since events are sent only with a signed-in
  // user.
  void start(std::size_t queue_capacity) {
    auto [tx, rx] = rt::mpsc::channel<RouteEvent>(queue_capacity);
    events.emplace(std::move(rx));
    state->sessions().install_route_analytics_recorder(std::make_shared<RouteAnalyticsRecorder>(std::move(tx)));
    state->sessions().set_desktop_user_id("user-1");
    state->sessions().set_session_reporting_enabled(true);
  }
  // Non-blocking: nullopt as soon as the queue is empty.
  std::optional<RouteEvent> next_event() {
    auto event = events->try_recv();
    if (!event) return std::nullopt;
    return std::move(*event);
  }
  // Empty until start creates the channel.
  std::optional<rt::mpsc::Receiver<RouteEvent>> events;
};

TEST_F(RouteAnalytics, TransportEventsAreSentOncePerChange) {
  // A capacity of 1 lets a second unread event overflow the queue.
  start(1);
  DecisionRecord explanation;
  explanation.set_selected_transport(kTransportDirect);
  explanation.set_decision_id("d9");
  state->sessions().publish_direct_active_route(kServer, "s1", DirectRouteDestination{}, &explanation);
  auto event = next_event();
  ASSERT_TRUE(event);
  const auto* transport = std::get_if<TransportRouteEvent>(&event->body);
  ASSERT_NE(transport, nullptr);
  // The third value is 1 here for a direct route; the overlay test below expects 2.
  EXPECT_EQ(*transport, (TransportRouteEvent{"s1", "d9", 1}));
  EXPECT_EQ(event->user_id, "user-1");
  EXPECT_EQ(event->recorded_at_ms, unix_millis(*clock));

  state->sessions().publish_direct_active_route(kServer, "s1", DirectRouteDestination{}, &explanation);
  // Nothing new for an identical publication, so the queue stays empty.
  EXPECT_FALSE(next_event()) << "same transport, session and decision";

  // Switching analytics off forgets the last event; on again sends it anew.
  state->sessions().set_session_reporting_enabled(false);
  state->sessions().set_session_reporting_enabled(true);
  // Turning reporting off and on again sends the same transport event a second time.
  ASSERT_TRUE(next_event());

  // A full queue forgets the event, so the next update tries again.
  state->sessions().set_session_reporting_enabled(false);
  state->sessions().set_session_reporting_enabled(true);  // fills the queue
  state->sessions().set_session_reporting_enabled(false);
  state->sessions().set_session_reporting_enabled(true);  // refused
  // The unread event from the previous re-enable occupies the single slot, so this send fails and
  // is logged once.
  EXPECT_EQ(capture.find("route analytics queue full").size(), 1u);
  ASSERT_TRUE(next_event());
  EXPECT_FALSE(next_event());
  state->sessions().republish_route_state();
  // The refused event was forgotten, so the republish sends it again.
  EXPECT_TRUE(next_event()) << "retried after the refusal";
}

TEST_F(RouteAnalytics, OverlayDetailFollowsTheCopySettings) {
  // Room for every event this test produces without loss.
  start(4);
  auto record = std::make_shared<DecisionRecord>();
  record->set_decision_id("d1");
  state->packet_path().store_destination_route(*kServer.v4_bits(), 5, record, kServer, kGameModeMatchmaking,
                                               ForwardingDecisionReason::None);
  auto route = route_record("s1", kActiveRouteOverlay);
  auto* explanation = route.mutable_selection_explanation();
  explanation->set_decision_id("d1");
  explanation->set_selected_transport(kTransportOverlay);
  explanation->set_provenance(1);
  state->sessions().publish_active_route_state(route, kServer);

  // The clock never moves, so the start time stays this reading through every event.
  const std::uint64_t started = unix_millis(*clock);
  auto first = next_event();
  ASSERT_TRUE(first);
  // The detail event of the matching decision comes first, and the transport event follows it.
  EXPECT_EQ(std::get<OverlayDetailRouteEvent>(first->body),
            (OverlayDetailRouteEvent{"s1", "d1", 0, kManualDelayNotSet, 10, std::nullopt, std::nullopt, started}));
  auto second = next_event();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<TransportRouteEvent>(second->body), (TransportRouteEvent{"s1", "d1", 2}));

  ASSERT_TRUE(state->sessions().set_loss_mitigation(0x3e, (5 + 1) << 1));
  auto changed = next_event();
  ASSERT_TRUE(changed);
  // After the change the event has revision 1, manual delay set and effective delay 5. It also
  // carries the previous values (not set, 10) and the unchanged start time.
  EXPECT_EQ(std::get<OverlayDetailRouteEvent>(changed->body),
            (OverlayDetailRouteEvent{"s1", "d1", 1, kManualDelaySet, 5, kManualDelayNotSet, 10, started}));
  EXPECT_FALSE(next_event()) << "the transport did not change";
}

TEST_F(RouteAnalytics, NothingIsRecordedWithoutASignedInUser) {
  start(4);
  state->sessions().set_desktop_user_id(std::nullopt);
  state->sessions().publish_active_route_state(route_record("s1", kActiveRouteOverlay), kServer);
  // Reporting is enabled, but with no user id nothing is queued.
  EXPECT_FALSE(next_event());
}

}  // namespace
}  // namespace tolv::state
