#include "state/client_core_state.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"

namespace tolv::state {

namespace {

constexpr std::string_view kTarget = "tolv_service::state";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLossMitigationFlagBits = 0x7f;
constexpr std::uint64_t kLossMitigationRevisionStep = 128;

void warn_poisoned(std::string_view message) { TOLV_WARN(kTarget, message); }

template <class Guard>
void note_poison(const Guard& guard, std::string_view message) {
  if (guard.poisoned()) warn_poisoned(message);
}

// Hyphenated lower-case text of a random UUID version 4 from the OS source.
std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t thread_fast_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

bool contains_mode(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Enabled state of a game mode against a snapshot of the enabled list.
bool mode_enabled_in(const std::vector<std::string>& enabled, std::int32_t game_mode) {
  if (game_mode == kGameModeMatchmaking) return contains_mode(enabled, kGameModeNameMatchmaking);
  if (game_mode == kGameModePendra) return contains_mode(enabled, kGameModeNamePendra);
  return true;
}

// Fields a stored decision record must carry.
bool record_fields_complete(const DecisionRecord& record) {
  return record.decided_at_ms() != 0 && !record.decision_source().empty() && !record.decision_reason().empty();
}

bool record_fits_destination_key(const DecisionRecord& record, const DecisionDestinationKey& key) {
  return !record.route_fingerprint().empty() && record.route_fingerprint() == key.identifying &&
         (record.selected_transport() == kTransportDirect || record.selected_transport() == kTransportOverlay) &&
         (record.provenance() == 2 || record.provenance() == 3) && record_fields_complete(record);
}

std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = current == kU64Max ? kU64Max : current + 1;
    if (counter.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return next;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the public types

void RouteAnalyticsRecorder::set_route_analytics_user(std::optional<std::string> user_id) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(user_id);
}

std::optional<std::string> RouteAnalyticsRecorder::route_analytics_user() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

std::size_t DecisionDestinationKeyHash::operator()(const DecisionDestinationKey& key) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(key.identifying);
  for (const std::string* part : {&key.first, &key.second, &key.third}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// ---------------------------------------------------------------------------
// Construction

ClientCoreState::ClientCoreState(Private, std::uint64_t client_instance_id)
    : launch_id_(new_uuid_v4()),
      control_(ControlState{}),
      client_preferences_(ClientPreferencesStore::in_memory()),
      created_at_(std::chrono::steady_clock::now()),
      client_instance_id_(client_instance_id),
      random_seed_(thread_fast_random()) {}

std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id) {
  return std::make_shared<ClientCoreState>(ClientCoreState::Private{}, client_instance_id);
}

// ---------------------------------------------------------------------------
// Lifecycle and control state

std::expected<void, ClientCoreError> ClientCoreState::run_transition(std::string_view poison_message,
                                                                     bool needs_config, LifecycleTransition input,
                                                                     std::string_view reason) {
  {
    auto control = control_.write();
    note_poison(control, poison_message);
    if (needs_config && !control->client_config) return std::unexpected(ClientCoreError::not_configured());
    if (auto done = transition_lifecycle(*control, input, reason); !done) return done;
  }
  publish_lifecycle();
  return {};
}

std::expected<void, ConfigureError> ClientCoreState::configure(ClientConfig config) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned during configure");
    const ClientLifecycle current = control->lifecycle;
    if (current != ClientLifecycle::Idle && current != ClientLifecycle::Configured) {
      return std::unexpected(ConfigureError::invalid_lifecycle(current));
    }
    const PacketRelayMode requested = config.relay_mode();
    if (control->packet_relay_mode == 2) {
      control->packet_relay_mode = static_cast<std::uint8_t>(requested);
    } else if (control->packet_relay_mode != static_cast<std::uint8_t>(requested)) {
      return std::unexpected(ConfigureError::mode_locked(
          static_cast<PacketRelayMode>(control->packet_relay_mode), requested));
    }
    control->client_config = std::move(config);
    if (auto done = transition_lifecycle(*control, LifecycleTransition::configure(), "configure"); !done) {
      if (done.error().kind() == ClientCoreError::Kind::NotConfigured) {
        throw StateInvariantViolation(
            "internal error: entered unreachable code: configure does not require an existing config");
      }
      return std::unexpected(ConfigureError::invalid_lifecycle(done.error().state()));
    }
  }
  publish_lifecycle();
  return {};
}

ClientLifecycle ClientCoreState::lifecycle() const {
  auto control = control_.read();
  note_poison(control, "control lock poisoned reading lifecycle");
  return control->lifecycle;
}

std::expected<void, ClientCoreError> ClientCoreState::set_preparing() {
  return run_transition("control lock poisoned setting preparing", true, LifecycleTransition::start(), "start");
}

std::expected<void, ClientCoreError> ClientCoreState::retry_preparing() {
  return run_transition("control lock poisoned retrying preparing", true, LifecycleTransition::retry(), "retry");
}

std::expected<void, ClientCoreError> ClientCoreState::set_intercepting() {
  return run_transition("control lock poisoned setting intercepting", false, LifecycleTransition::intercept(),
                        "intercept");
}

std::expected<void, ClientCoreError> ClientCoreState::set_stopping() {
  return run_transition("control lock poisoned setting stopping", false, LifecycleTransition::stop(), "stop");
}

std::expected<void, ClientCoreError> ClientCoreState::set_configured() {
  return run_transition("control lock poisoned setting configured", true, LifecycleTransition::reset(),
                        "configured");
}

std::expected<void, ClientCoreError> ClientCoreState::set_ready() {
  return run_transition("control lock poisoned setting ready", false, LifecycleTransition::ready(), "ready");
}

std::expected<void, ClientCoreError> ClientCoreState::complete_preparation() {
  const bool capture_not_applied = !target_capture_applied();
  return run_transition("control lock poisoned completing preparation", false,
                        LifecycleTransition::prepare_complete(capture_not_applied), "prepare_complete");
}

void ClientCoreState::set_terminal_error(TerminalLifecycleError error) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting error");
    if (!transition_lifecycle(*control, LifecycleTransition::error(), terminal_error_code_name(error.error_code))) {
      throw StateInvariantViolation("error transition must be allowed from every lifecycle state");
    }
    control->error_message = std::move(error.message);
    control->error_type = static_cast<std::uint8_t>(error.error_type);
    control->error_code = static_cast<std::uint8_t>(error.error_code);
  }
  publish_lifecycle();
}

