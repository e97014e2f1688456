/*
 * Tests the forwarding decision of a new destination at three levels: resolving an overlay
 * candidate against a scripted route backend, deciding and accepting an outcome from that
 * candidate under the selection policy, and the task that races the decision against its budget
 * and delivers it on a channel. The fixture builds a client core state on a manual clock and sends
 * its route analytics events and the delivered decisions into channels that the helpers drain. It
 * also makes the pending route entries that each decision has to match. Timed cases spawn a
 * coroutine, wait until it sleeps or has a request out, and then advance the clock; a held backend
 * request is let go by cancelling the backend's release token. Free-standing table tests pin the
 * analytics value mappings and the rules of route selection summaries.
 */
#include "runtime/decisions/decision_task.hpp"

#include <gtest/gtest.h>

#include <set>

#include "logging/capture.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "runtime/decisions/decision_test_support.hpp"
#include "runtime/decisions/destination_probe_compare.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using routing::FallbackClass;
using testing::ScriptedRoutes;
namespace rre = routing::route_request_error;

// The one destination of every fixture case; resolve() and entry() only ever look at this address.
constexpr util::SocketAddress kDest = util::SocketAddress::v4({203, 0, 113, 9}, 27015);

// Each test gets a fresh state, clock, scripted backend, log capture and runtime, so no route
// entry, cached refusal or event carries over between tests.
class DecisionTask : public ::testing::Test {
 protected:
  // Installs a recorder holding the event sender, so every route event the state records can be
  // read back from route_events. The decision sender is kept so task requests can copy it.
  DecisionTask() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<state::RouteEvent>();
    route_events = std::move(rx);
    state->sessions().install_route_analytics_recorder(std::make_shared<state::RouteAnalyticsRecorder>(std::move(tx)));
    auto [dtx, drx] = rt::mpsc::unbounded_channel<ForwardingDecision>();
    decision_tx = std::move(dtx);
    decisions = std::move(drx);
  }

  // Time in the state only moves when a test calls advance, so a budget or request timer never
  // fires unless a test moves the clock.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  // The state reads its time from the manual clock above, so requested_at_ms and the elapsed times
  // the tests assert come from that clock.
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(42, clock);
  std::shared_ptr<ScriptedRoutes> routes = std::make_shared<ScriptedRoutes>();
  logging::CaptureSink capture;
  rt::test::TestRuntime runtime;
  rt::mpsc::Receiver<state::RouteEvent> route_events = rt::mpsc::unbounded_channel<state::RouteEvent>().second;
  // Set once in the constructor; run_task and the directly spawned tasks pass a copy of it in
  // every request.
  std::optional<rt::mpsc::Sender<ForwardingDecision>> decision_tx;
  rt::mpsc::Receiver<ForwardingDecision> decisions = rt::mpsc::unbounded_channel<ForwardingDecision>().second;
  // Ids start at 1 and grow with each pending() call, so no two keys share an id.
  // AcceptanceRefusesAnOutcomeForAnotherDecision depends on its first key getting id 1.
  std::uint64_t next_id = 1;

  // Opens a pending entry for the destination and requires begin_forwarding_decision to return
  // false. The key is stamped with the manual clock's current unix time. A second call for the
  // same destination replaces the earlier pending entry.
  DecisionKey pending(util::SocketAddress destination = kDest) {
    const std::uint64_t id = next_id++;
    EXPECT_FALSE(state->routes().begin_forwarding_decision(destination, id, 0)) << "pending entry made";
    return DecisionKey{destination, id, state::unix_millis(*clock)};
  }
  // Defaults are a 5000 ms budget and a 3000 ms request timeout. The probe is left empty, so
  // measured comparisons are unavailable until a test sets s.probe.
  DecisionServices services(std::uint64_t budget_ms = 5000, std::uint64_t timeout_ms = 3000) {
    DecisionServices s{state, routes, {}, {}};
    s.settings.forwarding_decision_budget_ms = budget_ms;
    s.settings.route_provider_vexor_request_timeout_ms = timeout_ms;
    return s;
  }
  // Drains the whole route event queue and keeps only the outcomes of route request records. Other
  // events are dropped, so calling this also empties what selection_events() would have returned.
  std::vector<std::uint32_t> recorded_outcomes() {
    std::vector<std::uint32_t> out;
    while (auto e = route_events.try_recv()) {
      if (auto* r = std::get_if<state::RouteRequestRecord>(&e->body)) out.push_back(r->outcome);
    }
    return out;
  }
  // Drains the same queue as recorded_outcomes() and keeps only route selection events. A test
  // must pick one reader per batch of events.
  std::vector<state::RouteSelectionDecided> selection_events() {
    std::vector<state::RouteSelectionDecided> out;
    while (auto e = route_events.try_recv()) {
      if (auto* r = std::get_if<state::RouteSelectionDecided>(&e->body)) out.push_back(std::move(*r));
    }
    return out;
  }
  // Runs candidate resolution to completion on the test runtime. It does no clock work, so it
  // suits only cases that never wait on a timer.
  OverlayCandidateOutcome resolve(std::uint64_t timeout_ms = 3000) {
    return runtime.run(resolve_route_candidate(kDest, routes, *state, timeout_ms));
  }
  // Reads the packet path's entry for kDest; nullopt means no entry, neither pending nor decided.
  std::optional<state::RouteEntry> entry() { return state->packet_path().destination_route(kDest); }
  // Starts the task and advances the manual clock by `step` once it sleeps.
  void run_task(const DecisionKey& key, DecisionServices s, rt::CancellationToken token,
                std::optional<std::chrono::milliseconds> step) {
    // Builds the request from the key with the fixture's decision sender and a default trailing
    // field, and hands the services over by move.
    auto handle = rt::spawn(runtime.ex(), "decision",
                            run_forwarding_decision(
                                ForwardingDecisionRequest{key.destination, key.decision_id, key.requested_at_ms, token,
                                                          *decision_tx, {}},
                                std::move(s)));
    // The wait also ends when the task finishes, so a decision reached without sleeping does not
    // hang the test. Advancing only after a sleeper exists makes sure the step reaches a timer
    // that is already armed.
    if (step) {
      state::test::wait_until([&] { return clock->sleepers() > 0 || handle.is_finished(); }, "task waits");
      clock->advance(*step);
    }
    // Joins the task, so anything it delivered is already on the decision channel when delivered()
    // is called.
    state::test::take(handle);
  }
  // Takes every decision delivered so far; the tests expect at most one per task.
  std::vector<ForwardingDecision> delivered() {
    std::vector<ForwardingDecision> out;
    while (auto d = decisions.try_recv()) out.push_back(std::move(*d));
    return out;
  }
};

