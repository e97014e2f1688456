#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

using R = ForwardingDecisionReason;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

util::SocketAddress addr(std::uint8_t last, std::uint16_t port = 27015) {
  return util::SocketAddress::v4(ipv4_bits(203, 0, 113, last), port);
}
// The route-map key for the same address: its IPv4 bits without a port. All ports of one address
// therefore share one entry.
Ipv4Bits key(std::uint8_t last) { return ipv4_bits(203, 0, 113, last); }

// A direct decision with no record, aimed at addr(last) on the default port. Its detail text and
// game mode are checked by the reconcile test.
RouteEntry inline_entry(std::uint64_t id, std::uint8_t last, std::int32_t game_mode, R reason) {
  return RouteEntry{id, nullptr,
                    InlineRoute{addr(last), std::make_shared<const std::string>("detail"), 6, 0, game_mode, reason}};
}
RouteEntry pending_entry(std::uint64_t id) { return RouteEntry{id, nullptr, PendingRoute{1000}}; }
// An overlay decision whose route record targets port 3478. Reconciliation rebuilds a direct entry
// from this destination, which is why that port shows up there.
RouteEntry shared_entry(std::uint64_t id, std::uint8_t last, std::int32_t game_mode) {
  auto route = std::make_shared<OverlayRouteRecord>();
  route->game_mode = game_mode;
  route->destination = addr(last, 3478);
  return RouteEntry{id, nullptr, SharedRoute{route}};
}

// Each reason's numeric value must equal its row index, 0 to 18. It must round-trip through the
// byte decoder and have a fixed snake_case name.
TEST(ForwardingDecisionReason, FixedNames) {
  const std::pair<R, std::string_view> rows[] = {
      {R::DirectVsOverlayDirectCqsHigher, "direct_vs_overlay_direct_cqs_higher"},
      {R::DirectVsOverlayMissingOverlayCqs, "direct_vs_overlay_missing_overlay_cqs"},
      {R::DirectVsOverlayDirectRttLower, "direct_vs_overlay_direct_rtt_lower"},
      {R::DirectVsOverlayDirectCostLower, "direct_vs_overlay_direct_cost_lower"},
      {R::DirectVsOverlayMissingDirectRtt, "direct_vs_overlay_missing_direct_rtt"},
      {R::DirectVsOverlayMissingOverlayRtt, "direct_vs_overlay_missing_overlay_rtt"},
      {R::DirectVsOverlayDirectMeasurementUnavailable, "direct_vs_overlay_direct_measurement_unavailable"},
      {R::OverlayUnavailable, "overlay_unavailable"},
      {R::DirectVsOverlayOverlayProviderTimedOut, "direct_vs_overlay_overlay_provider_timed_out"},
      {R::ForwardingDecisionBudgetElapsed, "forwarding_decision_budget_elapsed"},
      {R::ClientPreferencesDisabled, "client_preferences_disabled"},
      {R::BypassTrieSdrOff, "bypass_trie_sdr_off"},
      {R::RouteRequestTimedOut, "route_request_timed_out"},
      {R::RouteRequestFailed, "route_request_failed"},
      {R::VexorRetryableFallback, "vexor_retryable_fallback"},
      {R::VexorNoRoutes, "vexor_no_routes"},
      {R::VexorProtocolUnsupported, "vexor_protocol_unsupported"},
      {R::VexorInvalidResponse, "vexor_invalid_response"},
      {R::RoutingTestOverrideFiltered, "routing_test_override_filtered"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(forwarding_decision_reason_name(rows[i].first), rows[i].second);
    EXPECT_EQ(forwarding_decision_reason_from_byte(static_cast<std::uint8_t>(i)), rows[i].first);
  }
  EXPECT_EQ(forwarding_decision_reason_name(R::None), "none");
  // Any byte past the last reason, such as 19 or 255, decodes to None rather than to a real
  // reason.
  EXPECT_EQ(forwarding_decision_reason_from_byte(19), R::None);
  EXPECT_EQ(forwarding_decision_reason_from_byte(255), R::None);
}

// The name comes first, then up to three non-empty parts in brackets joined by " / ". Empty parts
// are skipped, and with four present the fourth is left out.
TEST(RouteLabel, NameAndPresentParts) {
  EXPECT_EQ(route_label({"edge", "north", "", "", "east"}), "edge [north / east]");
  EXPECT_EQ(route_label({"edge", "", "", "", ""}), "edge");
  EXPECT_EQ(route_label({"edge", "a", "b", "c", "d"}), "edge [a / b / c]");
}

// Decodes the word as the rows show. Bit 0 is set throughout. Bits 1 to 5 hold the manual delay
// plus one (0 means none). Bit 6 turns the delayed copy off. The revision starts at bit 7.
TEST(LossMitigationView, ManualDelayCopyFlagAndRevision) {
  struct Row {
    std::uint64_t word;
    std::optional<std::uint32_t> manual;
    std::uint32_t effective;
  };
  // For example, 6 << 1 decodes to a manual delay of 6 - 1 = 5 ms. With no manual delay the
  // effective delay is 10 ms, and bit 6 (64) forces the effective delay to 0 either way.
  const Row rows[] = {
      {1, std::nullopt, 10},                  // default
      {1 | (6u << 1), 5, 5},                  // manual 5 ms
      {1 | (6u << 1) | 64, 5, 0},             // manual 5 ms, delayed copy off
      {1 | (1u << 1), 0, 0},                  // manual 0 ms
      {1 | 64 | (3u << 7), std::nullopt, 0},  // copy off, revision 3
  };
  for (const Row& row : rows) {
    const auto view = loss_mitigation_view(row.word);
    EXPECT_EQ(view.manual_delay_ms, row.manual) << row.word;
    EXPECT_EQ(view.effective_delay_ms, row.effective) << row.word;
    EXPECT_EQ(view.settings_revision, row.word >> 7);
  }
}

// The "relay-" prefix is stripped as often as it repeats, and only when it matches exactly in
// lower case. Only ASCII letters are lowered, so non-ASCII letters pass through unchanged.
TEST(RelayShortName, StripsEveryLeadingPrefixAndLowersAscii) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"relay-FRA", "fra"},     {"relay-relay-Sto2", "sto2"}, {"relay-relay-", ""},
      {"xrelay-AMS", "xrelay-ams"}, {"RELAY-ams", "relay-ams"}, {"relay-Ünï", "Ünï"},
  };
  for (const auto& [name, key] : rows) EXPECT_EQ(relay_short_name(name), key) << name;
}