void ClientCoreState::set_error_message(std::string message) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting error message");
    control->error_message = std::move(message);
    control->error_type = kNoneByte;
    control->error_code = kNoneByte;
  }
  publish_lifecycle();
}

void ClientCoreState::clear_error_message() {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned clearing error message");
    if (control->error_slot_empty()) return;
    control->clear_error_slot();
  }
  publish_lifecycle();
}

void ClientCoreState::clear_nonterminal_error_message() {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned clearing nonterminal error message");
    if (control->lifecycle == ClientLifecycle::Errored || control->error_slot_empty()) return;
    control->clear_error_slot();
  }
  publish_lifecycle();
}

void ClientCoreState::set_control_plane_connection_state(std::uint8_t state, std::optional<std::string> detail) {
  {
    auto control = control_.write();
    note_poison(control, "control lock poisoned setting control-plane connection state");
    if (control->control_plane_connection_state == state && control->control_plane_connection_detail == detail) {
      return;
    }
    control->control_plane_connection_state = state;
    control->control_plane_connection_detail = std::move(detail);
  }
  publish_lifecycle();
}

void ClientCoreState::publish_lifecycle() {
  const ClientLifecycle current = lifecycle();
  lifecycle_is_preparing_.store(current == ClientLifecycle::Preparing, std::memory_order_relaxed);
  bump_watch_counter(lifecycle_generation_);
}

ControlSnapshot ClientCoreState::snapshot_control() const {
  ControlSnapshot snapshot;
  {
    auto control = control_.read();
    note_poison(control, "control lock poisoned on snapshot_control; recovering");
    snapshot.control_plane_detail = control->control_plane_connection_detail;
    snapshot.error_message = control->error_message;
    snapshot.config = control->client_config;
    snapshot.control_plane_state = control->control_plane_connection_state;
    snapshot.configured_mode = control->packet_relay_mode;
    snapshot.error_type = control->error_type;
    snapshot.error_code = control->error_code;
    snapshot.lifecycle = control->lifecycle;
  }
  snapshot.capture_disabled = !target_capture_applied();
  return snapshot;
}