// ---- direct decisions of an unavailable overlay side ------------------------

TEST_F(DecisionTask, UnavailableClassTable) {
  // One row is the inputs to the unavailable-route decision (fallback class and given reason) and
  // the expected direct reason, selection byte and the fallback reason kept on the decision.
  struct Row {
    std::uint32_t fallback_class;
    std::uint32_t given_reason;
    std::string_view direct_reason;
    std::string_view evidence;
    std::uint8_t selection;
    std::uint32_t kept_reason;
  };
  // Class 42 lies outside 0 to 7 and gets the same result as class 0. Classes 2 and 3 keep their
  // given reason (7 and 2), class 4 yields 6 even though it is given 0, and every other row keeps
  // 0.
  const std::vector<Row> rows = {
      {0, 5, "route_request_timed_out", "timed_out", 8, 0},
      {1, 5, "route_request_failed", "unavailable", 7, 0},
      {2, 7, "vexor_retryable_fallback", "unavailable", 7, 7},
      {3, 2, "vexor_no_routes", "unavailable", 7, 2},
      {4, 0, "vexor_protocol_unsupported", "unavailable", 7, 6},
      {5, 5, "vexor_invalid_response", "unavailable", 7, 0},
      {6, 5, "overlay_unavailable", "unavailable", 7, 0},
      {7, 5, "routing_test_override_filtered", "unavailable", 7, 0},
      {42, 5, "route_request_timed_out", "timed_out", 8, 0},
  };
  // Each row takes a fresh pending key because an installed decision is not replaced, so reusing
  // one key would be refused after the first row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fallback_class);
    const DecisionKey key = pending();
    // No route response context is passed, and the identity ("ams", kind 1) must come through
    // unchanged as destination_pop_id and destination_kind.
    auto decision = direct_decision_for_unavailable_route(key, *state, row.fallback_class, row.given_reason,
                                                          std::nullopt, DestinationIdentity{"ams", 1}, 5000);
    ASSERT_TRUE(decision);
    EXPECT_EQ(direct_reason_name(decision->direct_reason), row.direct_reason);
    EXPECT_EQ(decision->selection, row.selection);
    EXPECT_EQ(decision->route_fallback_reason, row.kept_reason);
    EXPECT_EQ(decision_source_name(decision->decision_source), "overlay_candidate_unavailable");
    EXPECT_EQ(decision_reason_name(decision->decision_reason), "overlay_candidate_unavailable");
    EXPECT_EQ(decision->candidate_source, kCandidateSourceNone);
    EXPECT_EQ(decision->destination_pop_id, "ams");
    EXPECT_EQ(decision->destination_kind, 1u);
    // The direct reason byte on the decision must also be what the accepted route entry stores as
    // its reason.
    EXPECT_EQ(entry()->reason(), state::forwarding_decision_reason_from_byte(decision->direct_reason));
    // Every accepted decision carries a 36-character selection id.
    EXPECT_EQ(decision->selection_id.size(), 36u);
  }
  // Exactly one accepting log per row shows that every row's decision was accepted, not only
  // formed.
  const auto events = capture.find("transport decision accepting");
  ASSERT_EQ(events.size(), rows.size());
  EXPECT_EQ(events[0].field("decision_reason"), "overlay_candidate_unavailable");
}

// Acceptance must match the key's decision id against the pending entry. A stale key is refused
// and logged, and a decision already installed cannot be replaced.
TEST_F(DecisionTask, AcceptanceRefusesAnOutcomeForAnotherDecision) {
  const DecisionKey first = pending();
  const DecisionKey second = pending();  // replaces the first pending entry
  // The first key's id 1 no longer matches, so nothing is returned, the refusal is logged with id
  // "1", and the second key's entry stays pending.
  EXPECT_FALSE(direct_decision_for_unavailable_route(first, *state, 1, 0, std::nullopt, std::nullopt, 5000));
  EXPECT_EQ(capture.find("forwarding decision outcome ignored after decision changed")[0].field("decision_id"), "1");
  EXPECT_TRUE(entry()->is_pending());
  // The second key matches and installs a decision. The repeat call with the same key then finds
  // the entry decided and is refused.
  EXPECT_TRUE(direct_decision_for_unavailable_route(second, *state, 1, 0, std::nullopt, std::nullopt, 5000));
  EXPECT_FALSE(direct_decision_for_unavailable_route(second, *state, 1, 0, std::nullopt, std::nullopt, 5000))
      << "an installed decision is not replaced";
  // Only the one accepted decision produced a route selection event.
  EXPECT_EQ(selection_events().size(), 1u) << "ignored outcomes record nothing";
}

