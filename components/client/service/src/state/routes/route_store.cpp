/*
 * Keeps the forwarding-decision policy for destinations. It marks destinations pending, decides
 * them direct when their game mode is disabled, accepts decided routes into the packet-path table,
 * and keeps comparison records and per-key decision records. An atomic policy generation,
 * published on a watch, versions the policy. Changes to the selection mode, routing-test overrides
 * and game modes bump it, invalidate destination routes and clear comparison records, and
 * generation-checked writes then refuse work begun under an older generation.
 * forwarding_policy_lock_ is held for reading while a decision begins or is accepted under policy,
 * and for writing while the policy changes or a decision is cleared. After changing destination
 * routes, the store asks the session store to republish route state.
 */
#include "state/routes/route_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "state/log_target.hpp"
#include "state/probing/probing_store.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "util/uuid.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before the epoch clamps to 0. A record stamped 0 then fails record_fields_complete.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool contains_mode(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Enabled state of a game mode against a snapshot of the enabled list.
bool mode_enabled_in(const std::vector<std::string>& enabled, std::int32_t game_mode) {
  // Only these two modes are looked up in the list. Any other game mode, unknown included, counts
  // as enabled in this check.
  if (game_mode == kGameModeMatchmaking) return contains_mode(enabled, kGameModeNameMatchmaking);
  if (game_mode == kGameModePendra) return contains_mode(enabled, kGameModeNamePendra);
  return true;
}

// Fields a stored decision record must carry.
bool record_fields_complete(const DecisionRecord& record) {
  // All three fields must be set, so a record stamped at millisecond 0 is incomplete.
  return record.decided_at_ms() != 0 && !record.decision_source().empty() && !record.decision_reason().empty();
}

bool record_fits_destination_key(const DecisionRecord& record, const DecisionDestinationKey& key) {
  // A record fits only its own key: a non-empty fingerprint equal to key.identifying, a direct or
  // overlay transport, provenance 2 or 3, and complete fields. Records from direct_decision_record
  // have provenance 1 and no fingerprint, so they never fit.
  return !record.route_fingerprint().empty() && record.route_fingerprint() == key.identifying &&
         (record.selected_transport() == kTransportDirect || record.selected_transport() == kTransportOverlay) &&
         (record.provenance() == 2 || record.provenance() == 3) && record_fields_complete(record);
}

std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
  // On a failed compare-exchange, current is reloaded and next is recomputed. A spurious failure
  // of the weak form simply loops again.
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    // At the maximum the counter stays put rather than wrapping, so a generation never falls back
    // to a smaller value.
    const std::uint64_t next = current == kU64Max ? kU64Max : current + 1;
    if (counter.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return next;
    }
  }
}

}  // namespace

// The identifying string seeds the hash, and first, second and third are folded in that fixed
// order. Equal strings in different fields therefore give different inputs.
std::size_t DecisionDestinationKeyHash::operator()(const DecisionDestinationKey& key) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(key.identifying);
  for (const std::string* part : {&key.first, &key.second, &key.third}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

struct RouteStore::Channels {
  // The policy watch starts at 1. The SDR route watch starts at 0, which is also the value
  // set_routing_test_overrides resets it to when it drops the SDR routes.
  CounterWatch forwarding_policy_generation = new_watch<std::uint64_t>(1);
  CounterWatch valve_sdr_route_generation = new_watch<std::uint64_t>(0);
};

RouteStore::RouteStore(PacketPathCells& packet_path, const ProbingStore& probing, TrafficSessionStore& sessions)
    : packet_path_(packet_path),
      probing_(probing),
      sessions_(sessions),
      client_preferences_(ClientPreferencesStore::in_memory()),
      channels_(std::make_unique<Channels>()) {}

RouteStore::~RouteStore() = default;

CounterWatch& RouteStore::forwarding_policy_generation() { return channels_->forwarding_policy_generation; }

WatchReceiver<std::uint64_t> RouteStore::subscribe_forwarding_policy_generation() {
  return channels_->forwarding_policy_generation.subscribe();
}

CounterWatch& RouteStore::valve_sdr_route_generation() { return channels_->valve_sdr_route_generation; }

// ---------------------------------------------------------------------------
// Comparison records

void RouteStore::store_comparison_record(Ipv4Bits key, ComparisonRecord record) {
  // Each change copies the current map, edits the copy and hands it to update as the next map.
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    ComparisonRecordMap next = current;
    next.insert_or_assign(key, record);
    return next;
  });
}