std::optional<ClientConfig> ClientCoreState::runtime_config() const {
  auto control = control_.read();
  note_poison(control, "control lock poisoned reading runtime config");
  return control->client_config;
}

void ClientCoreState::set_target_capture_applied(bool applied) {
  if (target_capture_applied_.exchange(applied, std::memory_order_acq_rel) == applied) return;
  TOLV_INFO(kTarget, "target process capture applied", {{"target_process_capture", applied ? "enabled" : "disabled"}});
  publish_lifecycle();
}

void ClientCoreState::set_target_process_id(std::uint32_t process_id) {
  if (target_process_id_.exchange(process_id, std::memory_order_acq_rel) == process_id) return;
  publish_lifecycle();
}

// ---------------------------------------------------------------------------
// Target executable and run settings

std::string ClientCoreState::target_exe() const {
  auto exe = target_exe_.read();
  note_poison(exe, "target exe lock poisoned on read");
  return *exe;
}

void ClientCoreState::set_target_exe(std::string exe) {
  {
    auto current = target_exe_.write();
    note_poison(current, "target exe lock poisoned on write");
    *current = std::move(exe);
  }
  run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
}

void ClientCoreState::set_profile_id(std::uint32_t profile_id) {
  if (profile_id_.exchange(profile_id, std::memory_order_relaxed) != profile_id) {
    run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
    publish_lifecycle();
  }
  requested_profile_id_.store(profile_id, std::memory_order_relaxed);
}

void ClientCoreState::clear_profile_id() {
  if (profile_id_.exchange(0, std::memory_order_relaxed) != 0) {
    run_settings_revision_.fetch_add(1, std::memory_order_relaxed);
    publish_lifecycle();
  }
}

// ---------------------------------------------------------------------------
// Watch channels

void ClientCoreState::bump_watch_counter(CounterWatch& watch) {
  if (watch.receiver_count() == 0) return;
  watch.send_modify([](std::uint64_t& value) { ++value; });
}

void ClientCoreState::bump_activation_epoch(CounterWatch& epoch) {
  bool exhausted = false;
  epoch.send_if_modified([&](std::uint64_t& value) {
    if (value == kU64Max) {
      exhausted = true;
      return false;
    }
    ++value;
    return true;
  });
  if (exhausted) throw StateInvariantViolation("active route activation epoch exhausted");
}

// ---------------------------------------------------------------------------
// Packet path

std::optional<RouteEntry> ClientCoreState::destination_route(const util::SocketAddress& destination) const {
  const auto key = destination.v4_bits();
  if (!key) return std::nullopt;
  return destination_route_entry(*key);
}

std::optional<RouteEntry> ClientCoreState::destination_route_entry(Ipv4Bits destination) const {
  const auto routes = destination_routes_.load();
  const auto it = routes->find(destination);
  if (it == routes->end()) return std::nullopt;
  return it->second;
}

bool ClientCoreState::is_bypassed(Ipv4Bits destination) const {
  if (sdr_enabled_.load(std::memory_order_relaxed)) return false;
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(destination >> 24),
                                         static_cast<std::uint8_t>(destination >> 16),
                                         static_cast<std::uint8_t>(destination >> 8),
                                         static_cast<std::uint8_t>(destination)};
  return bypass::bypass_contains(*bypass_ranges_.load(), bytes);
}