// Pins the byte-to-value tables used for analytics. The mappings are not in order, several direct
// reasons share 12, reason 7 appears twice, the unknown byte 255 maps to 0, and
// pre_measurement_decision_source has no value for 3 or 10.
TEST(DecisionTables, AnalyticsValuesAndPlanSources) {
  EXPECT_EQ(route_decision_source_value(0), 1u);
  EXPECT_EQ(route_decision_source_value(4), 5u);
  const std::vector<std::uint32_t> reasons{7, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8};
  // The index is a byte because the mapping functions take one; each failure prints the byte that
  // failed.
  for (std::uint8_t r = 0; r < reasons.size(); ++r) EXPECT_EQ(route_decision_reason_value(r), reasons[r]) << int(r);
  const std::vector<std::uint32_t> direct{16, 17, 7, 8, 9, 10, 11, 12, 13, 14, 12, 1, 2, 15, 3, 4, 5, 6, 12};
  for (std::uint8_t r = 0; r < direct.size(); ++r) EXPECT_EQ(direct_route_reason_value(r), direct[r]) << int(r);
  EXPECT_EQ(direct_route_reason_value(255), 0u);
  EXPECT_EQ(pre_measurement_decision_source(0), 1);
  EXPECT_EQ(pre_measurement_decision_source(7), 1);
  EXPECT_EQ(pre_measurement_decision_source(8), 2);
  EXPECT_EQ(pre_measurement_decision_source(9), 3);
  EXPECT_EQ(pre_measurement_decision_source(10), std::nullopt);
  EXPECT_EQ(pre_measurement_decision_source(3), std::nullopt);
}

// ---- route candidate resolution ---------------------------------------------------

TEST_F(DecisionTask, ProviderFailureKindsGiveTheirClassAndRecordedOutcome) {
  // One row is a backend error and the fallback class, fallback reason, recorded request outcome
  // and logged class text it must produce.
  struct Row {
    routing::RouteRequestError error;
    FallbackClass fallback_class;
    std::uint32_t reason;
    std::uint32_t outcome;
    std::string_view class_text;
  };
  // Only RetryableFallback and NoRoutes carry their numeric reason into fallback_reason; every
  // other error kind gives reason 0. The recorded outcomes group the kinds into 3, 2 and 4.
  const std::vector<Row> rows = {
      {rre::TimedOut{}, FallbackClass::Timeout, 0, 3, "timeout"},
      {rre::RetryableFallback{7}, FallbackClass::Retryable, 7, 2, "retryable"},
      {rre::NoRoutes{2}, FallbackClass::NoRoutes, 2, 2, "no_routes"},
      {rre::ProtocolUnsupported{}, FallbackClass::Protocol, 0, 4, "protocol"},
      {rre::RequestFailed{"connection refused"}, FallbackClass::RequestFailed, 0, 2, "request_failed"},
      {rre::InvalidResponse{"bad json"}, FallbackClass::InvalidResponse, 0, 4, "invalid_response"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.class_text));
    // The capture is cleared for each row so the size check counts only this row's log. Route
    // events need no clearing because recorded_outcomes() drains them.
    capture.clear();
    routes->answer = std::unexpected(row.error);
    auto outcome = resolve();
    auto* unavailable = std::get_if<CandidateUnavailable>(&outcome);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->fallback_class, row.fallback_class);
    EXPECT_EQ(unavailable->fallback_reason, row.reason);
    // A failed request still yields a response context, and its client request id is the one
    // logged for the same resolution.
    ASSERT_TRUE(unavailable->route_response_context);
    EXPECT_EQ(recorded_outcomes(), std::vector<std::uint32_t>{row.outcome});
    const auto logged = capture.find("overlay bundle candidate unavailable");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "tolv_service::destination_route_store");
    EXPECT_EQ(logged[0].field("fallback_class"), row.class_text);
    EXPECT_EQ(logged[0].field("client_request_id"), unavailable->route_response_context->client_request_id);
  }
  // Every row sent its own request, and the backend saw a different request id each time.
  std::set<std::string> ids(routes->request_ids.begin(), routes->request_ids.end());
  EXPECT_EQ(ids.size(), rows.size()) << "every request has its own id";
}

// An answer that arrives but has no group for the address is classed as NoRoutes. It is still
// recorded with outcome 1, the same as a success, and its reason 0 is logged as "unspecified".
TEST_F(DecisionTask, AnswerWithoutAGroupForTheAddressIsNoRoutesWithTheAnswersIdentity) {
  routes->picked = std::unexpected(routing::RouteRequestError(rre::NoRoutes{0}));
  routes->identity = DestinationIdentity{"fra", 1};
  auto outcome = resolve();
  auto* unavailable = std::get_if<CandidateUnavailable>(&outcome);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->fallback_class, FallbackClass::NoRoutes);
  // The identity reported with the failure is the one in the answer, not a default.
  EXPECT_EQ(unavailable->identity, (DestinationIdentity{"fra", 1}));
  EXPECT_EQ(recorded_outcomes(), std::vector<std::uint32_t>{1}) << "an answer counts as succeeded";
  EXPECT_EQ(capture.find("overlay bundle candidate unavailable")[0].field("reason"), "unspecified");
}