void RouteStore::remove_comparison_record(Ipv4Bits key) {
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    ComparisonRecordMap next = current;
    next.erase(key);
    return next;
  });
}

std::uint64_t RouteStore::clear_comparison_records() {
  std::uint64_t removed = 0;
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    // removed is the size of the map being replaced, so clearing three records reports 3.
    removed = current.size();
    return new_ipv4_map<ComparisonRecord>();
  });
  return removed;
}

void RouteStore::retain_comparison_records_with_routes(const DestinationRouteTable& routes) {
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    // Keeps only records whose destination still has a route. The new map is presized to the old
    // count.
    ComparisonRecordMap next = new_ipv4_map<ComparisonRecord>(current.size());
    for (const auto& [key, record] : current) {
      if (routes.find(key)) next.emplace(key, record);
    }
    return next;
  });
}

// ---------------------------------------------------------------------------
// Forwarding decisions

DecisionRecordRef RouteStore::direct_decision_record(const util::SocketAddress& destination,
                                                     ForwardingDecisionReason reason, std::string decision_id) const {
  // The record carries direct transport, provenance 1, the current time, the reason's name, the
  // current selection mode as evidence, and the destination's text form. decision_id may be empty,
  // as record_forwarding_decision passes it.
  auto record = std::make_shared<DecisionRecord>();
  record->set_selected_transport(kTransportDirect);
  record->set_provenance(1);
  record->set_decision_source("direct_route_policy");
  record->set_decision_reason(std::string(forwarding_decision_reason_name(reason)));
  record->set_decided_at_ms(unix_millis_now());
  record->set_decision_id(std::move(decision_id));
  record->mutable_evidence()->set_selection_mode(
      std::string(forwarding_selection_mode_name(forwarding_selection_mode())));
  record->mutable_route()->set_destination(destination.to_string());
  return record;
}

void RouteStore::record_forwarding_decision(const util::SocketAddress& destination, ForwardingDecisionReason reason,
                                            std::int32_t game_mode) {
  const auto key = destination.v4_bits();
  // IPv6 destinations are ignored: nothing is stored and no decision id is used up.
  if (!key) return;
  DecisionRecordRef record = direct_decision_record(destination, reason, {});
  // The numeric id keys the entry, separate from the empty decision_id string inside the record.
  const std::uint64_t decision_id = next_decision_id();
  packet_path_.store_destination_route(*key, decision_id, std::move(record), destination, game_mode, reason);
  // Sessions republish after the entry is stored, and the state revision advances afterwards.
  sessions_.republish_route_state();
  sessions_.advance_state_revision();
}

RouteEntry RouteStore::direct_entry_for_disabled_game_mode(const util::SocketAddress& destination,
                                                           std::int32_t game_mode,
                                                           std::shared_ptr<const std::string> detail,
                                                           std::uint64_t detail_len) {
  // This only builds the entry and leaves installing it to the caller. The record gets a new UUID
  // as its decision id, and the inline route gets marker 0.
  const std::uint64_t decision_id = next_decision_id();
  DecisionRecordRef record =
      direct_decision_record(destination, ForwardingDecisionReason::ClientPreferencesDisabled, util::new_uuid_v4());
  return RouteEntry{decision_id, std::move(record),
                    InlineRoute{destination, std::move(detail), detail_len, 0, game_mode,
                                ForwardingDecisionReason::ClientPreferencesDisabled}};
}

std::int32_t RouteStore::destination_game_mode(Ipv4Bits key) const {
  // A known SDR route's game mode wins. Otherwise an address in the relay catalogue counts as
  // matchmaking, and anything else is unknown.
  const auto store = valve_sdr_route_store_.load();
  if (const auto it = store->find(key); it != store->end()) return it->second.game_mode;
  if (probing_.sdr_relay_catalog().load()->relay_addresses.contains(key)) return kGameModeMatchmaking;
  return kGameModeUnknown;
}

