/*
 * Publishes and maintains the active-route record held by TrafficSessionStore. A publication
 * claims the session report in the registry, logs identity changes, swaps the lateness recorder,
 * stamps the access network type and stores the record with a copy plan derived from the
 * loss-mitigation word. It then refreshes the probed route, the copy plan and route analytics, and
 * bumps the watch counters. The loss-mitigation word packs seven flag bits under a revision
 * counter and is changed by compare-and-swap. The route_state lock is taken before the registry
 * lock wherever both are held.
 */
#include <limits>

#include <google/protobuf/util/message_differencer.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "state/control/control_store.hpp"
#include "state/log_target.hpp"
#include "state/packet_path/packet_path_cells.hpp"
#include "state/probing/probing_store.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/routes/route_store.hpp"
#include "state/route_lookups.hpp"
#include "state/sessions/traffic_fields.hpp"
#include "state/sessions/traffic_session_store.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::state {

namespace {

// The low seven bits of the loss-mitigation word are flags, and the bits above them count
// revisions, so a step of 128 adds one revision. Example: word 0x185 holds flags 5 and revision 3.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLossMitigationFlagBits = 0x7f;
constexpr std::uint64_t kLossMitigationRevisionStep = 128;

// Only overlay and direct count as activated; waiting and any other value do not.
bool activated_state(std::int32_t state) { return state == kActiveRouteOverlay || state == kActiveRouteDirect; }

// Kinds outside 0..3 are logged as 0, so -1 or 7 appear as 0.
std::int32_t logged_destination_kind(std::int32_t kind) { return kind >= 0 && kind < 4 ? kind : 0; }

// The parts of a record whose change is worth a log line.
bool same_route_identity(const ActiveRoute& a, const ActiveRoute& b) {
  // Route entries, egress node and copy plan are left out, so a change limited to them writes no
  // log line.
  return a.state() == b.state() && a.traffic_session_id() == b.traffic_session_id() &&
         a.session_id() == b.session_id() && a.game_server_addr() == b.game_server_addr() &&
         a.destination_kind() == b.destination_kind() && a.destination_pop_id() == b.destination_pop_id();
}

void log_route_change(const ActiveRoute& previous, const ActiveRoute& next) {
  TOLV_INFO(kTarget, "active route state changed",
            {{"from", active_route_state_name(previous.state())},
             {"to", active_route_state_name(next.state())},
             {"transport", active_route_transport_name(next.state())},
             {"dst", next.game_server_addr()},
             {"traffic_session_id", next.traffic_session_id()},
             {"session_id", next.session_id()},
             {"destination_kind", logged_destination_kind(next.destination_kind())},
             {"destination_pop_id", next.destination_pop_id()},
             {"valve_pop", next.valve_pop_code()},
             {"egress_node", next.egress_node_id()}});
}

// Two absent plans are equal. Two present plans are compared field by field, so a rebuilt plan
// with the same content counts as unchanged.
bool same_plan(const std::optional<CurrentCopyPlan>& plan, const ActiveRoute& route) {
  if (!plan) return !route.has_current_copy_plan();
  return route.has_current_copy_plan() &&
         google::protobuf::util::MessageDifferencer::Equals(*plan, route.current_copy_plan());
}

// A present plan is moved into the record, and an absent one clears the record's plan.
void apply_plan(ActiveRoute& route, std::optional<CurrentCopyPlan> plan) {
  if (plan) {
    *route.mutable_current_copy_plan() = std::move(*plan);
  } else {
    route.clear_current_copy_plan();
  }
}

// The explanation of the deciding forwarding decision, as the active route carries it.
std::optional<DecisionRecord> active_route_decision_record(const DecisionRecord* explanation,
                                                           const ActiveRoute& record) {
  // Waiting and unspecified records never carry an explanation.
  if (explanation == nullptr || !activated_state(record.state())) return std::nullopt;
  // The explanation must have selected the transport the record actually uses, so an overlay
  // decision attached to a direct record is dropped.
  const std::int32_t transport = record.state() == kActiveRouteOverlay ? kTransportOverlay : kTransportDirect;
  if (explanation->selected_transport() != transport) return std::nullopt;
  DecisionRecord copy = *explanation;
  // Provenance 1 is what update_route_analytics requires before it reports the decision id with a
  // transport event.
  copy.set_provenance(1);
  copy.set_route_fingerprint(route_fingerprint(record));
  copy.clear_measurement_job_id();
  return copy;
}

// The overlay route a direct route to a Valve relay would take: the route
// section of the record replaced from the relay's best bundle.
std::optional<ActiveRoute> valve_relay_candidate(const ActiveRoute& active, const ValveSdrRouteStore& store,
                                                 const RoutingTestOverrides& overrides) {
  // The relay store is keyed by IPv4 bits, so an unparsable address, an address without v4 bits or
  // an empty store gives no candidate.
  const auto server = util::parse_socket_address(active.game_server_addr());
  if (!server || !server->v4_bits() || store.empty()) return std::nullopt;
  const auto entry = store.find(*server->v4_bits());
  if (entry == store.end()) return std::nullopt;
  // When no bundle is selected under the current test overrides, there is nothing to probe.
  const RouteBundle* bundle = select_best_bundle(entry->second, overrides);
  if (bundle == nullptr) return std::nullopt;
  // The copy keeps the direct record's state and identity fields. Only the hops and the egress
  // node come from the bundle.
  ActiveRoute candidate = active;
  candidate.clear_route_entries();
  for (const RouteBundleRoute& route : bundle->routes) {
    auto* hop = candidate.add_route_entries();
    hop->set_route_id(route.route_id);
    hop->set_entry_node_id(route.first_node_id);
    hop->set_hop_count(route.hop_count);
  }
  candidate.set_egress_node_id(bundle->egress_node_id);
  return candidate;
}

}  // namespace