// A retryable refusal with reason 10 is cached for the first-mile generation it was logged under,
// generation 0 here. Later resolutions answer from the cache without a request.
TEST_F(DecisionTask, FirstMileRefusalIsCachedForItsGenerationAndSuppressesRequests) {
  routes->answer = std::unexpected(routing::RouteRequestError(rre::RetryableFallback{10}));
  resolve();
  EXPECT_EQ(capture.find("overlay bundle candidate unavailable")[0].field("first_mile_generation"), "0");
  // The counter is reset so the next assertion measures only the second resolution.
  routes->requests = 0;
  auto outcome = resolve();
  EXPECT_EQ(routes->requests.load(), 0) << "no request while the refusal holds";
  auto* unavailable = std::get_if<CandidateUnavailable>(&outcome);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->fallback_class, FallbackClass::Retryable);
  EXPECT_EQ(unavailable->fallback_reason, 10u);
  // No response context because no request was sent for this answer.
  EXPECT_FALSE(unavailable->route_response_context);
  const auto suppressed = capture.find("overlay bundle candidate unavailable suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0].field("reason"), "client_first_mile_ineligible");
}

// Reason 7 is not cached, unlike reason 10 above, so both resolutions reach the backend.
TEST_F(DecisionTask, RateLimitedRefusalIsNeverCached) {
  routes->answer = std::unexpected(routing::RouteRequestError(rre::RetryableFallback{7}));
  resolve();
  resolve();
  EXPECT_EQ(routes->requests.load(), 2);
  EXPECT_FALSE(capture.contains("overlay bundle candidate unavailable suppressed"));
}

// A stored answer resolves locally. The third member of the stored selection shows up as
// route_count, and elapsed request time is 0 because nothing was sent.
TEST_F(DecisionTask, StoredAnswerSendsNoRequest) {
  routes->stored = StoredAnswerSelection{StoredCandidateResolved{testing::candidate(1, kDest)}, 2, 5};
  auto outcome = resolve();
  ASSERT_TRUE(std::holds_alternative<OverlayCandidate>(outcome));
  EXPECT_EQ(routes->requests.load(), 0);
  const auto logged = capture.find("overlay bundle candidate resolved");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("vexor_request_elapsed_ms"), "0");
  EXPECT_EQ(logged[0].field("source"), "LocalInventory");
  EXPECT_EQ(logged[0].field("route_count"), "5");

  // A stored answer filtered by local policy becomes LocalPolicy unavailability with the override
  // reason, again without any request.
  routes->stored = StoredAnswerSelection{StoredCandidateFiltered{}, 1, 1};
  auto filtered = resolve();
  ASSERT_TRUE(std::holds_alternative<CandidateUnavailable>(filtered));
  EXPECT_EQ(std::get<CandidateUnavailable>(filtered).fallback_class, FallbackClass::LocalPolicy);
  EXPECT_EQ(capture.find("overlay bundle candidate filtered")[0].field("reason"), "routing_test_override_filtered");
  EXPECT_EQ(routes->requests.load(), 0);
}

// A fresh answer is stored once and resolves with the route-provider source. The request sent
// carries the override of three exact hops set here, which shows it was built under the same
// policy the answer is stored under.
TEST_F(DecisionTask, FreshAnswerIsStoredAndResolvesFromTheProvider) {
  ASSERT_TRUE(state->routes().set_routing_test_overrides({.exact_route_hops = 3}));
  routes->store_result = StoredCandidateResolved{testing::candidate(1, kDest)};
  auto outcome = resolve();
  // The request sent is the one built under the policy the answer is stored under.
  ASSERT_EQ(routes->requests_sent.size(), 1u);
  EXPECT_EQ(routes->requests_sent[0].exact_route_hops, 3u);
  // The request is addressed by destination, and its port is the destination's port.
  const auto* payload = std::get_if<routing::ByDestinationAddr>(&routes->requests_sent[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->dest_port, kDest.port());
  ASSERT_TRUE(std::holds_alternative<OverlayCandidate>(outcome));
  EXPECT_EQ(std::get<OverlayCandidate>(outcome).source, CandidateSource::RouteProvider);
  EXPECT_EQ(routes->stores.load(), 1);
  EXPECT_EQ(capture.find("overlay bundle candidate resolved")[0].field("source"), "VexorExactResponse");
  EXPECT_EQ(recorded_outcomes(), std::vector<std::uint32_t>{1});
}

// A held request with a 1 ms timeout: once the timer is armed, a 1 ms step times it out and gives
// class Timeout and recorded outcome 3.
TEST_F(DecisionTask, OneMillisecondTimeOutIsClassZeroAndCachesNothing) {
  routes->hold = true;
  auto handle = rt::spawn(runtime.ex(), "resolve", resolve_route_candidate(kDest, routes, *state, 1));
  // The clock must not move before the timer sleeps, or the step would be lost and the held
  // request would never end.
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "timer armed");
  clock->advance(1ms);
  auto outcome = state::test::take(handle);
  auto* unavailable = std::get_if<CandidateUnavailable>(&outcome);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->fallback_class, FallbackClass::Timeout);
  EXPECT_EQ(capture.find("overlay bundle candidate unavailable")[0].field("fallback_class"), "timeout");
  EXPECT_EQ(recorded_outcomes(), std::vector<std::uint32_t>{3});
  // The backend drops the request only after the outcome is returned, so the count is polled. No
  // store happens because no answer was accepted.
  state::test::wait_until([&] { return routes->abandoned.load() == 1; }, "request abandoned");
  EXPECT_EQ(routes->stores.load(), 0);
}