// One pending, one overlay and one direct entry for every reason, against each scope.
TEST(InvalidateDestinationRoutes, KeepsByReasonAndScope) {
  DestinationRouteMap map = new_ipv4_map<RouteEntry>();
  for (std::uint8_t r = 0; r <= 18; ++r) map.emplace(key(r), inline_entry(r, r, kGameModeUnknown, R(r)));
  map.emplace(key(100), pending_entry(100));
  map.emplace(key(101), shared_entry(101, 101, kGameModeMatchmaking));

  struct Row {
    InvalidationScope scope;
    std::uint8_t first_kept, last_kept;  // inclusive reason range kept; first > last keeps none
    InvalidationCounts counts;
  };
  // Counts are {pending, decisions}. SelectionMode keeps reasons 10 to 18 and removes reasons 0 to
  // 9 plus the overlay entry: 10 + 1 = 11. HopFilters also drops reason 18, giving 12.
  // ExactHopCount keeps nothing: 19 + 1 = 20. Each scope removes the single pending entry.
  const Row rows[] = {
      {InvalidationScope::SelectionMode, 10, 18, {1, 11}},
      {InvalidationScope::HopFilters, 10, 17, {1, 12}},
      {InvalidationScope::ExactHopCount, 1, 0, {1, 20}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.scope));
    InvalidationCounts counts;
    // The function works on a copy and leaves `map` intact, so every row starts from the same 21
    // entries.
    const auto next = invalidate_destination_routes(map, row.scope, counts);
    EXPECT_EQ(counts, row.counts);
    std::set<std::uint8_t> kept;
    for (const auto& [k, entry] : next) kept.insert(static_cast<std::uint8_t>(entry.reason()));
    std::set<std::uint8_t> expected;
    for (int r = row.first_kept; r <= row.last_kept; ++r) expected.insert(static_cast<std::uint8_t>(r));
    EXPECT_EQ(kept, expected);
  }
}

// Matchmaking has just changed. Each of the ten entries covers one combination of entry kind and
// game-mode source: a pending entry looked up in the SDR route store or the relay catalog, an
// overlay record's own mode, or a direct entry's mode and reason.
TEST(ReconcileRoutesWithGameModes, RulesPerEntryKind) {
  DestinationRouteMap map = new_ipv4_map<RouteEntry>();
  map.emplace(key(1), pending_entry(1));                                        // store says Pendra
  map.emplace(key(2), pending_entry(2));                                        // relay: matchmaking
  map.emplace(key(3), pending_entry(3));                                        // unknown
  map.emplace(key(4), shared_entry(4, 4, kGameModeMatchmaking));                // flagged mode
  map.emplace(key(5), shared_entry(5, 5, kGameModePendra));                     // unflagged mode
  map.emplace(key(6), inline_entry(6, 6, kGameModeUnknown, R::ClientPreferencesDisabled));
  map.emplace(key(7), inline_entry(7, 7, kGameModeUnknown, R::DirectVsOverlayDirectCostLower));
  map.emplace(key(8), inline_entry(8, 8, kGameModeMatchmaking, R::DirectVsOverlayDirectRttLower));
  map.emplace(key(9), inline_entry(9, 9, kGameModePendra, R::DirectVsOverlayDirectRttLower));
  map.emplace(key(10), inline_entry(10, 10, 7, R::DirectVsOverlayDirectRttLower));

  ValveSdrRouteStore store = new_ipv4_map<ValveSdrRouteEntry>();
  store.emplace(key(1), ValveSdrRouteEntry{kGameModePendra});
  SdrRelayCatalog catalog;
  catalog.relay_addresses.emplace(key(2), "fra");

  std::uint64_t next_id = 500;
  // Builds fresh inputs per run, with only the matchmaking change flagged. `enabled` decides which
  // of the two known modes are on, and an empty list sets no_game_mode_enabled.
  auto run = [&](std::vector<std::string> enabled) {
    GameModeReconcileInputs in;
    in.changes.matchmaking = true;
    in.no_game_mode_enabled = enabled.empty();
    in.route_store = &store;
    in.relay_catalog = &catalog;
    // Modes other than the two known ones, such as mode 7 in key 10, always count as enabled, so
    // their entries stay.
    in.is_enabled = [enabled](std::int32_t mode) {
      if (mode == kGameModeMatchmaking) return std::ranges::count(enabled, "cs2_matchmaking") > 0;
      if (mode == kGameModePendra) return std::ranges::count(enabled, "cs2_pendra") > 0;
      return true;
    };
    // Replacement entries take ids from 500 upward. That is how `replaced` tells a rebuilt entry
    // from one that was kept.
    in.disabled_entry = [&](const util::SocketAddress& dest, std::int32_t mode,
                            std::shared_ptr<const std::string> detail, std::uint64_t len) {
      return RouteEntry{next_id++, nullptr,
                        InlineRoute{dest, std::move(detail), len, 0, mode, R::ClientPreferencesDisabled}};
    };
    return reconcile_routes_with_game_modes(map, in);
  };

  // Matchmaking switched off, Pendra still on.
  auto next = run({"cs2_pendra"});
  // Returns the direct route of an entry that reconciliation created, and null if the key is gone
  // or still holds its original id (below 500).
  auto replaced = [&](std::uint8_t k) -> const InlineRoute* {
    auto it = next.find(key(k));
    if (it == next.end() || it->second.decision_id < 500) return nullptr;
    return it->second.inline_route();
  };
  EXPECT_FALSE(next.contains(key(1))) << "pending Pendra destination, Pendra enabled: dropped";
  ASSERT_NE(replaced(2), nullptr);
  EXPECT_EQ(replaced(2)->game_mode, kGameModeMatchmaking);
  // This pending destination is known only from the relay catalog, so its replacement targets the
  // bare address with port 0.
  EXPECT_EQ(replaced(2)->destination, util::SocketAddress::v4(key(2), 0));
  // Key 3 has no mode from any source. While some mode is enabled it is dropped so it can be
  // decided anew, not replaced.
  EXPECT_FALSE(next.contains(key(3))) << "unknown mode while a mode is enabled: dropped";
  ASSERT_NE(replaced(4), nullptr);
  EXPECT_EQ(replaced(4)->destination, addr(4, 3478)) << "rebuilt from the route record";
  EXPECT_EQ(next.at(key(5)).decision_id, 5u);
  // A leftover preference decision of unknown mode is dropped while a mode is enabled.
  EXPECT_FALSE(next.contains(key(6)));
  EXPECT_EQ(next.at(key(7)).decision_id, 7u);
  ASSERT_NE(replaced(8), nullptr);
  // A direct entry of the disabled mode keeps its detail, but its reason becomes
  // ClientPreferencesDisabled.
  EXPECT_EQ(*replaced(8)->detail, "detail");
  EXPECT_EQ(replaced(8)->reason, R::ClientPreferencesDisabled);
  EXPECT_EQ(next.at(key(9)).decision_id, 9u);
  EXPECT_EQ(next.at(key(10)).decision_id, 10u);

  // Nothing enabled at all: unknown destinations are decided direct too.
  next = run({});
  // With no mode enabled, unknown-mode destinations are decided direct as well. Key 6's earlier
  // preference decision is rebuilt with its own address and port.
  ASSERT_NE(replaced(3), nullptr);
  EXPECT_EQ(replaced(3)->game_mode, kGameModeUnknown);
  ASSERT_NE(replaced(6), nullptr);
  EXPECT_EQ(replaced(6)->destination, addr(6));
}

class PolicyFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(9);
  logging::CaptureSink capture;

  // Read-copy-update of the one shard that holds `k`. It copies that shard, overwrites the key,
  // and returns the copy to install.
  void put(Ipv4Bits k, RouteEntry entry) {
    state->packet_path().destination_routes().update_entry(k, [&](const DestinationRouteMap& current) {
      auto next = current;
      next.insert_or_assign(k, entry);
      return next;
    });
  }
  // Seeds a pending entry (1), an overlay entry (2), and direct entries with reason 3 (3), 12 (12)
  // and 18 (18). Comparison records go to keys 1 to 4; key 4 has no route, and invalidation
  // removes its record too.
  void seed_routes() {
    put(key(1), pending_entry(1));
    put(key(2), shared_entry(2, 2, kGameModeMatchmaking));
    put(key(3), inline_entry(3, 3, kGameModeUnknown, R::DirectVsOverlayDirectCostLower));
    put(key(12), inline_entry(12, 12, kGameModeUnknown, R::RouteRequestTimedOut));
    put(key(18), inline_entry(18, 18, kGameModeUnknown, R::RoutingTestOverrideFiltered));
    for (std::uint8_t k : {1, 2, 3, 4}) state->routes().store_comparison_record(key(k), ComparisonRecord{k});
  }
  // Reports routes by last octet only, since every helper key shares 203.0.113.
  std::set<std::uint8_t> route_keys() {
    std::set<std::uint8_t> keys;
    for (const auto& [k, e] : state->packet_path().destination_routes().snapshot())
      keys.insert(static_cast<std::uint8_t>(k & 0xff));
    return keys;
  }
};

TEST_F(PolicyFixture, SelectionModeChangeInvalidates) {
  seed_routes();
  auto policy_watch = state->routes().subscribe_forwarding_policy_generation();
  // Automatic is already the mode, so nothing is returned, nothing is logged, and generation 1
  // stays.
  EXPECT_FALSE(state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::Automatic));
  EXPECT_FALSE(capture.contains("forwarding selection mode changed"));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 1u);

  const auto change = state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::OverlayPreferred);
  ASSERT_TRUE(change);
  // Overlay-preferred invalidation uses the SelectionMode scope. It removes pending key 1, overlay
  // key 2 and reason-3 key 3 (1 pending, 2 decisions). It clears all four comparison records and
  // keeps reasons 12 and 18.
  EXPECT_EQ(change->invalidated_pending, 1u);
  EXPECT_EQ(change->invalidated_decisions, 2u);
  EXPECT_EQ(change->removed_comparison_records, 4u);
  EXPECT_EQ(route_keys(), (std::set<std::uint8_t>{12, 18}));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 2u);
  EXPECT_EQ(policy_watch.borrow_and_update(), 2u);
  const auto logged = capture.find("forwarding selection mode changed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("from"), "automatic");
  EXPECT_EQ(logged[0].field("to"), "overlay_preferred");
  EXPECT_EQ(logged[0].field("invalidated_decisions"), "2");
  EXPECT_EQ(logged[0].field("removed_comparison_records"), "4");
}

// Each setter that changes what routing works from moves the state revision once;
// a call that changes nothing or is refused leaves it.
TEST_F(PolicyFixture, SettersAdvanceTheStateRevision) {
  auto revision = state->sessions().state_revision().subscribe();
  struct Step {
    std::string_view name;
    std::function<void()> call;
    std::uint64_t moves;
  };
  const Step steps[] = {
      {"selection mode", [&] { (void)state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::OverlayPreferred); }, 1},
      {"same selection mode", [&] { (void)state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::OverlayPreferred); }, 0},
      {"enabled game modes", [&] { (void)state->routes().set_enabled_game_modes({"cs2_pendra"}); }, 1},
      {"unsupported game mode", [&] { (void)state->routes().set_enabled_game_modes({"CS2_PENDRA"}); }, 0},
      // The copy setting goes through the loss mitigation word: both move it.
      {"routing test overrides", [&] { (void)state->routes().set_routing_test_overrides({0, true, false, false, true}); }, 2},
      {"same overrides", [&] { (void)state->routes().set_routing_test_overrides({0, true, false, false, true}); }, 0},
      {"loss mitigation", [&] { (void)state->sessions().set_loss_mitigation(0x3e, (5 + 1) << 1); }, 1},
      {"same loss mitigation", [&] { (void)state->sessions().set_loss_mitigation(0x3e, (5 + 1) << 1); }, 0},
      {"forwarding decision", [&] { state->routes().record_forwarding_decision(addr(4), R::BypassTrieSdrOff, 1); }, 1},
      {"active route", [&] { state->sessions().publish_waiting_active_route(); }, 1},
  };
  std::uint64_t expected = 0;
  for (const auto& step : steps) {
    step.call();
    expected += step.moves;
    // A step that moves nothing must leave the watch unchanged, not merely republish the same
    // value.
    EXPECT_EQ(revision.has_changed(), step.moves != 0) << step.name;
    EXPECT_EQ(revision.borrow_and_update(), expected) << step.name;
  }
}