// Exposes the same filtering to callers outside this file.
std::optional<DecisionRecord> explain_selection(const DecisionRecord* summary, const ActiveRoute& record) {
  return active_route_decision_record(summary, record);
}

std::string_view active_route_state_name(std::int32_t state) {
  switch (state) {
    case kActiveRouteWaiting: return "waiting";
    case kActiveRouteOverlay: return "overlay";
    case kActiveRouteDirect: return "direct";
    default: return "unspecified";
  }
}

// Waiting has a state name but no transport, so it maps to "none" here.
std::string_view active_route_transport_name(std::int32_t state) {
  switch (state) {
    case kActiveRouteOverlay: return "overlay";
    case kActiveRouteDirect: return "direct";
    default: return "none";
  }
}

// ---------------------------------------------------------------------------
// Publication

CounterWatch& TrafficSessionStore::active_route_generation() { return fields_->active_route_generation; }

CounterWatch& TrafficSessionStore::active_route_activation_epoch() { return fields_->active_route_activation_epoch; }

CounterWatch& TrafficSessionStore::state_revision() { return fields_->state_revision; }

// The counter is incremented in place through send_modify.
void TrafficSessionStore::advance_state_revision() {
  fields_->state_revision.send_modify([](std::uint64_t& value) { ++value; });
}