// A selection mode change while the request is out makes the late answer be dropped. It leaves no
// outcome record, no resolved or unavailable log and no store.
TEST_F(DecisionTask, AnswerAfterAPolicyChangeIsDroppedWithoutTrace) {
  routes->hold = true;
  routes->store_result = StoredCandidateResolved{testing::candidate(1, kDest)};
  auto handle = rt::spawn(runtime.ex(), "resolve", resolve_route_candidate(kDest, routes, *state, 3000));
  state::test::wait_until([&] { return routes->requests.load() == 1; }, "request sent");
  // The change falls between the request going out and the answer being let go, so it is seen only
  // when the answer arrives.
  state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  routes->release.cancel();
  auto outcome = state::test::take(handle);
  EXPECT_TRUE(std::holds_alternative<NoCandidateDecision>(outcome));
  EXPECT_EQ(routes->stores.load(), 0);
  EXPECT_TRUE(recorded_outcomes().empty());
  EXPECT_FALSE(capture.contains("overlay bundle candidate resolved"));
  EXPECT_FALSE(capture.contains("overlay bundle candidate unavailable"));
}

// ---- the decision -------------------------------------------------------------------

TEST_F(DecisionTask, PolicyPathsOfAResolvedCandidate) {
  // One row is the selection mode, enabled game modes, candidate kind and strategy, and the
  // expected selection, source, reason and direct reason, plus whether a probe ran.
  struct Row {
    std::string name;
    state::ForwardingSelectionMode mode;
    std::vector<std::string> game_modes;
    std::uint32_t kind;
    DirectMeasurementStrategy strategy;
    std::string_view selection;
    std::string_view source;
    std::string_view reason;
    std::string_view direct_reason;
    bool probed;
  };
  using S = DirectMeasurementStrategy;
  const auto preferred = state::ForwardingSelectionMode::OverlayPreferred;
  const auto automatic = state::ForwardingSelectionMode::Automatic;
  const std::vector<std::string> both{"cs2_matchmaking", "cs2_pendra"};
  // Only the automatic-mode row with the echo strategy reaches a measured comparison. Preferred
  // mode never probes, a candidate kind outside the enabled game modes is refused as a client
  // preference, kind 3 is not refused, and the other strategy leaves the policy to decide.
  const std::vector<Row> rows = {
      {"overlay preferred never probes", preferred, both, 2, S::PendraRepresentativeNodeEcho, "overlay",
       "overlay_preferred", "overlay_preferred", "none", false},
      {"sdr with matchmaking off", preferred, {"cs2_pendra"}, 1, S::SteamworksSdr, "direct",
       "overlay_candidate_policy", "client_preferences_disabled", "client_preferences_disabled", false},
      {"generic kind is never refused", automatic, {"cs2_pendra"}, 3, S::SteamworksSdr, "overlay",
       "overlay_candidate_policy", "direct_measurement_unavailable", "none", false},
      {"steamworks strategy is not measured", automatic, both, 1, S::SteamworksSdr, "overlay",
       "overlay_candidate_policy", "direct_measurement_unavailable", "none", false},
      {"echo strategy is measured", automatic, both, 2, S::PendraRepresentativeNodeEcho, "direct",
       "measured_comparison", "direct_cqs_higher", "direct_vs_overlay_direct_cqs_higher", true},
  };
  // Each row sets both policies before storing its candidate, so the decision reads this row's
  // settings and sends no request.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state->routes().set_enabled_game_modes(row.game_modes);
    state->routes().set_forwarding_selection_mode(row.mode);
    routes->stored = StoredAnswerSelection{StoredCandidateResolved{testing::candidate(row.kind, kDest, row.strategy)},
                                           1, 1};
    auto probes = std::make_shared<std::atomic<int>>(0);
    DecisionServices s = services();
    // The stub counts its calls and returns empty summaries, which is enough for the measured row
    // to come out direct.
    s.probe = [probes](DestinationProbeRequest) -> boost::asio::awaitable<DestinationProbeResult> {
      ++*probes;
      co_return DestinationProbeResult{nullptr, nullptr, 2, 0};
    };
    // A fresh pending key per row; the previous row's entry is already decided and would refuse a
    // repeat key.
    const DecisionKey key = pending();
    auto decision = runtime.run(decide_forwarding(key, s));
    ASSERT_TRUE(decision);
    EXPECT_EQ(selection_name(decision->selection), row.selection);
    EXPECT_EQ(decision_source_name(decision->decision_source), row.source);
    EXPECT_EQ(decision_reason_name(decision->decision_reason), row.reason);
    EXPECT_EQ(direct_reason_name(decision->direct_reason), row.direct_reason);
    EXPECT_EQ(*probes, row.probed ? 1 : 0);
    // Only an overlay decision shares the route entry and carries a route selection summary; a
    // direct one has neither.
    EXPECT_EQ(entry()->is_shared(), row.selection == "overlay");
    ASSERT_EQ(decision->route_selection_summary != nullptr, row.selection == "overlay");
    if (decision->route_selection_summary) {
      EXPECT_EQ(decision->route_selection_summary->destination, "203.0.113.9:27015");
    }
    // Draining here leaves each row only its own selection event, which must match the decision in
    // transport, bundle, mode, source, id, destination and evidence.
    const auto events = selection_events();
    ASSERT_EQ(events.size(), 1u) << "one route selection event per accepted decision";
    EXPECT_EQ(events[0].selected_transport, row.selection == "overlay" ? 2u : 1u);
    EXPECT_EQ(events[0].selected_bundle != nullptr, row.selection == "overlay");
    EXPECT_EQ(events[0].selection_mode, row.mode == preferred ? 2u : 1u);
    EXPECT_EQ(events[0].decision_source, route_decision_source_value(decision->decision_source));
    EXPECT_EQ(events[0].decision_id, decision->selection_id);
    EXPECT_EQ(events[0].destination, kDest);
    EXPECT_EQ(events[0].evidence, decision->explanation);
  }
}