// A forced maximum generation must stay at the maximum after further policy changes rather than
// wrap to zero. Each setter is checked in turn.
TEST_F(PolicyFixture, PolicyGenerationSaturates) {
  state->routes().force_policy_generation_for_test(kU64Max);
  ASSERT_TRUE(state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::OverlayPreferred));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), kU64Max);
  ASSERT_TRUE(state->routes().set_routing_test_overrides({0, true, false, false, false}));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), kU64Max);
  EXPECT_EQ(state->routes().forwarding_policy_generation().borrow(), kU64Max);
  ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra"}));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), kU64Max);
}

TEST_F(PolicyFixture, RoutingTestOverrides) {
  // Default overrides equal the current ones, so nothing changes and nothing is returned.
  EXPECT_FALSE(state->routes().set_routing_test_overrides({}));

  // Only the delayed copy: loss-mitigation bit 6 and its revision, nothing else.
  const auto copy_only = state->routes().set_routing_test_overrides({0, false, false, false, true});
  ASSERT_TRUE(copy_only);
  EXPECT_EQ(copy_only->invalidated_pending + copy_only->invalidated_decisions, 0u);
  // 1 | 64 | 128 means bit 0, the copy-off bit 6, and revision 1 (1 << 7). Routes, the policy
  // generation and the overrides log are untouched.
  EXPECT_EQ(state->sessions().loss_mitigation_word(), 1u | 64u | 128u);
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 1u);
  EXPECT_FALSE(capture.contains("routing test overrides changed"));
  EXPECT_TRUE(state->routes().routing_test_overrides().disable_delayed_copy);

  // A hop filter keeps the fallback reasons and the Valve SDR route store.
  seed_routes();
  state->routes().valve_sdr_route_store().store([] {
    auto store = new_ipv4_map<ValveSdrRouteEntry>();
    store.emplace(key(50), ValveSdrRouteEntry{});
    return store;
  }());
  state->routes().valve_sdr_route_generation().send(5);
  const auto hop = state->routes().set_routing_test_overrides({0, true, false, false, true});
  ASSERT_TRUE(hop);
  // The hop filter also removes reason 18. It drops pending key 1, overlay key 2, and keys 3 and
  // 18 (1 pending, 3 decisions), so only key 12 remains.
  EXPECT_EQ(hop->invalidated_pending, 1u);
  EXPECT_EQ(hop->invalidated_decisions, 3u);
  EXPECT_EQ(hop->removed_comparison_records, 4u);
  EXPECT_EQ(route_keys(), (std::set<std::uint8_t>{12}));
  EXPECT_EQ(state->routes().valve_sdr_route_store().load()->size(), 1u);
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 2u);
  const auto logged = capture.find("routing test overrides changed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("require_single_hop"), "true");
  EXPECT_EQ(logged[0].field("previous_require_single_hop"), "false");
  EXPECT_EQ(logged[0].field("invalidated_decisions"), "3");

  // An exact hop count empties the store and resets its generation.
  const auto exact = state->routes().set_routing_test_overrides({3, false, false, false, true});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(route_keys().empty());
  EXPECT_EQ(exact->invalidated_decisions, 1u);
  EXPECT_TRUE(state->routes().valve_sdr_route_store().load()->empty());
  EXPECT_EQ(state->routes().valve_sdr_route_generation().borrow(), 0u);
  EXPECT_EQ(state->routes().routing_test_overrides().exact_route_hops, 3u);
}

// The prober wakes on the active-route watch and then reads the probed route; an
// overrides change must have refreshed that route before the watch moves.
TEST_F(PolicyFixture, AnOverridesChangeRefreshesTheProbedRouteBeforeWakingTheProber) {
  auto active_rx = state->sessions().active_route_generation().subscribe();
  auto probed_rx = state->sessions().alternative_route_probe_generation().subscribe();
  std::thread setter;
  bool probed_first = false;
  // Holding the active-route watch's lock stops the setter at its wake-up.
  state->sessions().active_route_generation().send_if_modified([&](std::uint64_t&) {
    setter = std::thread([&] { state->routes().set_routing_test_overrides({0, true, false, false, false}); });
    // The 10 s limit keeps a wrong order from hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!probed_rx.has_changed() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    probed_first = probed_rx.has_changed();
    // Returning false means this callback publishes nothing, so any change active_rx sees
    // afterwards comes from the setter.
    return false;
  });
  setter.join();
  EXPECT_TRUE(probed_first);
  EXPECT_TRUE(active_rx.has_changed());
}

TEST_F(PolicyFixture, ValveSdrRoutesAreRecordedOnlyUnderTheirOwnPolicy) {
  const std::uint64_t generation = state->routes().current_forwarding_policy_generation();
  int records = 0;
  // The generation one past the current one does not match, so the callback never runs and the
  // call returns nothing.
  EXPECT_FALSE(state->routes().apply_valve_sdr_routes_if_current(generation + 1, [&] {
    ++records;
    return std::expected<void, std::string>{};
  }));
  EXPECT_EQ(records, 0) << "a stale answer records nothing";

  // A policy change that starts while the answer is recorded waits for it, so the
  // routes never belong to a policy that was already gone.
  std::thread changer;
  bool changed_meanwhile = true;
  const auto applied = state->routes().apply_valve_sdr_routes_if_current(generation, [&] {
    ++records;
    // Starts a policy change while the routes are being recorded. The 200 ms sleep gives it time
    // to go ahead if it is not made to wait.
    changer = std::thread([&] { state->routes().set_forwarding_selection_mode(ForwardingSelectionMode::OverlayPreferred); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    changed_meanwhile = state->routes().current_forwarding_policy_generation() != generation;
    // The callback's own error is returned to the caller. The call still counts as applied,
    // because the generation matched.
    return std::expected<void, std::string>(std::unexpect, "no usable routes");
  });
  changer.join();
  EXPECT_EQ(records, 1);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->error(), "no usable routes");
  EXPECT_FALSE(changed_meanwhile);
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), generation + 1);
}