// The publication runs in a fixed order: registry claim, report and route-window bookkeeping,
// lateness recorder, record store. After that come the epoch and probe refresh, the plan and
// analytics refresh, and the counter bumps.
void TrafficSessionStore::publish_active_route_state(ActiveRoute record,
                                                     std::optional<util::SocketAddress> game_server) {
  // The route_state lock is held to the end, so the details and analytics refresh below see the
  // record this call stores.
  auto route_state = route_state_.lock();
  // A poisoned lock is only warned about, and publication goes on.
  if (route_state.poisoned()) TOLV_WARN(kTarget, "route state lock poisoned publishing active route");
  const std::int32_t state = record.state();
  const StateClock& clock = *fields_->clock;
  {
    auto registry = fields_->registry.lock();
    if (registry.poisoned()) TOLV_WARN(kTarget, "session registry lock poisoned publishing active route");
    // A rejected claim returns before anything is stored or any counter moves.
    if (!registry->claim_session_report(record)) {
      TOLV_WARN(kTarget, "active route publication rejected",
                {{"traffic_session_id", record.traffic_session_id()}, {"state", active_route_state_name(state)}});
      return;
    }
    const MonotonicInstant now = clock.now();
    const auto previous = active_route_.load();
    // The previous record is read before this call replaces it.
    if (!same_route_identity(*previous, record)) log_route_change(*previous, record);

    const auto origin = fields_->active_route_origin_context.load();
    registry->begin_session_report(record, *origin, unix_millis(clock));
    // The route window closes only when the fingerprint differs, so republishing the same route
    // keeps it open.
    if (route_fingerprint(*previous) != route_fingerprint(record)) registry->close_route_window(now);
    registry->update_report_route_state(record, now);

    const std::string& id = record.traffic_session_id();
    // A recorder is opened only for a named overlay or direct session. A waiting publication
    // leaves the current recorder untouched.
    if (!id.empty() && activated_state(state)) {
      const LatenessRecorderRef current = *fields_->lateness_recorder.load();
      // A new recorder is made only when none exists or the existing one belongs to another
      // session, and only when a game server address is known.
      if (!(current && current->traffic_session_id() == id) && game_server) {
        LatenessRecorderFactory factory;
        {
          // The factory is copied under hooks_mutex and called after the lock is released.
          std::lock_guard hooks(fields_->hooks_mutex);
          factory = fields_->lateness_factory;
        }
        // The fresh recorder is stored before the old one is closed. If the factory is missing or
        // returns null, the old recorder stays open and in place.
        if (LatenessRecorderRef fresh = factory ? factory(id, *game_server) : nullptr) {
          fields_->lateness_recorder.store(std::move(fresh));
          if (current) current->close();
        }
      }
    }

    const auto& report = registry->current();
    // The access network type is taken only from a report of this same session that has one;
    // otherwise the field is 0.
    const bool own_report = !id.empty() && report.traffic_session_id == id && report.access_network_type;
    record.set_client_reported_access_network_type(own_report ? static_cast<std::int32_t>(*report.access_network_type)
                                                              : 0);
    active_route_.update([&](const ActiveRoute&) {
      ActiveRoute next = record;
      // The copy plan is derived from the current loss-mitigation word in the same step that
      // stores the record.
      apply_plan(next, derive_active_route_details(next, loss_mitigation_word()));
      return next;
    });
  }
  // Only overlay and direct publications advance the activation epoch and the probing activation
  // count.
  if (activated_state(state)) {
    bump_activation_epoch(fields_->active_route_activation_epoch);
    probing_.active_route_activation_count().send_modify([](std::uint64_t& value) { ++value; });
  }
  // This must follow the store, because it reads active_route_ to pick the probed route.
  refresh_active_route_probe_state();
  refresh_active_route_details(route_state);
  // The generation is bumped even when refresh_active_route_details already bumped it.
  bump_watch_counter(fields_->active_route_generation);
  advance_state_revision();
}

// The record is built from scratch, so fields of the previous record do not carry over.
void TrafficSessionStore::publish_direct_active_route(const util::SocketAddress& game_server,
                                                      std::string traffic_session_id,
                                                      const DirectRouteDestination& destination,
                                                      const DecisionRecord* explanation) {
  ActiveRoute record;
  record.set_state(kActiveRouteDirect);
  record.set_traffic_session_id(std::move(traffic_session_id));
  record.set_target_process(control_.target_exe());
  record.set_game_server_addr(game_server.to_string());
  record.set_destination_pop_id(destination.destination_pop_id);
  record.set_destination_kind(static_cast<std::int32_t>(destination.destination_kind));
  record.set_direct_reason(static_cast<std::int32_t>(destination.direct_reason));
  record.set_route_fallback_reason(static_cast<std::int32_t>(destination.route_fallback_reason));
  record.set_target_pid(control_.requested_profile_id());
  record.set_selected_at_ms(unix_millis(*fields_->clock));
  // An explanation is attached only when it selected the direct transport.
  if (auto decision = active_route_decision_record(explanation, record)) {
    *record.mutable_selection_explanation() = std::move(*decision);
  }
  // The address is re-parsed from the stored string. If parsing fails, no lateness recorder can be
  // opened for the route.
  auto parsed = util::parse_socket_address(record.game_server_addr());
  publish_active_route_state(std::move(record), parsed ? std::optional<util::SocketAddress>(*parsed) : std::nullopt);
}