// A measured decision links the probe's estimate to the route request that produced the candidate.
// The request id and request time come from the response context.
TEST_F(DecisionTask, AMeasuredDecisionCarriesTheEstimateWithTheRouteRequest) {
  state->routes().set_enabled_game_modes({"cs2_matchmaking", "cs2_pendra"});
  state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::Automatic);
  auto route = std::make_shared<state::OverlayRouteRecord>(*testing::candidate_info(2, kDest)->route);
  // Two ingress routes, 76 on "entry-other" and 77 on "entry-77", so the test can see which entry
  // node's age gets picked.
  for (const auto& [id, entry] : {std::pair<std::uint64_t, const char*>{76, "entry-other"}, {77, "entry-77"}}) {
    state::OverlayIngressRoute ingress;
    ingress.route_id = id;
    ingress.entry_node_id = entry;
    route->ingress_routes.push_back(std::move(ingress));
  }
  auto info = std::make_shared<OverlayCandidateInfo>(*testing::candidate_info(2, kDest));
  info->route = route;
  // The entry ages are 5 for "entry-other" and 900 for "entry-77". The probe names route "77" as
  // primary, whose entry node is "entry-77", so the first-mile age reported is 900, not 5.
  const RouteResponseContext sent{"req-9", kDest, 1'234, {{"entry-other", 5}, {"entry-77", 900}}};
  routes->stored = StoredAnswerSelection{
      StoredCandidateResolved{OverlayCandidate{DirectMeasurementStrategy::PendraRepresentativeNodeEcho, sent, info,
                                               CandidateSource::RouteProvider}},
      1, 1};
  DecisionServices s = services();
  s.probe = [](DestinationProbeRequest) -> boost::asio::awaitable<DestinationProbeResult> {
    DestinationProbeOutcome outcome;
    outcome.overlay_estimate.emplace();
    outcome.overlay_estimate->set_vexor_estimate_ms(25.0);
    outcome.overlay_estimate->set_primary_route_id("77");
    co_return DestinationProbeResult{std::make_shared<const DestinationProbeSummary>(DestinationProbeSummary{outcome}),
                                     nullptr, 2, 0};
  };
  auto decision = runtime.run(decide_forwarding(pending(), s));
  ASSERT_TRUE(decision);
  ASSERT_TRUE(decision->explanation);
  const auto& comparison = decision->explanation->evidence().overlay_estimate_comparison();
  EXPECT_EQ(comparison.vexor_estimate_ms(), 25.0);
  EXPECT_EQ(comparison.route_request_id(), "req-9");
  EXPECT_EQ(comparison.route_requested_at_ms(), 1'234u);
  EXPECT_EQ(comparison.first_mile_age_ms(), 900u) << "the age of the primary route's entry node";
}

// Clearing the pending entry while the request is held means the late answer cannot be accepted.
// The decision is empty and no entry remains.
TEST_F(DecisionTask, PendingEntryClearedDuringTheRequestGivesNoDecision) {
  routes->hold = true;
  routes->store_result = StoredCandidateResolved{testing::candidate(1, kDest)};
  const DecisionKey key = pending();
  auto handle = rt::spawn(runtime.ex(), "decide", decide_forwarding(key, services()));
  state::test::wait_until([&] { return routes->requests.load() == 1; }, "request sent");
  state->routes().clear_forwarding_decision(kDest, key.decision_id);
  routes->release.cancel();
  EXPECT_FALSE(state::test::take(handle));
  EXPECT_FALSE(entry());
}

// ---- the task -------------------------------------------------------------------------

TEST_F(DecisionTask, BudgetElapsedDeliversOneDirectDecision) {
  // A 1 ms budget with a held request in overlay-preferred mode. The budget ends the decision and
  // delivers a direct one.
  routes->hold = true;
  state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  const DecisionKey key = pending();
  auto handle = rt::spawn(runtime.ex(), "decision",
                          run_forwarding_decision(ForwardingDecisionRequest{key.destination, key.decision_id,
                                                                            key.requested_at_ms, rt::CancellationToken(),
                                                                            *decision_tx, {}},
                                                  services(1)));
  // The clock moves only once the slow request is out: the budget then ends a decision
  // that waits on the provider (moved at the first sleeper, it ended one that had not
  // asked yet, and no request was ever there to be abandoned).
  state::test::wait_until([&] { return routes->requests.load() == 1; }, "request sent");
  // The step equals the budget, so the budget timer fires while the request is still held;
  // elapsed_ms and budget_ms both read 1.
  clock->advance(1ms);
  state::test::take(handle);
  auto out = delivered();
  ASSERT_EQ(out.size(), 1u);
  const auto& d = out[0];
  EXPECT_EQ(selection_name(d.selection), "direct");
  EXPECT_EQ(decision_source_name(d.decision_source), "forwarding_decision_budget");
  EXPECT_EQ(decision_reason_name(d.decision_reason), "forwarding_decision_budget_elapsed");
  EXPECT_EQ(direct_reason_name(d.direct_reason), "forwarding_decision_budget_elapsed");
  EXPECT_EQ(selection_mode_name(d.selection_mode), "overlay_preferred");
  EXPECT_EQ(destination_kind_name(d.destination_kind), "unspecified");
  EXPECT_EQ(d.elapsed_ms, 1u);
  EXPECT_EQ(d.budget_ms, 1u);
  const auto logged = capture.find("forwarding decision budget elapsed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("budget_ms"), "1");
  const auto events = selection_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].selected_transport, 1u);
  EXPECT_EQ(events[0].decision_source, 5u);  // FORWARDING_DECISION_BUDGET
  EXPECT_EQ(events[0].decision_reason, 8u);  // FORWARDING_DECISION_BUDGET_ELAPSED
  EXPECT_EQ(events[0].direct_reason, 14u);   // FORWARDING_DECISION_BUDGET_ELAPSED
  // The candidate source, selection mode and empty route request id show that the budget outcome
  // used no answer.
  EXPECT_EQ(events[0].candidate_source, 3u);
  EXPECT_EQ(events[0].selection_mode, 2u);
  EXPECT_EQ(events[0].route_request_id, "");
  EXPECT_EQ(events[0].elapsed_ms, 1u);
  EXPECT_EQ(events[0].budget_ms, 1u);
  // The budget abandons the held request, and no late answer is stored.
  state::test::wait_until([&] { return routes->abandoned.load() == 1; }, "request abandoned");
  EXPECT_EQ(routes->stores.load(), 0) << "no late answer is stored";
}