TEST_F(PolicyFixture, ExhaustedCopyRevisionRefusesTheChange) {
  // Every revision bit (7 to 63) is set, plus bit 0, so turning on the delayed copy would need a
  // revision past the word's top.
  const std::uint64_t top = ~std::uint64_t{0x7f} | 1u;
  state->sessions().force_loss_mitigation_word_for_test(top);
  EXPECT_FALSE(state->routes().set_routing_test_overrides({0, true, false, false, true}));
  const auto logged = capture.find("routing test copy settings unchanged");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_EQ(logged[0].field("error"), "loss mitigation revision exhausted");
  // The whole overrides change is refused, including its hop filter, and the loss-mitigation word
  // keeps its exact value.
  EXPECT_EQ(state->routes().routing_test_overrides(), RoutingTestOverrides{});
  EXPECT_EQ(state->sessions().loss_mitigation_word(), top);
}

TEST_F(PolicyFixture, LossMitigationRevision) {
  // 3 + 2 * 5 = 13. Bits 1 to 5 of 13 hold 6, which is manual delay 5 ms under the layout above,
  // and the revision becomes 1.
  ASSERT_TRUE(state->sessions().set_loss_mitigation(63, 3 + 2 * 5));  // manual delay 5 ms
  const std::uint64_t once = state->sessions().loss_mitigation_word();
  EXPECT_EQ((once >> 1) & 31u, 6u);
  EXPECT_EQ(once >> 7, 1u);
  ASSERT_TRUE(state->sessions().set_loss_mitigation(63, 3 + 2 * 5));
  EXPECT_EQ(state->sessions().loss_mitigation_word(), once) << "same bits keep the revision";
}

TEST_F(PolicyFixture, BeginForwardingDecision) {
  // An IPv6 destination gets no entry and nothing is returned.
  EXPECT_FALSE(state->routes().begin_forwarding_decision(util::SocketAddress::v6({}, 1), 1, 0));
  EXPECT_TRUE(state->packet_path().destination_routes().empty());

  // Some mode enabled: an unknown destination gets a pending decision.
  EXPECT_FALSE(state->routes().begin_forwarding_decision(addr(1), 7, 1234));
  auto entry = state->packet_path().destination_route(addr(1));
  ASSERT_TRUE(entry && entry->is_pending());
  EXPECT_EQ(entry->decision_id, 7u);

  // Matchmaking off: a relay destination is decided direct at once.
  SdrRelayCatalog relays;
  relays.relay_addresses.emplace(key(2), "fra");
  state->probing().sdr_relay_catalog().store(relays);
  // With matchmaking off, a catalogued relay destination gets a finished direct decision and a
  // record at once, with no pending step.
  ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra"}));
  const auto direct = state->routes().begin_forwarding_decision(addr(2), 8, 1234);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->reason(), R::ClientPreferencesDisabled);
  EXPECT_EQ(direct->inline_route()->game_mode, kGameModeMatchmaking);
  ASSERT_TRUE(direct->record);
  EXPECT_EQ(direct->record->decision_source(), "direct_route_policy");
  EXPECT_EQ(direct->record->decision_reason(), "client_preferences_disabled");
  EXPECT_EQ(direct->record->route().destination(), "203.0.113.2:27015");

  // No mode at all: unknown destinations too.
  ASSERT_TRUE(state->routes().set_enabled_game_modes({}));
  const auto unknown = state->routes().begin_forwarding_decision(addr(3), 9, 1234);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->inline_route()->game_mode, kGameModeUnknown);
}

// Clearing requires the pending entry's own decision id. A mismatch such as 4 leaves both the
// entry and its comparison record in place.
TEST_F(PolicyFixture, ClearForwardingDecisionNeedsTheSameId) {
  state->packet_path().mark_destination_pending(key(1), 5, 0);
  state->routes().store_comparison_record(key(1), ComparisonRecord{5});
  EXPECT_FALSE(state->routes().clear_forwarding_decision(addr(1), 4));
  EXPECT_TRUE(state->packet_path().destination_route(addr(1)));
  EXPECT_TRUE(state->routes().clear_forwarding_decision(addr(1), 5));
  EXPECT_FALSE(state->packet_path().destination_route(addr(1)));
  EXPECT_TRUE(state->routes().comparison_records().load()->empty());
  EXPECT_FALSE(state->routes().clear_forwarding_decision(addr(1), 5));
}