std::optional<RouteEntry> RouteStore::begin_forwarding_decision(const util::SocketAddress& destination,
                                                                std::uint64_t decision_id,
                                                                std::uint64_t started_at_ms) {
  // The read lock is held for the whole call, so a policy change cannot land between judging the
  // mode and writing the entry.
  auto policy = forwarding_policy_lock_.read();
  const auto key = destination.v4_bits();
  if (!key) return std::nullopt;
  const std::int32_t game_mode = destination_game_mode(*key);
  // An unknown game mode goes ahead as long as any mode is enabled. A known mode needs its own
  // mode to be enabled.
  const bool enabled =
      game_mode == kGameModeUnknown ? !enabled_game_modes().empty() : is_game_mode_enabled(game_mode);
  if (enabled) {
    // When the mode is enabled, the destination waits as pending under the caller's decision id.
    // The caller gets none because no route has been decided yet.
    packet_path_.mark_destination_pending(*key, decision_id, started_at_ms);
    sessions_.republish_route_state();
    return std::nullopt;
  }
  // When the mode is disabled, the destination is decided direct at once. The stored entry takes a
  // new id from record_forwarding_decision, not the caller's decision_id.
  record_forwarding_decision(destination, ForwardingDecisionReason::ClientPreferencesDisabled, game_mode);
  auto entry = packet_path_.destination_route_entry(*key);
  // Only a decided entry goes back to the caller. An entry still found pending answers none.
  if (entry && entry->is_pending()) return std::nullopt;
  return entry;
}

bool RouteStore::clear_forwarding_decision(const util::SocketAddress& destination, std::uint64_t decision_id) {
  // The write lock keeps clearing apart from decisions running under the read lock.
  auto policy = forwarding_policy_lock_.write();
  const auto key = destination.v4_bits();
  if (!key) return false;
  // When the packet path reports nothing cleared, the comparison record stays and sessions are not
  // republished.
  if (!packet_path_.clear_destination_route(*key, decision_id)) return false;
  remove_comparison_record(*key);
  sessions_.republish_route_state();
  return true;
}

bool RouteStore::accept_forwarding_decision_entry(const util::SocketAddress& destination, std::uint64_t decision_id,
                                                  DecidedRoute route, DecisionRecordRef record) {
  const auto key = destination.v4_bits();
  if (!key) return false;
  const std::int32_t transport =
      std::holds_alternative<SharedRoute>(route) ? kTransportOverlay : kTransportDirect;
  // A record is dropped if its transport disagrees with the route, its provenance is not 1, or its
  // fields are incomplete. The route is still offered for acceptance without the record.
  if (record && !(record->selected_transport() == transport && record->provenance() == 1 &&
                  record_fields_complete(*record))) {
    record.reset();
  }
  const bool taken =
      packet_path_.accept_pending_destination_route(*key, decision_id, std::move(record), std::move(route));
  // Sessions republish only when the packet path actually took the route.
  if (taken) sessions_.republish_route_state();
  return taken;
}

bool RouteStore::accept_forwarding_decision_under_policy(const util::SocketAddress& destination,
                                                         std::uint64_t decision_id, DecidedRoute route,
                                                         DecisionRecordRef record,
                                                         const util::SocketAddress& decision_destination) {
  // The read lock keeps the acceptance and the comparison-record removal apart from any policy
  // change.
  auto policy = forwarding_policy_lock_.read();
  const bool taken = accept_forwarding_decision_entry(destination, decision_id, std::move(route), std::move(record));
  if (taken) {
    // The comparison record removed belongs to decision_destination, which can be a different
    // address from the destination the route is keyed by.
    if (const auto key = decision_destination.v4_bits()) remove_comparison_record(*key);
  }
  return taken;
}

// ---------------------------------------------------------------------------
// Decision records