std::optional<JitterStamp> ClientCoreState::forward_jitter_buffer_stamp(MonotonicInstant now) const {
  const std::uint16_t word = send_stamp_setting_.load(std::memory_order_relaxed);
  if ((word & 0x100u) == 0) return std::nullopt;
  const auto elapsed = now > created_at_ ? now - created_at_ : MonotonicInstant::duration::zero();
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  return JitterStamp{static_cast<std::uint32_t>((nanos / 10'000) % (1u << 24)), static_cast<std::uint8_t>(word & 0xffu)};
}

// ---------------------------------------------------------------------------
// Per-destination route updates

void ClientCoreState::store_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                                              const util::SocketAddress& destination, std::int32_t game_mode,
                                              ForwardingDecisionReason reason) {
  const RouteEntry entry{decision_id, std::move(record),
                         InlineRoute{destination, nullptr, 0, 0, game_mode, reason}};
  destination_routes_.update([&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    next.insert_or_assign(key, entry);
    return next;
  });
}

void ClientCoreState::mark_destination_pending(Ipv4Bits key, std::uint64_t decision_id,
                                               std::uint64_t started_at_ms) {
  const RouteEntry entry{decision_id, nullptr, PendingRoute{started_at_ms}};
  destination_routes_.update([&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    next.insert_or_assign(key, entry);
    return next;
  });
}

bool ClientCoreState::clear_destination_route(Ipv4Bits key, std::uint64_t decision_id) {
  bool removed = false;
  destination_routes_.update([&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    const auto it = next.find(key);
    removed = it != next.end() && it->second.decision_id == decision_id;
    if (removed) next.erase(it);
    return next;
  });
  return removed;
}

InvalidationCounts ClientCoreState::invalidate_destination_routes(InvalidationScope scope) {
  InvalidationCounts counts;
  destination_routes_.update([&](const DestinationRouteMap& current) {
    return tolv::state::invalidate_destination_routes(current, scope, counts);
  });
  return counts;
}

bool ClientCoreState::accept_pending_destination_route(Ipv4Bits key, std::uint64_t decision_id,
                                                       DecisionRecordRef record, DecidedRoute route) {
  RouteEntry decided{decision_id, std::move(record), PendingRoute{}};
  std::visit([&](auto&& r) { decided.route = std::move(r); }, std::move(route));
  bool accepted = false;
  destination_routes_.update([&](const DestinationRouteMap& current) {
    DestinationRouteMap next = current;
    const auto it = next.find(key);
    accepted = it != next.end() && it->second.is_pending() && it->second.decision_id == decision_id;
    if (accepted) it->second = decided;
    return next;
  });
  return accepted;
}

void ClientCoreState::store_comparison_record(Ipv4Bits key, ComparisonRecord record) {
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    ComparisonRecordMap next = current;
    next.insert_or_assign(key, record);
    return next;
  });
}

void ClientCoreState::remove_comparison_record(Ipv4Bits key) {
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    ComparisonRecordMap next = current;
    next.erase(key);
    return next;
  });
}

std::uint64_t ClientCoreState::clear_comparison_records() {
  std::uint64_t removed = 0;
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    removed = current.size();
    return new_ipv4_map<ComparisonRecord>();
  });
  return removed;
}

void ClientCoreState::retain_comparison_records_with_routes(const DestinationRouteMap& routes) {
  comparison_records_.update([&](const ComparisonRecordMap& current) {
    ComparisonRecordMap next = new_ipv4_map<ComparisonRecord>(current.size());
    for (const auto& [key, record] : current) {
      if (routes.contains(key)) next.emplace(key, record);
    }
    return next;
  });
}

// ---------------------------------------------------------------------------
// Forwarding decisions