// A backend failure decides before the 5000 ms budget, so no clock step is needed. One decision is
// delivered and the budget line is never logged.
TEST_F(DecisionTask, DecisionBeforeTheBudgetIsDeliveredOnceWithoutBudgetLine) {
  routes->answer = std::unexpected(routing::RouteRequestError(rre::NoRoutes{2}));
  const DecisionKey key = pending();
  run_task(key, services(), rt::CancellationToken(), std::nullopt);
  auto out = delivered();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(direct_reason_name(out[0].direct_reason), "vexor_no_routes");
  EXPECT_FALSE(capture.contains("forwarding decision budget elapsed"));
}

// With a budget of 0, the budget timer and a stored answer race. Forty rounds check that exactly
// one decision is delivered every time and that the entry ends up decided.
TEST_F(DecisionTask, BudgetAndDecisionReadyTogetherDeliverExactlyOne) {
  // A stored kind-3 candidate lets the decision finish without a request, so it is ready at the
  // first wake-up together with the timer.
  routes->stored = StoredAnswerSelection{StoredCandidateResolved{testing::candidate(3, kDest)}, 1, 1};
  for (int i = 0; i < 40; ++i) {
    const DecisionKey key = pending();
    // A budget of 0: the timer and the decision are both ready at the first wake-up.
    run_task(key, services(0), rt::CancellationToken(), std::nullopt);
    EXPECT_EQ(delivered().size(), 1u) << "round " << i;
    EXPECT_FALSE(entry()->is_pending());
    // The accepted decision is removed so the next round's key starts from no entry.
    state->routes().clear_forwarding_decision(kDest, key.decision_id);
  }
}

// A cancelled token, and a policy change that supersedes the pending entry, both end the task
// without delivering anything.
TEST_F(DecisionTask, CancelledOrSupersededTaskDeliversNothing) {
  routes->hold = true;
  routes->store_result = StoredCandidateResolved{testing::candidate(1, kDest)};
  {
    const DecisionKey key = pending();
    rt::CancellationToken token;
    auto handle = rt::spawn(runtime.ex(), "decision",
                            run_forwarding_decision(ForwardingDecisionRequest{key.destination, key.decision_id,
                                                                              key.requested_at_ms, token,
                                                                              *decision_tx, {}},
                                                    services()));
    state::test::wait_until([&] { return routes->requests.load() == 1; }, "request sent");
    // Cancelling while the request is held ends the task. The answer let go afterwards is neither
    // delivered nor stored, and the pending entry stays pending.
    token.cancel();
    state::test::take(handle);
    routes->release.cancel();
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(entry()->is_pending()) << "the pending entry is left alone";
    EXPECT_EQ(routes->stores.load(), 0);
  }
  {
    // The first block cancelled the old release token, so a new one is needed to hold the next
    // request, and the request counter is reset for its wait.
    routes->release = rt::CancellationToken();
    routes->requests = 0;
    const DecisionKey key = pending();
    auto handle = rt::spawn(runtime.ex(), "decision",
                            run_forwarding_decision(ForwardingDecisionRequest{key.destination, key.decision_id,
                                                                              key.requested_at_ms,
                                                                              rt::CancellationToken(), *decision_tx,
                                                                              {}},
                                                    services()));
    state::test::wait_until([&] { return routes->requests.load() == 1; }, "request sent");
    // The mode change clears the pending entry, so the answer let go afterwards has nothing to
    // match and nothing is delivered.
    state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
    routes->release.cancel();
    state::test::take(handle);
    EXPECT_TRUE(delivered().empty());
    EXPECT_FALSE(entry()) << "the mode change cleared the pending entry";
  }
}

// ---- route selection summary --------------------------------------------------