bool RouteStore::register_decision_destination(std::uint64_t generation, const DecisionDestinationKey& key) {
  // An empty identifying string is never registered.
  if (key.identifying.empty()) return false;
  auto policy = forwarding_policy_lock_.write();
  // The check runs under the write lock, so the generation cannot move between the check and the
  // insert. An older generation is refused.
  if (current_forwarding_policy_generation() != generation) return false;
  {
    auto records = forwarding_decision_records_.write();
    // A key already registered counts as success and sends nothing. A new key gets a null slot for
    // store_first_forwarding_decision_record to fill.
    if (records->contains(key)) return true;
    records->emplace(key, nullptr);
  }
  // The unchanged generation is sent again after the records lock is released, so waiters re-read
  // the records.
  channels_->forwarding_policy_generation.send(current_forwarding_policy_generation());
  return true;
}

DecisionRecordRef RouteStore::forwarding_decision_record(const DecisionDestinationKey& key) const {
  auto records = forwarding_decision_records_.read();
  const auto it = records->find(key);
  return it == records->end() ? nullptr : it->second;
}

bool RouteStore::store_first_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                                        DecisionRecordRef record) {
  // The record is validated against its key before any lock is taken.
  if (!record || !record_fits_destination_key(*record, key)) return false;
  auto policy = forwarding_policy_lock_.read();
  if (current_forwarding_policy_generation() != generation) return false;
  {
    auto records = forwarding_decision_records_.write();
    const auto it = records->find(key);
    // Only a registered slot that is still null is filled. Unregistered keys and slots already
    // filled fail.
    if (it == records->end() || it->second) return false;
    it->second = std::move(record);
  }
  // Same value, new version: waiters re-read the records.
  channels_->forwarding_policy_generation.send(generation);
  return true;
}

bool RouteStore::replace_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                                    DecisionRecordRef record) {
  if (!record || !record_fits_destination_key(*record, key)) return false;
  // Unlike the first store, no policy lock is held here, and a slot that is already filled is
  // overwritten. The key must still be registered.
  if (current_forwarding_policy_generation() != generation) return false;
  auto records = forwarding_decision_records_.write();
  const auto it = records->find(key);
  if (it == records->end()) return false;
  it->second = std::move(record);
  return true;
}

// ---------------------------------------------------------------------------
// Forwarding policy

void RouteStore::bump_policy_generation_locked() {
  // Every caller holds forwarding_policy_lock_ for writing, so the new value and its send follow
  // any policy reads in progress.
  const std::uint64_t generation = saturating_increment(forwarding_policy_generation_value_);
  channels_->forwarding_policy_generation.send(generation);
}

std::optional<ForwardingSelectionModeChange> RouteStore::set_forwarding_selection_mode(ForwardingSelectionMode mode) {
  auto policy = forwarding_policy_lock_.write();
  // exchange installs the new mode and returns the old one in a single step. Setting the same mode
  // returns none and invalidates nothing.
  const ForwardingSelectionMode previous = forwarding_selection_mode_from_byte(
      forwarding_selection_mode_.exchange(static_cast<std::uint8_t>(mode), std::memory_order_acq_rel));
  if (previous == mode) return std::nullopt;

  // The generation moves first, so generation-checked writes for work begun under the old mode
  // fail. Then routes affected by the selection mode are invalidated and all comparison records
  // are dropped.
  bump_policy_generation_locked();
  sessions_.advance_state_revision();
  const InvalidationCounts counts = packet_path_.invalidate_destination_routes(InvalidationScope::SelectionMode);
  const std::uint64_t removed = clear_comparison_records();
  // Sessions republish only when some pending entry or decision was invalidated.
  if (counts.invalidated_pending != 0 || counts.invalidated_decisions != 0) sessions_.republish_route_state();
  TOLV_INFO(kTarget, "forwarding selection mode changed",
            {{"from", forwarding_selection_mode_name(previous)},
             {"to", forwarding_selection_mode_name(mode)},
             {"invalidated_pending", counts.invalidated_pending},
             {"invalidated_decisions", counts.invalidated_decisions},
             {"removed_comparison_records", removed}});
  return ForwardingSelectionModeChange{counts.invalidated_pending, counts.invalidated_decisions, removed, previous,
                                       mode};
}