TEST_F(PolicyFixture, AcceptForwardingDecision) {
  auto record = std::make_shared<DecisionRecord>();
  // The record names the overlay transport while the entry is direct. The accepted entry therefore
  // carries no record.
  record->set_selected_transport(kTransportOverlay);  // does not match a direct entry
  record->set_provenance(1);
  record->set_decided_at_ms(5);
  record->set_decision_source("measured_comparison");
  record->set_decision_reason("direct_cqs_higher");
  const InlineRoute direct{addr(1), std::make_shared<const std::string>(), 0, 0, kGameModeMatchmaking,
                           R::DirectVsOverlayDirectCqsHigher};

  EXPECT_FALSE(state->routes().accept_forwarding_decision_entry(util::SocketAddress::v6({}, 1), 3, direct, record));
  EXPECT_FALSE(state->routes().accept_forwarding_decision_entry(addr(1), 3, direct, record)) << "nothing pending";

  // A pending decision with id 3 and its comparison record. Acceptance replaces the pending entry
  // and removes the record.
  state->packet_path().mark_destination_pending(key(1), 3, 0);
  state->routes().store_comparison_record(key(1), ComparisonRecord{3});
  EXPECT_TRUE(state->routes().accept_forwarding_decision_under_policy(addr(1), 3, direct, record, addr(1)));
  const auto entry = state->packet_path().destination_route(addr(1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->reason(), R::DirectVsOverlayDirectCqsHigher);
  EXPECT_EQ(entry->record, nullptr) << "a record that names another transport is dropped";
  EXPECT_TRUE(state->routes().comparison_records().load()->empty());

  // The entry is decided now; a late acceptance of the same decision changes nothing.
  EXPECT_FALSE(state->routes().accept_forwarding_decision_entry(addr(1), 3, direct, nullptr));
}

TEST_F(PolicyFixture, DecisionDestinationRecords) {
  const DecisionDestinationKey dest{"a", "b", "c", "fingerprint-1"};
  auto watch = state->routes().subscribe_forwarding_policy_generation();
  // Generation 0 is stale against the current 1. An empty fingerprint is refused even with the
  // right generation.
  EXPECT_FALSE(state->routes().register_decision_destination(0, dest)) << "stale generation";
  EXPECT_FALSE(state->routes().register_decision_destination(1, DecisionDestinationKey{"a", "b", "c", ""}));
  EXPECT_TRUE(state->routes().register_decision_destination(1, dest));
  EXPECT_TRUE(watch.has_changed());
  (void)watch.borrow_and_update();
  // Registering the same destination again succeeds but publishes nothing.
  EXPECT_TRUE(state->routes().register_decision_destination(1, dest));
  EXPECT_FALSE(watch.has_changed()) << "already registered: no publication";

  auto record = std::make_shared<DecisionRecord>();
  record->set_route_fingerprint("fingerprint-1");
  record->set_selected_transport(kTransportDirect);
  record->set_provenance(2);
  record->set_decided_at_ms(77);
  record->set_decision_source("measured_comparison");
  record->set_decision_reason("direct_cqs_higher");

  // Record writes under a stale generation are refused, and so is a record whose fingerprint
  // differs from the registered one.
  EXPECT_FALSE(state->routes().store_first_forwarding_decision_record(0, dest, record));
  EXPECT_FALSE(state->routes().replace_forwarding_decision_record(0, dest, record));
  auto wrong = std::make_shared<DecisionRecord>(*record);
  wrong->set_route_fingerprint("other");
  EXPECT_FALSE(state->routes().store_first_forwarding_decision_record(1, dest, wrong));

  EXPECT_TRUE(state->routes().store_first_forwarding_decision_record(1, dest, record));
  EXPECT_TRUE(watch.has_changed());
  // has_changed is true while the value stays 1: the watch was republished with the same
  // generation.
  EXPECT_EQ(watch.borrow_and_update(), 1u) << "same generation, new version";
  // store_first only fills an empty slot; replacing a record needs
  // replace_forwarding_decision_record.
  EXPECT_FALSE(state->routes().store_first_forwarding_decision_record(1, dest, record)) << "only the first";
  auto later = std::make_shared<DecisionRecord>(*record);
  later->set_decided_at_ms(99);
  EXPECT_TRUE(state->routes().replace_forwarding_decision_record(1, dest, later));
  ASSERT_TRUE(state->routes().forwarding_decision_record(dest));
  EXPECT_EQ(state->routes().forwarding_decision_record(dest)->decided_at_ms(), 99u);
  EXPECT_FALSE(state->routes().forwarding_decision_record(DecisionDestinationKey{"x", "y", "z", "w"}));
}

TEST_F(PolicyFixture, EnabledGameModes) {
  put(key(8), inline_entry(8, 8, kGameModeMatchmaking, R::DirectVsOverlayDirectRttLower));
  put(key(9), inline_entry(9, 9, kGameModeMatchmaking, R::DirectVsOverlayDirectRttLower));
  put(key(7), inline_entry(7, 7, kGameModePendra, R::DirectVsOverlayDirectRttLower));
  // Comparison records go to keys 7 to 10. Key 10 has no route, so any invalidation prunes it.
  for (std::uint8_t k : {7, 8, 9, 10}) state->routes().store_comparison_record(key(k), ComparisonRecord{k});

  // Same set, other order: saved, nothing invalidated.
  const auto same = state->routes().set_enabled_game_modes({"cs2_matchmaking", "cs2_pendra"});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (std::vector<std::string>{"cs2_pendra", "cs2_matchmaking"}));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 1u);

  // Names are matched case-sensitively, so the upper-case name is unsupported and changes nothing.
  const auto unsupported = state->routes().set_enabled_game_modes({"CS2_MATCHMAKING"});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "unsupported game mode");
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 1u);

  // Matchmaking off: its destinations get direct preference decisions.
  ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra"}));
  EXPECT_EQ(state->routes().current_forwarding_policy_generation(), 2u);
  const auto e8 = state->packet_path().destination_route(addr(8));
  const auto e9 = state->packet_path().destination_route(addr(9));
  ASSERT_TRUE(e8 && e9);
  EXPECT_EQ(e8->reason(), R::ClientPreferencesDisabled);
  EXPECT_EQ(e9->reason(), R::ClientPreferencesDisabled);
  // Both matchmaking entries are rebuilt with consecutive new decision ids. Each record has its
  // own 36-character id.
  EXPECT_EQ(std::max(e8->decision_id, e9->decision_id) - std::min(e8->decision_id, e9->decision_id), 1u);
  EXPECT_NE(e8->record->decision_id(), e9->record->decision_id());
  EXPECT_EQ(e8->record->decision_id().size(), 36u);
  EXPECT_EQ(state->packet_path().destination_route(addr(7))->decision_id, 7u) << "Pendra untouched";
  EXPECT_FALSE(state->routes().comparison_records().load()->contains(key(10))) << "pruned to the route map";
  EXPECT_TRUE(state->routes().comparison_records().load()->contains(key(7)));

  // On again: the preference decisions go, so the next packet decides anew.
  ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra", "cs2_matchmaking"}));
  EXPECT_FALSE(state->packet_path().destination_route(addr(8)));
  EXPECT_FALSE(state->packet_path().destination_route(addr(9)));
}