void TrafficSessionStore::publish_waiting_active_route() {
  // The waiting record carries only its state and an empty session id, so publication opens no
  // lateness recorder for it.
  ActiveRoute record;
  record.set_state(kActiveRouteWaiting);
  publish_active_route_state(std::move(record), std::nullopt);
}

// A plan exists only for a named overlay route whose explanation has a decision id. The packet
// path must also hold a settled entry for the same server with that same decision id; any mismatch
// yields no plan.
std::optional<CurrentCopyPlan> TrafficSessionStore::derive_active_route_details(const ActiveRoute& record,
                                                                                std::uint64_t word) const {
  if (record.state() != kActiveRouteOverlay || record.traffic_session_id().empty() ||
      !record.has_selection_explanation() || record.selection_explanation().decision_id().empty()) {
    return std::nullopt;
  }
  const std::string& decision_id = record.selection_explanation().decision_id();
  const auto server = util::parse_socket_address(record.game_server_addr());
  if (!server) return std::nullopt;
  const auto entry = packet_path_.destination_route(*server);
  if (!entry || entry->is_pending() || !entry->record || entry->record->decision_id() != decision_id) {
    return std::nullopt;
  }
  // The settings revision goes both on the plan and on its loss-mitigation observation. The manual
  // delay is set only when the view holds one.
  const LossMitigationView settings = loss_mitigation_view(word);
  CurrentCopyPlan plan;
  plan.set_decision_id(decision_id);
  plan.set_settings_revision(settings.settings_revision);
  auto* observation = plan.mutable_loss_mitigation();
  if (settings.manual_delay_ms) observation->set_manual_delay_ms(*settings.manual_delay_ms);
  observation->set_settings_revision(settings.settings_revision);
  observation->set_effective_delay_ms(settings.effective_delay_ms);
  return plan;
}

// The plan is recomputed against the stored record. The generation is bumped only when the plan
// differs, but analytics are updated on every call.
void TrafficSessionStore::refresh_active_route_details(PoisonMutex<RouteState>::Guard& route_state) {
  bool changed = false;
  active_route_.update([&](const ActiveRoute& current) -> std::optional<ActiveRoute> {
    auto plan = derive_active_route_details(current, loss_mitigation_word());
    changed = !same_plan(plan, current);
    if (!changed) return std::nullopt;
    ActiveRoute next = current;
    apply_plan(next, std::move(plan));
    return next;
  });
  if (changed) bump_watch_counter(fields_->active_route_generation);
  update_route_analytics(route_state);
}