std::optional<RoutingTestOverridesChange> RouteStore::set_routing_test_overrides(RoutingTestOverrides overrides) {
  auto policy = forwarding_policy_lock_.write();
  // Both bytes are compared in unpacked form, so two packed bytes that unpack the same count as no
  // change.
  const std::uint8_t previous_byte = routing_test_overrides_.load(std::memory_order_relaxed);
  const RoutingTestOverrides previous = RoutingTestOverrides::unpack(previous_byte);
  const std::uint8_t new_byte = overrides.pack();
  const RoutingTestOverrides current = RoutingTestOverrides::unpack(new_byte);
  if (current == previous) return std::nullopt;

  // Loss mitigation is set first. If that fails, the overrides are not stored and none is returned
  // even though they differ.
  if (auto copy = sessions_.set_loss_mitigation(64, current.disable_delayed_copy ? 64 : 0); !copy) {
    TOLV_ERROR(kTarget, "routing test copy settings unchanged", {{"error", copy.error()}});
    return std::nullopt;
  }
  routing_test_overrides_.store(new_byte, std::memory_order_release);
  sessions_.advance_state_revision();

  RoutingTestOverridesChange change{0, 0, 0, previous, current};
  // If the two packed bytes agree in their low six bits, the change comes back with zero counts
  // and no generation bump or invalidation.
  if (((previous_byte ^ new_byte) & 0x3fu) == 0) return change;

  const bool exact_changed = previous.exact_route_hops != current.exact_route_hops;
  // A change to the exact hop count drops every SDR route and resets its watch to 0. Watchers are
  // woken only if the value was not already 0.
  if (exact_changed) {
    valve_sdr_route_store_.store(new_ipv4_map<ValveSdrRouteEntry>());
    channels_->valve_sdr_route_generation.send_if_modified([](std::uint64_t& value) {
      if (value == 0) return false;
      value = 0;
      return true;
    });
  }
  bump_policy_generation_locked();
  // An exact-hop change invalidates with its own scope, and any other change in the low bits uses
  // the hop-filter scope.
  const InvalidationCounts counts = packet_path_.invalidate_destination_routes(
      exact_changed ? InvalidationScope::ExactHopCount : InvalidationScope::HopFilters);
  change.invalidated_pending = counts.invalidated_pending;
  change.invalidated_decisions = counts.invalidated_decisions;
  change.removed_comparison_records = clear_comparison_records();
  // The prober that republishing wakes reads the probed route: it is current by then.
  sessions_.refresh_active_route_probe_state();
  sessions_.republish_route_state();
  TOLV_INFO(kTarget, "routing test overrides changed",
            {{"previous_require_three_or_four_hops", previous.require_three_or_four_hops},
             {"exact_route_hops", current.exact_route_hops},
             {"require_three_or_four_hops", current.require_three_or_four_hops},
             {"previous_require_single_hop", previous.require_single_hop},
             {"previous_force_one_overlay_path", previous.force_one_overlay_path},
             {"require_single_hop", current.require_single_hop},
             {"force_one_overlay_path", current.force_one_overlay_path},
             {"invalidated_pending", change.invalidated_pending},
             {"invalidated_decisions", change.invalidated_decisions},
             {"removed_comparison_records", change.removed_comparison_records}});
  return change;
}

ForwardingPolicySnapshot RouteStore::forwarding_policy_snapshot() const {
  // The read lock makes the overrides, generation and mode all come from one policy state.
  auto policy = forwarding_policy_lock_.read();
  return ForwardingPolicySnapshot{routing_test_overrides(), current_forwarding_policy_generation(),
                                  forwarding_selection_mode()};
}

std::optional<std::expected<void, std::string>> RouteStore::apply_valve_sdr_routes_if_current(
    std::uint64_t generation, const std::function<std::expected<void, std::string>()>& record) const {
  auto policy = forwarding_policy_lock_.read();
  // The callback runs under the read lock, so the generation cannot change while it records. A
  // stale generation answers none without calling it.
  if (current_forwarding_policy_generation() != generation) return std::nullopt;
  return record();
}