// Matchmaking switched off and on again by two racing changes must end with a
// route map that matches the final preferences: no preference decision while
// the mode is on, one while it is off. (Without one lock around read, save and
// compare, one change can compare against a stale list and skip its
// invalidation; the race shows up in some of these rounds.)
TEST_F(PolicyFixture, ConcurrentGameModeChangesNeverSkipInvalidation) {
  for (int round = 0; round < 500; ++round) {
    put(key(8), inline_entry(8, 8, kGameModeMatchmaking, R::DirectVsOverlayDirectRttLower));
    std::thread off([&] { ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra"})); });
    std::thread on([&] { ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra", "cs2_matchmaking"})); });
    off.join();
    on.join();
    const bool enabled = state->routes().is_game_mode_enabled(kGameModeMatchmaking);
    const auto entry = state->packet_path().destination_route(addr(8));
    const bool preference_entry = entry && entry->reason() == R::ClientPreferencesDisabled;
    ASSERT_EQ(preference_entry, !enabled) << "round " << round;
    // Resets to both modes on, so each round starts from the same state.
    ASSERT_TRUE(state->routes().set_enabled_game_modes({"cs2_pendra", "cs2_matchmaking"}));
  }
}

TEST_F(PolicyFixture, RecordForwardingDecision) {
  // An IPv6 destination is ignored and takes no decision id (next_decision_id stays 0).
  state->routes().record_forwarding_decision(util::SocketAddress::v6({}, 9), R::BypassTrieSdrOff, 1);
  EXPECT_TRUE(state->packet_path().destination_routes().empty());
  EXPECT_EQ(state->routes().next_decision_id(), 0u) << "an IPv6 destination takes no id";

  // Two ports of one address share one IPv4 key. The second call takes id 2 and overwrites the
  // first, and its record keeps port 2000.
  state->routes().record_forwarding_decision(addr(5, 1000), R::BypassTrieSdrOff, 1);
  state->routes().record_forwarding_decision(addr(5, 2000), R::BypassTrieSdrOff, 1);
  ASSERT_EQ(state->packet_path().destination_routes().size(), 1u);
  // The lookup ignores the port, so port 1 still finds the entry.
  const auto entry = state->packet_path().destination_route(addr(5, 1));
  ASSERT_TRUE(entry && entry->record);
  EXPECT_EQ(entry->decision_id, 2u);
  EXPECT_EQ(entry->record->route().destination(), "203.0.113.5:2000");
  EXPECT_EQ(entry->record->decision_reason(), "bypass_trie_sdr_off");
  EXPECT_EQ(entry->record->selected_transport(), kTransportDirect);
  EXPECT_EQ(entry->record->provenance(), 1);
  EXPECT_EQ(entry->record->evidence().selection_mode(), "automatic");
  EXPECT_GT(entry->record->decided_at_ms(), 0u);
  EXPECT_FALSE(state->packet_path().destination_route(util::SocketAddress::v6({}, 9)));
  EXPECT_FALSE(state->packet_path().destination_route(addr(6)));
}

TEST_F(PolicyFixture, BypassLookup) {
  // With no bypass ranges stored, nothing is bypassed.
  EXPECT_FALSE(state->packet_path().is_bypassed(ipv4_bits(10, 1, 2, 3)));
  auto malformed_log = bypass::malformed_cidr_log();
  bypass::BypassTrie ten;
  bypass::parse_bypass_cidr(ten, "10.0.0.0/8", malformed_log, {});
  state->packet_path().bypass_ranges().store(std::move(ten));
  EXPECT_TRUE(state->packet_path().is_bypassed(ipv4_bits(10, 1, 2, 3)));
  EXPECT_FALSE(state->packet_path().is_bypassed(ipv4_bits(11, 0, 0, 1)));
  // While SDR mode is on, no address is bypassed, even one inside a stored range.
  state->packet_path().set_sdr_enabled(true);
  EXPECT_FALSE(state->packet_path().is_bypassed(ipv4_bits(10, 1, 2, 3))) << "SDR mode switches bypassing off";
  state->packet_path().set_sdr_enabled(false);
  bypass::BypassTrie all;
  bypass::parse_bypass_cidr(all, "0.0.0.0/0", malformed_log, {});
  state->packet_path().bypass_ranges().store(std::move(all));
  EXPECT_TRUE(state->packet_path().is_bypassed(ipv4_bits(192, 0, 2, 1)));
}

TEST_F(PolicyFixture, JitterBufferStamp) {
  using std::chrono::nanoseconds;
  const auto t0 = state->created_at();
  // The default setting lacks the effective bit 8, so no stamp is produced.
  EXPECT_FALSE(state->packet_path().forward_jitter_buffer_stamp(t0 + nanoseconds(1'000'000'000)));
  state->packet_path().set_send_stamp_setting(0x100 | 10);
  // Delay 10 with bit 8 set. The stamp counts 10,000 ns units: 1,000,000,000 / 10,000 = 100,000
  // and 999,999 / 10,000 = 99. 167,772,160,000 ns is 16,777,216 units and yields 0, and a negative
  // elapsed time yields 0.
  const std::pair<std::int64_t, std::uint32_t> rows[] = {
      {1'000'000'000, 100000}, {999'999, 99}, {167'772'160'000, 0}, {-5, 0}};
  for (const auto& [elapsed, stamp] : rows) {
    const auto got = state->packet_path().forward_jitter_buffer_stamp(t0 + nanoseconds(elapsed));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stamp, stamp) << elapsed;
    EXPECT_EQ(got->delay_ms, 10);
  }
}

TEST_F(PolicyFixture, JitterBufferUpdateKeepsOnlyTheStoreFlag) {
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 10) << "10 ms, not enabled";
  // The user's enable sets bit 9 (0x200) alongside the new delay 20. Without the gate bit 10
  // (0x400), bit 8 stays clear and no stamp is produced.
  EXPECT_EQ(state->packet_path().update_forward_jitter_buffer(true, 20), 0x200 | 20);
  EXPECT_FALSE(state->packet_path().forward_jitter_buffer_stamp(state->created_at()))
      << "not in force without the store's flag";

  // With gate bit 10 and a stray bit 11 set, an update sets bits 9 and 8 and the new delay. It
  // keeps bit 10 and clears bit 11.
  state->packet_path().set_send_stamp_setting(0x800 | 0x400 | 5);
  EXPECT_EQ(state->packet_path().update_forward_jitter_buffer(true, 50), 0x400 | 0x200 | 0x100 | 50)
      << "stray bit 11 cleared";
  const auto stamp = state->packet_path().forward_jitter_buffer_stamp(state->created_at());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->delay_ms, 50);
  // Disabling clears bits 9 and 8 but keeps the gate, giving 0x400 | 7.
  EXPECT_EQ(state->packet_path().update_forward_jitter_buffer(false, 7), 0x400 | 7);
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 0x400 | 7);
}

TEST_F(PolicyFixture, JitterBufferGateKeepsTheUsersSetting) {
  // Bits 0-7 delay, 8 effective, 9 enabled by the user, 10 the remote gate.
  struct Case {
    std::uint16_t word;
    std::uint16_t cleared;
    std::uint16_t gate_on;
    std::uint16_t gate_off;
  };
  // Clearing the gate drops bits 10 and 8. Setting it sets bit 10, and sets bit 8 only when bit 9
  // is set. The gate operations leave bit 11 alone. In row 5, the stale bit 8 is cleared, and
  // opening the gate does not restore it because bit 9 is missing.
  const Case cases[] = {
      {10, 10, 0x400 | 10, 10},
      {0x200 | 20, 0x200 | 20, 0x400 | 0x200 | 0x100 | 20, 0x200 | 20},
      {0x400 | 0x200 | 0x100 | 50, 0x200 | 50, 0x400 | 0x200 | 0x100 | 50, 0x200 | 50},
      {0x400 | 7, 7, 0x400 | 7, 7},
      {0x100 | 5, 5, 0x400 | 5, 5},  // a stale effective bit without the user's
      {0x800 | 0x200 | 1, 0x800 | 0x200 | 1, 0x800 | 0x400 | 0x200 | 0x100 | 1, 0x800 | 0x200 | 1},
  };
  auto& cells = state->packet_path();
  for (const auto& c : cases) {
    cells.set_send_stamp_setting(c.word);
    EXPECT_EQ(cells.clear_forward_jitter_buffer_gate(), c.cleared) << c.word;
    cells.set_send_stamp_setting(c.word);
    EXPECT_EQ(cells.set_forward_jitter_buffer_gate(true), c.gate_on) << c.word;
    EXPECT_EQ(cells.send_stamp_setting(), c.gate_on);
    cells.set_send_stamp_setting(c.word);
    EXPECT_EQ(cells.set_forward_jitter_buffer_gate(false), c.gate_off) << c.word;
    // The local API's change after the gate: bit 8 follows both.
    cells.set_send_stamp_setting(c.word);
    cells.set_forward_jitter_buffer_gate(true);
    // After the gate opens, an enabling update reaches bit 8. Once the gate is cleared, the same
    // update sets bit 9 but not bit 8.
    EXPECT_EQ(cells.update_forward_jitter_buffer(true, 30), 0x400 | 0x200 | 0x100 | 30) << c.word;
    cells.clear_forward_jitter_buffer_gate();
    EXPECT_EQ(cells.update_forward_jitter_buffer(true, 30), 0x200 | 30) << c.word;
  }
}

TEST_F(PolicyFixture, RouteAnalyticsRecorderOnce) {
  auto recorder = std::make_shared<RouteAnalyticsRecorder>();
  recorder->set_route_analytics_user("stale");
  state->sessions().install_route_analytics_recorder(recorder);
  EXPECT_EQ(state->sessions().route_analytics_recorder(), recorder);
  // Installation replaces the recorder's "stale" user with the store's signed-in user, and with no
  // one signed in it clears it.
  EXPECT_FALSE(recorder->route_analytics_user()) << "primed with the store's signed-in user (none)";
  try {
    state->sessions().install_route_analytics_recorder(std::make_shared<RouteAnalyticsRecorder>());
    FAIL() << "a second installation must stop the caller";
  } catch (const StateInvariantViolation& stop) {
    // A second installation throws, and the first recorder stays installed.
    EXPECT_STREQ(stop.what(), "route analytics recorder already installed");
  }
  EXPECT_EQ(state->sessions().route_analytics_recorder(), recorder);
}

// The route map is split into shards: what spans them (the whole view, the
// counts of an invalidation) adds up over all of them.
TEST(DestinationRouteTable, WholeMapOperationsSpanEveryShard) {
  PacketPathCells cells(MonotonicInstant{});
  DestinationRouteMap routes = new_ipv4_map<RouteEntry>();
  const auto route = std::make_shared<const OverlayRouteRecord>();
  for (std::uint32_t i = 0; i < 600; ++i) {
    const Ipv4Bits key = 0x0A000000u + i;
    if (i % 3 == 0) {
      routes.emplace(key, RouteEntry{i, nullptr, PendingRoute{i}});
    } else if (i % 3 == 1) {
      routes.emplace(key, RouteEntry{i, nullptr, SharedRoute{route}});
    } else {
      routes.emplace(key, RouteEntry{i, nullptr,
                                     InlineRoute{util::SocketAddress::v4(key, 1), nullptr, 0, 0, kGameModeMatchmaking,
                                                 R::BypassTrieSdrOff}});
    }
  }
  cells.destination_routes().store(routes);
  EXPECT_EQ(cells.destination_routes().size(), 600u);
  EXPECT_EQ(cells.destination_routes().snapshot().size(), 600u);
  for (const auto& [key, entry] : routes) {
    const auto found = cells.destination_route_entry(key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->decision_id, entry.decision_id);
  }
  EXPECT_FALSE(cells.destination_route_entry(0x0B000000u));

  // The selection mode keeps the bypass decisions and drops the rest.
  const InvalidationCounts counts = cells.invalidate_destination_routes(InvalidationScope::SelectionMode);
  // SelectionMode removes the 200 pending and 200 overlay entries and keeps the 200
  // BypassTrieSdrOff ones (reason 11).
  EXPECT_EQ(counts, (InvalidationCounts{200, 200}));
  EXPECT_EQ(cells.destination_routes().size(), 200u);
  EXPECT_EQ(cells.invalidate_destination_routes(InvalidationScope::SelectionMode), InvalidationCounts{});
  // A second SelectionMode pass finds nothing to remove. ExactHopCount then removes the remaining
  // 200 decisions, leaving every shard empty.
  EXPECT_EQ(cells.invalidate_destination_routes(InvalidationScope::ExactHopCount), (InvalidationCounts{0, 200}));
  EXPECT_TRUE(cells.destination_routes().empty());
}

}  // namespace
}  // namespace tolv::state