// Nothing is emitted without an installed recorder, and the last-sent events stay as they were.
void TrafficSessionStore::update_route_analytics(PoisonMutex<RouteState>::Guard& route_state) {
  const auto recorder = route_analytics_recorder();
  if (!recorder) return;
  RouteState& analytics = *route_state;
  const auto current = active_route_.load();
  const ActiveRoute& route = *current;
  const std::string& id = route.traffic_session_id();
  // A finished session clears both last-sent events and emits nothing.
  if (is_traffic_session_finished(id)) {
    analytics.last_overlay_detail.reset();
    analytics.last_transport.reset();
    return;
  }
  // Recording needs analytics enabled, a signed-in user and a session id. When it is off, both
  // last-sent events are cleared below, so turning it back on re-emits them.
  const bool recording = analytics.analytics_enabled && analytics.signed_in_user_id && !id.empty();
  const std::uint64_t now_ms = unix_millis(*fields_->clock);

  if (recording && route.state() == kActiveRouteOverlay && route.has_current_copy_plan() &&
      !route.current_copy_plan().decision_id().empty()) {
    const CurrentCopyPlan& plan = route.current_copy_plan();
    if (!plan.has_loss_mitigation()) {
      analytics.last_overlay_detail.reset();
    } else {
      OverlayDetailRouteEvent detail;
      detail.traffic_session_id = id;
      detail.decision_id = plan.decision_id();
      detail.settings_revision = plan.loss_mitigation().settings_revision();
      detail.manual_delay_tag = plan.loss_mitigation().has_manual_delay_ms() ? kManualDelaySet : kManualDelayNotSet;
      detail.effective_delay_ms = plan.loss_mitigation().effective_delay_ms();
      const auto& last = analytics.last_overlay_detail;
      // An event equal to the last one in all five fields is not sent again.
      const bool repeated = last && last->traffic_session_id == detail.traffic_session_id &&
                            last->decision_id == detail.decision_id &&
                            last->settings_revision == detail.settings_revision &&
                            last->manual_delay_tag == detail.manual_delay_tag &&
                            last->effective_delay_ms == detail.effective_delay_ms;
      if (!repeated) {
        // The previous delay values are filled only for the same session and decision. Example:
        // effective delay 20 then 30 under one decision sends 30 with previous 20.
        if (last && last->traffic_session_id == id && last->decision_id == detail.decision_id) {
          detail.previous_manual_delay_tag = last->manual_delay_tag;
          detail.previous_effective_delay_ms = last->effective_delay_ms;
        }
        // The session start falls back to the route's selection time when the store has none.
        detail.session_started_at_ms = traffic_session_started_at(id).value_or(route.selected_at_ms());
        // The detail is remembered whether or not the recorder accepts it.
        analytics.last_overlay_detail = detail;
        recorder->record_route_event(RouteEvent{std::move(detail), 0, std::nullopt}, now_ms);
      }
    }
  } else {
    analytics.last_overlay_detail.reset();
  }

  if (recording && activated_state(route.state())) {
    TransportRouteEvent event;
    event.traffic_session_id = id;
    // Transport 2 is overlay and 1 is direct, matching the transport the decision record selected.
    event.transport = route.state() == kActiveRouteOverlay ? 2 : 1;
    if (route.has_selection_explanation()) {
      const DecisionRecord& explanation = route.selection_explanation();
      if (!explanation.decision_id().empty() && explanation.selected_transport() == event.transport &&
          explanation.provenance() == 1) {
        event.decision_id = explanation.decision_id();
      }
    }
    // A transport event the recorder refuses clears the last-sent value, so the next update tries
    // it again.
    if (analytics.last_transport != event) {
      if (recorder->record_route_event(RouteEvent{event, 0, std::nullopt}, now_ms)) {
        analytics.last_transport = std::move(event);
      } else {
        analytics.last_transport.reset();
      }
    }
  } else {
    analytics.last_transport.reset();
  }
}

// Enabling or disabling takes effect at once, through a fresh analytics pass under the same lock.
void TrafficSessionStore::set_session_reporting_enabled(bool enabled) {
  auto route_state = route_state_.lock();
  route_state->analytics_enabled = enabled;
  update_route_analytics(route_state);
}

// The generation is bumped after the lock is released, whether or not the plan changed.
void TrafficSessionStore::republish_route_state() {
  {
    auto route_state = route_state_.lock();
    refresh_active_route_details(route_state);
  }
  bump_watch_counter(fields_->active_route_generation);
}

// The new flags are bits OR the current flags without clear_mask, cut to seven bits. Example:
// flags 5, clear_mask 1, bits 2 gives (2 | 4) = 6.
std::expected<void, std::string> TrafficSessionStore::set_loss_mitigation(std::uint8_t clear_mask, std::uint8_t bits) {
  auto route_state = route_state_.lock();
  std::uint64_t word = route_details_config_.load(std::memory_order_acquire);
  bool changed = false;
  for (;;) {
    const std::uint64_t low = word & kLossMitigationFlagBits;
    const std::uint64_t new_low = (bits | (low & ~std::uint64_t{clear_mask})) & kLossMitigationFlagBits;
    // Unchanged flags leave the word and its revision alone.
    if (new_low == low) break;
    // When every revision bit is already set, the call fails before the word is changed.
    if ((word >> 7) == (kU64Max >> 7)) return std::unexpected(std::string("loss mitigation revision exhausted"));
    const std::uint64_t next = ((word & ~kLossMitigationFlagBits) + kLossMitigationRevisionStep) | new_low;
    // When the weak exchange fails, word is reloaded and the new flags are recomputed from it.
    if (route_details_config_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
      changed = true;
      break;
    }
  }
  // The plan is refreshed even without a change; the state revision moves only when the word
  // changed.
  refresh_active_route_details(route_state);
  if (changed) advance_state_revision();
  return {};
}