// ---------------------------------------------------------------------------
// Client preferences

void RouteStore::set_client_preferences(std::unique_ptr<ClientPreferencesStore> store) {
  // The write lock keeps readers off the slot while the old store is destroyed, and reset releases
  // it before the new one is assigned.
  auto slot = client_preferences_.write();
  slot->reset();
  *slot = std::move(store);
}

std::vector<std::string> RouteStore::enabled_game_modes() const {
  auto slot = client_preferences_.read();
  return (*slot)->enabled_game_modes();
}

bool RouteStore::is_game_mode_enabled(std::int32_t game_mode) const {
  auto slot = client_preferences_.read();
  return (*slot)->is_game_mode_enabled(game_mode);
}

std::expected<std::vector<std::string>, std::string> RouteStore::set_enabled_game_modes(
    std::vector<std::string> modes) {
  // One change at a time from reading the old list to the end of the
  // invalidation: two interleaved changes could otherwise both compare
  // against the same old list and one of them would skip its invalidation.
  auto serial = game_modes_lock_.lock();
  const std::vector<std::string> before = enabled_game_modes();
  std::expected<std::vector<std::string>, std::string> saved;
  {
    auto slot = client_preferences_.read();
    // The save goes through the current store under a read lock. A failed save returns its error
    // before anything else changes.
    saved = (*slot)->save_client_preferences(modes);
  }
  if (!saved) return saved;
  sessions_.advance_state_revision();
  // The before and after lists both come from the store, not from the modes passed in.
  const std::vector<std::string> after = enabled_game_modes();

  GameModeChanges changes;
  changes.pendra = contains_mode(before, kGameModeNamePendra) != contains_mode(after, kGameModeNamePendra);
  changes.matchmaking =
      contains_mode(before, kGameModeNameMatchmaking) != contains_mode(after, kGameModeNameMatchmaking);
  // Only membership of the pendra and matchmaking names matters. Any other list change stops here
  // after the revision bump.
  if (!changes.pendra && !changes.matchmaking) return saved;

  auto policy = forwarding_policy_lock_.write();
  // From here the policy write lock is held. The generation moves, and every route shard is
  // reconciled against one snapshot of SDR routes, catalogue and enabled modes.
  bump_policy_generation_locked();
  const auto route_store = valve_sdr_route_store_.load();
  const auto relay_catalog = probing_.sdr_relay_catalog().load();
  const std::vector<std::string> enabled_now = enabled_game_modes();

  GameModeReconcileInputs inputs;
  inputs.changes = changes;
  inputs.no_game_mode_enabled = enabled_now.empty();
  inputs.route_store = route_store.get();
  inputs.relay_catalog = relay_catalog.get();
  // is_enabled judges against the enabled_now snapshot, not the live preferences.
  inputs.is_enabled = [&enabled_now](std::int32_t game_mode) { return mode_enabled_in(enabled_now, game_mode); };
  inputs.disabled_entry = [this](const util::SocketAddress& destination, std::int32_t game_mode,
                                 std::shared_ptr<const std::string> detail, std::uint64_t detail_len) {
    return direct_entry_for_disabled_game_mode(destination, game_mode, std::move(detail), detail_len);
  };
  auto& routes = packet_path_.destination_routes();
  for (std::size_t i = 0; i < kRouteShards; ++i) {
    routes.update_shard(i, [&](const DestinationRouteMap& current) -> std::optional<DestinationRouteMap> {
      // Empty shards are skipped by answering none.
      if (current.empty()) return std::nullopt;
      return reconcile_routes_with_game_modes(current, inputs);
    });
  }
  // Comparison records of destinations that reconciliation removed go too.
  retain_comparison_records_with_routes(routes);
  sessions_.republish_route_state();
  return saved;
}

// ---------------------------------------------------------------------------
// Test seams

void RouteStore::force_policy_generation_for_test(std::uint64_t generation) {
  // Sets the counter directly without sending on the watch, so subscribers are not woken.
  forwarding_policy_generation_value_.store(generation);
}

}  // namespace tolv::state