DecisionRecordRef ClientCoreState::direct_decision_record(const util::SocketAddress& destination,
                                                          ForwardingDecisionReason reason,
                                                          std::string decision_id) const {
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

void ClientCoreState::record_forwarding_decision(const util::SocketAddress& destination,
                                                 ForwardingDecisionReason reason, std::int32_t game_mode) {
  const auto key = destination.v4_bits();
  if (!key) return;
  DecisionRecordRef record = direct_decision_record(destination, reason, {});
  const std::uint64_t decision_id = next_decision_id();
  store_destination_route(*key, decision_id, std::move(record), destination, game_mode, reason);
  republish_route_state();
}

RouteEntry ClientCoreState::direct_entry_for_disabled_game_mode(const util::SocketAddress& destination,
                                                                std::int32_t game_mode,
                                                                std::shared_ptr<const std::string> detail,
                                                                std::uint64_t detail_len) {
  const std::uint64_t decision_id = next_decision_id();
  DecisionRecordRef record =
      direct_decision_record(destination, ForwardingDecisionReason::ClientPreferencesDisabled, new_uuid_v4());
  return RouteEntry{decision_id, std::move(record),
                    InlineRoute{destination, std::move(detail), detail_len, 0, game_mode,
                                ForwardingDecisionReason::ClientPreferencesDisabled}};
}

std::int32_t ClientCoreState::destination_game_mode(Ipv4Bits key) const {
  const auto store = valve_sdr_route_store_.load();
  if (const auto it = store->find(key); it != store->end()) return it->second.game_mode;
  if (sdr_relay_catalog_.load()->relay_addresses.contains(key)) return kGameModeMatchmaking;
  return kGameModeUnknown;
}

std::optional<RouteEntry> ClientCoreState::begin_forwarding_decision(const util::SocketAddress& destination,
                                                                     std::uint64_t decision_id,
                                                                     std::uint64_t started_at_ms) {
  auto policy = forwarding_policy_lock_.read();
  const auto key = destination.v4_bits();
  if (!key) return std::nullopt;
  const std::int32_t game_mode = destination_game_mode(*key);
  const bool enabled =
      game_mode == kGameModeUnknown ? !enabled_game_modes().empty() : is_game_mode_enabled(game_mode);
  if (enabled) {
    mark_destination_pending(*key, decision_id, started_at_ms);
    republish_route_state();
    return std::nullopt;
  }
  record_forwarding_decision(destination, ForwardingDecisionReason::ClientPreferencesDisabled, game_mode);
  auto entry = destination_route_entry(*key);
  if (entry && entry->is_pending()) return std::nullopt;
  return entry;
}

bool ClientCoreState::clear_forwarding_decision(const util::SocketAddress& destination, std::uint64_t decision_id) {
  auto policy = forwarding_policy_lock_.write();
  const auto key = destination.v4_bits();
  if (!key) return false;
  if (!clear_destination_route(*key, decision_id)) return false;
  remove_comparison_record(*key);
  republish_route_state();
  return true;
}

bool ClientCoreState::accept_forwarding_decision_entry(const util::SocketAddress& destination,
                                                       std::uint64_t decision_id, DecidedRoute route,
                                                       DecisionRecordRef record) {
  const auto key = destination.v4_bits();
  if (!key) return false;
  const std::int32_t transport =
      std::holds_alternative<SharedRoute>(route) ? kTransportOverlay : kTransportDirect;
  if (record && !(record->selected_transport() == transport && record->provenance() == 1 &&
                  record_fields_complete(*record))) {
    record.reset();
  }
  const bool taken = accept_pending_destination_route(*key, decision_id, std::move(record), std::move(route));
  if (taken) republish_route_state();
  return taken;
}

bool ClientCoreState::accept_forwarding_decision_under_policy(const util::SocketAddress& destination,
                                                              std::uint64_t decision_id, DecidedRoute route,
                                                              DecisionRecordRef record,
                                                              const util::SocketAddress& decision_destination) {
  auto policy = forwarding_policy_lock_.read();
  const bool taken = accept_forwarding_decision_entry(destination, decision_id, std::move(route), std::move(record));
  if (taken) {
    if (const auto key = decision_destination.v4_bits()) remove_comparison_record(*key);
  }
  return taken;
}

bool ClientCoreState::register_decision_destination(std::uint64_t generation, const DecisionDestinationKey& key) {
  if (key.identifying.empty()) return false;
  auto policy = forwarding_policy_lock_.write();
  if (current_forwarding_policy_generation() != generation) return false;
  {
    auto records = forwarding_decision_records_.write();
    if (records->contains(key)) return true;
    records->emplace(key, nullptr);
  }
  forwarding_policy_generation_.send(current_forwarding_policy_generation());
  return true;
}

DecisionRecordRef ClientCoreState::forwarding_decision_record(const DecisionDestinationKey& key) const {
  auto records = forwarding_decision_records_.read();
  const auto it = records->find(key);
  return it == records->end() ? nullptr : it->second;
}

bool ClientCoreState::store_first_forwarding_decision_record(std::uint64_t generation,
                                                             const DecisionDestinationKey& key,
                                                             DecisionRecordRef record) {
  if (!record || !record_fits_destination_key(*record, key)) return false;
  auto policy = forwarding_policy_lock_.read();
  if (current_forwarding_policy_generation() != generation) return false;
  {
    auto records = forwarding_decision_records_.write();
    const auto it = records->find(key);
    if (it == records->end() || it->second) return false;
    it->second = std::move(record);
  }
  // Same value, new version: waiters re-read the records.
  forwarding_policy_generation_.send(generation);
  return true;
}

bool ClientCoreState::replace_forwarding_decision_record(std::uint64_t generation,
                                                         const DecisionDestinationKey& key,
                                                         DecisionRecordRef record) {
  if (!record || !record_fits_destination_key(*record, key)) return false;
  if (current_forwarding_policy_generation() != generation) return false;
  auto records = forwarding_decision_records_.write();
  const auto it = records->find(key);
  if (it == records->end()) return false;
  it->second = std::move(record);
  return true;
}

// ---------------------------------------------------------------------------
// Forwarding policy

void ClientCoreState::bump_policy_generation_locked() {
  const std::uint64_t generation = saturating_increment(forwarding_policy_generation_value_);
  forwarding_policy_generation_.send(generation);
}

std::optional<ForwardingSelectionModeChange> ClientCoreState::set_forwarding_selection_mode(
    ForwardingSelectionMode mode) {
  auto policy = forwarding_policy_lock_.write();
  const ForwardingSelectionMode previous = forwarding_selection_mode_from_byte(
      forwarding_selection_mode_.exchange(static_cast<std::uint8_t>(mode), std::memory_order_acq_rel));
  if (previous == mode) return std::nullopt;

  bump_policy_generation_locked();
  const InvalidationCounts counts = invalidate_destination_routes(InvalidationScope::SelectionMode);
  const std::uint64_t removed = clear_comparison_records();
  if (counts.invalidated_pending != 0 || counts.invalidated_decisions != 0) republish_route_state();
  TOLV_INFO(kTarget, "forwarding selection mode changed",
            {{"from", forwarding_selection_mode_name(previous)},
             {"to", forwarding_selection_mode_name(mode)},
             {"invalidated_pending", counts.invalidated_pending},
             {"invalidated_decisions", counts.invalidated_decisions},
             {"removed_comparison_records", removed}});
  return ForwardingSelectionModeChange{counts.invalidated_pending, counts.invalidated_decisions, removed, previous,
                                       mode};
}

std::optional<RoutingTestOverridesChange> ClientCoreState::set_routing_test_overrides(
    RoutingTestOverrides overrides) {
  auto policy = forwarding_policy_lock_.write();
  const std::uint8_t previous_byte = routing_test_overrides_.load(std::memory_order_relaxed);
  const RoutingTestOverrides previous = RoutingTestOverrides::unpack(previous_byte);
  const std::uint8_t new_byte = overrides.pack();
  const RoutingTestOverrides current = RoutingTestOverrides::unpack(new_byte);
  if (current == previous) return std::nullopt;

  if (auto copy = set_loss_mitigation(64, current.disable_delayed_copy ? 64 : 0); !copy) {
    TOLV_ERROR(kTarget, "routing test copy settings unchanged", {{"error", copy.error()}});
    return std::nullopt;
  }
  routing_test_overrides_.store(new_byte, std::memory_order_release);

  RoutingTestOverridesChange change{0, 0, 0, previous, current};
  if (((previous_byte ^ new_byte) & 0x3fu) == 0) return change;

  const bool exact_changed = previous.exact_route_hops != current.exact_route_hops;
  if (exact_changed) {
    valve_sdr_route_store_.store(new_ipv4_map<ValveSdrRouteEntry>());
    valve_sdr_route_generation_.send_if_modified([](std::uint64_t& value) {
      if (value == 0) return false;
      value = 0;
      return true;
    });
  }
  bump_policy_generation_locked();
  const InvalidationCounts counts =
      invalidate_destination_routes(exact_changed ? InvalidationScope::ExactHopCount : InvalidationScope::HopFilters);
  change.invalidated_pending = counts.invalidated_pending;
  change.invalidated_decisions = counts.invalidated_decisions;
  change.removed_comparison_records = clear_comparison_records();
  republish_route_state();
  refresh_active_route_probe_state();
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

ForwardingPolicySnapshot ClientCoreState::forwarding_policy_snapshot() const {
  auto policy = forwarding_policy_lock_.read();
  return ForwardingPolicySnapshot{routing_test_overrides(), current_forwarding_policy_generation(),
                                  forwarding_selection_mode()};
}

void ClientCoreState::republish_route_state() {
  {
    auto route_state = route_state_.lock();
    refresh_active_route_details(route_state);
  }
  bump_watch_counter(active_route_generation_);
}

std::expected<void, std::string> ClientCoreState::set_loss_mitigation(std::uint8_t clear_mask, std::uint8_t bits) {
  auto route_state = route_state_.lock();
  std::uint64_t word = route_details_config_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t low = word & kLossMitigationFlagBits;
    const std::uint64_t new_low = (bits | (low & ~std::uint64_t{clear_mask})) & kLossMitigationFlagBits;
    if (new_low == low) break;
    if ((word >> 7) == (kU64Max >> 7)) return std::unexpected(std::string("loss mitigation revision exhausted"));
    const std::uint64_t next = ((word & ~kLossMitigationFlagBits) + kLossMitigationRevisionStep) | new_low;
    if (route_details_config_.compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
      break;
    }
  }
  refresh_active_route_details(route_state);
  return {};
}

// ---------------------------------------------------------------------------
// Client preferences

void ClientCoreState::set_client_preferences(std::unique_ptr<ClientPreferencesStore> store) {
  auto slot = client_preferences_.write();
  slot->reset();
  *slot = std::move(store);
}

std::vector<std::string> ClientCoreState::enabled_game_modes() const {
  auto slot = client_preferences_.read();
  return (*slot)->enabled_game_modes();
}

bool ClientCoreState::is_game_mode_enabled(std::int32_t game_mode) const {
  auto slot = client_preferences_.read();
  return (*slot)->is_game_mode_enabled(game_mode);
}

std::expected<std::vector<std::string>, std::string> ClientCoreState::set_enabled_game_modes(
    std::vector<std::string> modes) {
  // One change at a time from reading the old list to the end of the
  // invalidation: two interleaved changes could otherwise both compare
  // against the same old list and one of them would skip its invalidation.
  auto serial = game_modes_lock_.lock();
  const std::vector<std::string> before = enabled_game_modes();
  std::expected<std::vector<std::string>, std::string> saved;
  {
    auto slot = client_preferences_.read();
    saved = (*slot)->save_client_preferences(modes);
  }
  if (!saved) return saved;
  const std::vector<std::string> after = enabled_game_modes();

  GameModeChanges changes;
  changes.pendra = contains_mode(before, kGameModeNamePendra) != contains_mode(after, kGameModeNamePendra);
  changes.matchmaking =
      contains_mode(before, kGameModeNameMatchmaking) != contains_mode(after, kGameModeNameMatchmaking);
  if (!changes.pendra && !changes.matchmaking) return saved;

  auto policy = forwarding_policy_lock_.write();
  bump_policy_generation_locked();
  const auto route_store = valve_sdr_route_store_.load();
  const auto relay_catalog = sdr_relay_catalog_.load();
  const std::vector<std::string> enabled_now = enabled_game_modes();

  GameModeReconcileInputs inputs;
  inputs.changes = changes;
  inputs.no_game_mode_enabled = enabled_now.empty();
  inputs.route_store = route_store.get();
  inputs.relay_catalog = relay_catalog.get();
  inputs.is_enabled = [&enabled_now](std::int32_t game_mode) { return mode_enabled_in(enabled_now, game_mode); };
  inputs.disabled_entry = [this](const util::SocketAddress& destination, std::int32_t game_mode,
                                 std::shared_ptr<const std::string> detail, std::uint64_t detail_len) {
    return direct_entry_for_disabled_game_mode(destination, game_mode, std::move(detail), detail_len);
  };
  const auto published = destination_routes_.update(
      [&](const DestinationRouteMap& current) { return reconcile_routes_with_game_modes(current, inputs); });
  retain_comparison_records_with_routes(*published.published);
  republish_route_state();
  return saved;
}

// ---------------------------------------------------------------------------
// Route analytics

void ClientCoreState::install_route_analytics_recorder(std::shared_ptr<RouteAnalyticsRecorder> recorder) {
  auto route_state = route_state_.lock();
  recorder->set_route_analytics_user(route_state->signed_in_user_id);
  if (recorder_raw_.load(std::memory_order_acquire) != nullptr) {
    throw StateInvariantViolation("route analytics recorder already installed");
  }
  recorder_ = std::move(recorder);
  recorder_raw_.store(recorder_.get(), std::memory_order_release);
  update_route_analytics(route_state);
}

std::shared_ptr<RouteAnalyticsRecorder> ClientCoreState::route_analytics_recorder() const {
  if (recorder_raw_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return recorder_;
}

}  // namespace tolv::state