// Stores the word directly, with no revision step and no refresh.
void TrafficSessionStore::force_loss_mitigation_word_for_test(std::uint64_t word) { route_details_config_.store(word); }

// ---------------------------------------------------------------------------
// Route analytics

void TrafficSessionStore::install_route_analytics_recorder(std::shared_ptr<RouteAnalyticsRecorder> recorder) {
  auto route_state = route_state_.lock();
  recorder->set_route_analytics_user(route_state->signed_in_user_id);
  // A second installation throws StateInvariantViolation.
  if (recorder_raw_.load(std::memory_order_acquire) != nullptr) {
    throw StateInvariantViolation("route analytics recorder already installed");
  }
  recorder_ = std::move(recorder);
  // The raw pointer is published with release only after recorder_ is set.
  // route_analytics_recorder reads it with acquire, so a non-null pointer means recorder_ is
  // ready.
  recorder_raw_.store(recorder_.get(), std::memory_order_release);
  // The current route is reported to the new recorder at once.
  update_route_analytics(route_state);
}

std::shared_ptr<RouteAnalyticsRecorder> TrafficSessionStore::route_analytics_recorder() const {
  // Returns null until a recorder has been installed.
  if (recorder_raw_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return recorder_;
}

void TrafficSessionStore::set_desktop_user_id(const std::optional<std::string>& user_id) {
  bool changed = false;
  {
    auto route_state = route_state_.lock();
    // The comparison is made before the assignment, so setting the same user again counts as no
    // change.
    changed = route_state->signed_in_user_id != user_id;
    route_state->signed_in_user_id = user_id;
    if (auto recorder = route_analytics_recorder()) recorder->set_route_analytics_user(user_id);
    update_route_analytics(route_state);
  }
  // The route_state lock is released before the registry lock is taken.
  auto registry = fields_->registry.lock();
  // The evidence gathered for the previous user is not the new user's.
  if (changed) reset_user_bound_state(*fields_, *registry);
  // The report user is set even when it is unchanged.
  registry->set_report_user(user_id);
}

// ---------------------------------------------------------------------------
// The route the active-route quality prober measures

void TrafficSessionStore::refresh_active_route_probe_state() {
  // The candidate is computed outside the registry lock from snapshots of the active route, relay
  // store and overrides. The loop retries when any of them has changed by the time the lock is
  // held.
  for (;;) {
    const auto active = active_route_.load();
    const auto store = routes_.valve_sdr_route_store().load();
    const RoutingTestOverrides overrides = routes_.routing_test_overrides();
    std::optional<ActiveRoute> candidate;
    // An overlay route is probed as it is, and a direct route through its relay candidate. Any
    // other state probes nothing.
    if (active->state() == kActiveRouteOverlay) {
      candidate = *active;
    } else if (active->state() == kActiveRouteDirect) {
      candidate = valve_relay_candidate(*active, *store, overrides);
    }
    {
      auto registry = fields_->registry.lock();
      if (registry.poisoned()) TOLV_WARN(kTarget, "session registry lock poisoned refreshing probed route");
      // The snapshots are compared by what load returns. A replacement during the computation
      // forces another pass.
      if (!(active_route_.load() == active) || !(routes_.valve_sdr_route_store().load() == store) ||
          routes_.routing_test_overrides() != overrides) {
        continue;
      }
      const auto previous = fields_->quality_probed_route.load();
      const auto previous_target = *previous ? active_route_probe_target(**previous) : std::nullopt;
      const auto candidate_target = candidate ? active_route_probe_target(*candidate) : std::nullopt;
      // The route window closes only when the probe target changes, including a change to or from
      // no target.
      if (previous_target != candidate_target) registry->close_route_window(fields_->clock->now());
      fields_->quality_probed_route.store(std::move(candidate));
    }
    // The probe generation is bumped on every completed call, even when the target did not change.
    bump_watch_counter(fields_->alternative_route_probe_generation);
    return;
  }
}

SwapCell<std::optional<ActiveRoute>>& TrafficSessionStore::quality_probed_route() {
  return fields_->quality_probed_route;
}

CounterWatch& TrafficSessionStore::alternative_route_probe_generation() {
  return fields_->alternative_route_probe_generation;
}

}  // namespace tolv::state