TEST(RouteSelectionSummary, ConsistencyOfARouteDescription) {
  // One case is a route's hops, declared hop count, entry node and egress, and whether the
  // description counts as consistent.
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    std::uint32_t declared;
    std::string entry;
    std::string egress;
    bool consistent;
  };
  // With hops listed, they must run from entry to egress with no empty or repeated hop, and the
  // declared count may not exceed the listed count. A declared count of 0 skips the count check.
  // With no hops, the declared count must be 0 or the number of distinct nodes from entry to
  // egress (2 for A to E, 1 for A to A), and an empty entry or egress fails.
  const std::vector<Case> cases = {
      {"entry to egress, as declared", {"A", "B", "E"}, 3, "A", "E", true},
      {"none declared", {"A", "B", "E"}, 0, "A", "E", true},
      {"more declared than listed", {"A", "B", "E"}, 4, "A", "E", false},
      {"first hop is not the entry", {"B", "A", "E"}, 3, "A", "E", false},
      {"last hop is not the egress", {"A", "B", "X"}, 3, "A", "E", false},
      {"an empty hop", {"A", "", "E"}, 3, "A", "E", false},
      {"a repeated hop", {"A", "B", "A", "E"}, 4, "A", "E", false},
      {"no hops, two nodes declared 2", {}, 2, "A", "E", true},
      {"no hops, two nodes declared 3", {}, 3, "A", "E", false},
      {"no hops, one node declared 1", {}, 1, "A", "A", true},
      {"no hops, one node none declared", {}, 0, "A", "A", true},
      {"no hops, one node declared 2", {}, 2, "A", "A", false},
      {"no hops, no entry", {}, 2, "", "E", false},
      {"no hops, no egress", {}, 1, "A", "", false},
  };
  // Every case also checks that the route id and label pass through, and that second_node is the
  // second listed hop or empty when fewer than two are listed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::OverlayIngressRoute route;
    route.route_id = 42;
    route.route_label = "Path A";
    route.entry_node_id = c.entry;
    route.hop_count = c.declared;
    route.hops = c.hops;
    const RouteAnalyticsDescription d = describe_route_for_analytics(route, c.egress);
    EXPECT_EQ(d.consistent, c.consistent);
    EXPECT_EQ(d.route_id, "42");
    EXPECT_EQ(d.display, "Path A");
    EXPECT_EQ(d.second_node, c.hops.size() >= 2 ? c.hops[1] : "");
    EXPECT_EQ(d.egress, c.egress);
  }
}

TEST(RouteSelectionSummary, OrderingAndDescriptionsOfTheChosenRoutes) {
  // Each helper route runs entry, "mid", "egress-1" with three declared hops, so it is consistent
  // against the bundle's egress.
  auto ingress = [](std::uint64_t id, std::optional<double> rtt, std::string entry) {
    state::OverlayIngressRoute r;
    r.route_id = id;
    r.entry_node_id = entry;
    r.full_route_rtt_ms = rtt;
    r.hops = {entry, "mid", "egress-1"};
    r.hop_count = 3;
    return r;
  };
  state::OverlayRouteRecord bundle;
  bundle.destination = kDest;
  bundle.egress_node_id = "egress-1";
  bundle.estimated_rtt_ms = 28.0;
  bundle.destination_kind = 1;
  // Route 11 (30 ms) is listed before route 12 (20 ms). The summary keeps that order in route_ids
  // and in the descriptions, and names 11 as best.
  bundle.ingress_routes = {ingress(11, 30.0, "n1"), ingress(12, 20.0, "n2")};
  bundle.single_route = false;

  // With plan flags 1, the ordering has an explanation and a plan of three copies.
  const auto two = summarize_route_selection(bundle, 1);
  EXPECT_EQ(two->destination, "203.0.113.9:27015");
  EXPECT_EQ(two->egress_node, "egress-1");
  EXPECT_EQ(two->best_route_id, 11u);
  EXPECT_EQ(two->estimated_rtt_ms, 28.0);
  EXPECT_EQ(two->destination_kind, 1);
  EXPECT_EQ(two->route_ids, (std::vector<std::uint64_t>{11, 12}));
  ASSERT_TRUE(two->ordering && two->ordering->explanation);
  EXPECT_EQ(two->ordering->explanation->ordering_reason, "faster_route");
  EXPECT_EQ(two->ordering->plan.count, 3u);
  ASSERT_EQ(two->routes.size(), 2u);
  EXPECT_EQ(two->routes[0].route_id, "11");
  EXPECT_EQ(two->routes[1].route_id, "12");
  EXPECT_EQ(two->routes[1].second_node, "mid");
  EXPECT_TRUE(two->routes[0].consistent && two->routes[1].consistent);

  // Delayed copy off (bit 6): no explanation, two copies.
  const auto no_delay = summarize_route_selection(bundle, 0x41);
  ASSERT_TRUE(no_delay->ordering);
  EXPECT_FALSE(no_delay->ordering->explanation);
  EXPECT_EQ(no_delay->ordering->plan.count, 2u);

  // One route: a single-route ordering and one description.
  bundle.ingress_routes.resize(1);
  bundle.single_route = true;
  const auto one = summarize_route_selection(bundle, 1);
  ASSERT_TRUE(one->ordering && one->ordering->explanation);
  EXPECT_EQ(one->ordering->explanation->ordering_reason, "single_route");
  ASSERT_EQ(one->routes.size(), 1u);

  // No route at all: no ordering, no description, only the bundle's egress.
  bundle.ingress_routes.clear();
  const auto none = summarize_route_selection(bundle, 1);
  EXPECT_FALSE(none->ordering);
  EXPECT_TRUE(none->routes.empty());
  EXPECT_FALSE(none->best_route_id);
  EXPECT_EQ(none->egress_node, "egress-1");
}

}  // namespace
}  // namespace tolv::runtime
