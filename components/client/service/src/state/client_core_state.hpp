#pragma once

// The one shared state store of the service. Built once, shared by reference
// count with every task; never replaced. Each group of fields carries its own
// synchronisation so that the packet path never waits for the control side:
//
//   control lock        lifecycle, configuration, error slot, connection state
//   swappable cells     read on every packet without a lock (see swap_cell.hpp)
//   watch channels      change counters; published after the control lock is released
//   forwarding policy   selection mode, routing test overrides and the policy
//                       generation, ordered by `forwarding_policy_lock`
//
// Lock order: game-modes lock, then forwarding-policy lock, then the
// preferences lock, the decision records lock or the route-state mutex; the
// control lock is never held across another lock of the store or a watch's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "state/bypass_trie.hpp"
#include "state/lifecycle.hpp"
#include "state/net.hpp"
#include "state/preferences.hpp"
#include "state/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"

namespace tolv::state {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// An internal invariant of the store broke; it ends the calling task.
class StateInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The control-plane API session, immutable once published.
struct ApiSession {
  std::uint8_t kind = 0;  // 0 refreshable bearer token, 1 static credential
  std::string access_token;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::string base_url;
};

// Hands route changes to the route-analytics pipeline. The telemetry side
// attaches its queue; the store keeps the signed-in user id current in it.
class RouteAnalyticsRecorder {
 public:
  void set_route_analytics_user(std::optional<std::string> user_id);
  std::optional<std::string> route_analytics_user() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_id_;
};

// Route-analytics state of the active route, under the `route_state` mutex.
struct RouteState {
  std::optional<std::string> signed_in_user_id;
};

// Destination of a measurement job or waiting-measurement generation; the
// identifying text is the route fingerprint its decision record must carry.
struct DecisionDestinationKey {
  std::string first;
  std::string second;
  std::string third;
  std::string identifying;
  friend bool operator==(const DecisionDestinationKey&, const DecisionDestinationKey&) = default;
};

struct DecisionDestinationKeyHash {
  std::size_t operator()(const DecisionDestinationKey& key) const noexcept;
};

struct ForwardingPolicySnapshot {
  RoutingTestOverrides overrides;
  std::uint64_t generation = 0;
  ForwardingSelectionMode selection_mode = ForwardingSelectionMode::Automatic;
};

struct RoutingTestOverridesChange {
  std::uint64_t invalidated_pending = 0;
  std::uint64_t invalidated_decisions = 0;
  std::uint64_t removed_comparison_records = 0;
  RoutingTestOverrides previous;
  RoutingTestOverrides current;
};

struct ForwardingSelectionModeChange {
  std::uint64_t invalidated_pending = 0;
  std::uint64_t invalidated_decisions = 0;
  std::uint64_t removed_comparison_records = 0;
  ForwardingSelectionMode previous = ForwardingSelectionMode::Automatic;
  ForwardingSelectionMode current = ForwardingSelectionMode::Automatic;
};

// A finished decision handed to the store: through the overlay (shared route
// record) or direct.
using DecidedRoute = std::variant<SharedRoute, InlineRoute>;

struct JitterStamp {
  std::uint32_t stamp = 0;  // 24-bit count of 10-microsecond units since construction
  std::uint8_t delay_ms = 0;
};

class ClientCoreState {
  struct Private {};

 public:
  using CounterWatch = WatchSender<std::uint64_t>;

  ClientCoreState(Private, std::uint64_t client_instance_id);
  ClientCoreState(const ClientCoreState&) = delete;
  ClientCoreState& operator=(const ClientCoreState&) = delete;

  // ---- identity ---------------------------------------------------------
  const std::string& launch_id() const { return launch_id_; }
  std::uint64_t client_instance_id() const { return client_instance_id_; }
  std::uint64_t random_seed() const { return random_seed_; }
  MonotonicInstant created_at() const { return created_at_; }

  // ---- lifecycle and control state ------------------------------------
  std::expected<void, ConfigureError> configure(ClientConfig config);
  ClientLifecycle lifecycle() const;
  std::expected<void, ClientCoreError> set_preparing();
  std::expected<void, ClientCoreError> retry_preparing();
  std::expected<void, ClientCoreError> set_intercepting();
  std::expected<void, ClientCoreError> set_stopping();
  std::expected<void, ClientCoreError> set_configured();
  std::expected<void, ClientCoreError> set_ready();
  std::expected<void, ClientCoreError> complete_preparation();
  // Enters errored and stores the error (two names, one operation).
  void set_terminal_error(TerminalLifecycleError error);
  void set_error(TerminalLifecycleError error) { set_terminal_error(std::move(error)); }
  void set_error_message(std::string message);
  void clear_error_message();
  void clear_nonterminal_error_message();
  void set_control_plane_connection_state(std::uint8_t state, std::optional<std::string> detail);
  void mark_control_plane_connected(std::optional<std::string> detail) {
    set_control_plane_connection_state(1, std::move(detail));
  }
  void reset_control_plane_connection() { set_control_plane_connection_state(0, std::nullopt); }
  // Re-reads the lifecycle and wakes the lifecycle watchers.
  void publish_lifecycle();
  ControlSnapshot snapshot_control() const;
  std::optional<ClientConfig> runtime_config() const;
  // Read by the data-plane loop without a lock.
  bool is_lifecycle_preparing() const { return lifecycle_is_preparing_.load(std::memory_order_relaxed); }

  bool target_capture_applied() const { return target_capture_applied_.load(std::memory_order_acquire); }
  void set_target_capture_applied(bool applied);

  // ---- target executable and run settings ------------------------------
  std::string target_exe() const;
  void set_target_exe(std::string exe);
  void set_profile_id(std::uint32_t profile_id);
  void clear_profile_id();
  std::uint32_t profile_id() const { return profile_id_.load(std::memory_order_relaxed); }
  std::uint32_t requested_profile_id() const { return requested_profile_id_.load(std::memory_order_relaxed); }
  std::uint32_t run_settings_revision() const { return run_settings_revision_.load(std::memory_order_relaxed); }

  // ---- watch channels -------------------------------------------------
  CounterWatch& lifecycle_generation() { return lifecycle_generation_; }
  CounterWatch& routing_generation() { return routing_generation_; }
  CounterWatch& active_route_generation() { return active_route_generation_; }
  CounterWatch& active_route_activation_epoch() { return active_route_activation_epoch_; }
  CounterWatch& valve_sdr_route_generation() { return valve_sdr_route_generation_; }
  CounterWatch& forwarding_policy_generation() { return forwarding_policy_generation_; }
  WatchReceiver<std::uint64_t> subscribe_forwarding_policy_generation() {
    return forwarding_policy_generation_.subscribe();
  }
  // Stores value + 1 and wakes the receivers, only while one exists.
  static void bump_watch_counter(CounterWatch& watch);
  void bump_routing_generation() { bump_watch_counter(routing_generation_); }
  // Always stores; throws StateInvariantViolation at the largest value.
  static void bump_activation_epoch(CounterWatch& epoch);

  // ---- packet path: no lock, no allocation ----------------------------
  std::optional<RouteEntry> destination_route(const SocketAddr& destination) const;
  std::optional<RouteEntry> destination_route_entry(Ipv4Bits destination) const;
  // False while bypassing is switched off (SDR mode); else the trie decides.
  bool is_bypassed(Ipv4Bits destination) const;
  bool destination_in_bypass(Ipv4Bits destination) const { return is_bypassed(destination); }
  std::optional<JitterStamp> forward_jitter_buffer_stamp(MonotonicInstant now) const;
  // Low byte the delay in milliseconds, bit 8 set while the buffer is active.
  void set_send_stamp_setting(std::uint16_t word) { send_stamp_setting_.store(word, std::memory_order_relaxed); }
  std::uint16_t send_stamp_setting() const { return send_stamp_setting_.load(std::memory_order_relaxed); }
  void set_sdr_enabled(bool enabled) { sdr_enabled_.store(enabled, std::memory_order_relaxed); }
  bool sdr_enabled() const { return sdr_enabled_.load(std::memory_order_relaxed); }

  // ---- swappable cells ------------------------------------------------
  SwapCell<DestinationRouteMap>& destination_routes() { return destination_routes_; }
  const SwapCell<DestinationRouteMap>& destination_routes() const { return destination_routes_; }
  SwapCell<ComparisonRecordMap>& comparison_records() { return comparison_records_; }
  SwapCell<ValveSdrRouteStore>& valve_sdr_route_store() { return valve_sdr_route_store_; }
  SwapCell<SdrRelayCatalog>& sdr_relay_catalog() { return sdr_relay_catalog_; }
  SwapCell<BypassTrie>& bypass_ranges() { return bypass_ranges_; }
  SwapCell<std::shared_ptr<const ApiSession>>& api_session() { return api_session_; }
  std::shared_ptr<const ApiSession> current_api_session() const { return *api_session_.load(); }

  // ---- per-destination route updates ----------------------------------
  // Next id of the process-wide decision counter (starts at 0, never reused).
  std::uint64_t next_decision_id() { return decision_id_counter_.fetch_add(1, std::memory_order_relaxed); }
  void store_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                               const SocketAddr& destination, std::int32_t game_mode,
                               ForwardingDecisionReason reason);
  void mark_destination_pending(Ipv4Bits key, std::uint64_t decision_id, std::uint64_t started_at_ms);
  // Removes the entry only when it carries this decision id.
  bool clear_destination_route(Ipv4Bits key, std::uint64_t decision_id);
  InvalidationCounts invalidate_destination_routes(InvalidationScope scope);
  // Replaces the pending entry of this decision with the decided one.
  bool accept_pending_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                                        DecidedRoute route);
  void store_comparison_record(Ipv4Bits key, ComparisonRecord record);
  void remove_comparison_record(Ipv4Bits key);
  // Publishes an empty map; answers how many records the old one held.
  std::uint64_t clear_comparison_records();
  void retain_comparison_records_with_routes(const DestinationRouteMap& routes);

  // ---- forwarding decisions -------------------------------------------
  // A direct decision that needs no decision task (bypass, preferences off).
  void record_forwarding_decision(const SocketAddr& destination, ForwardingDecisionReason reason,
                                  std::int32_t game_mode);
  // Data plane, for a destination without a usable decision: the immediate
  // entry when its game mode is off, else none after marking it pending.
  std::optional<RouteEntry> begin_forwarding_decision(const SocketAddr& destination, std::uint64_t decision_id,
                                                      std::uint64_t started_at_ms);
  bool clear_forwarding_decision(const SocketAddr& destination, std::uint64_t decision_id);
  bool accept_forwarding_decision_entry(const SocketAddr& destination, std::uint64_t decision_id, DecidedRoute route,
                                        DecisionRecordRef record);
  bool accept_forwarding_decision_under_policy(const SocketAddr& destination, std::uint64_t decision_id,
                                               DecidedRoute route, DecisionRecordRef record,
                                               const SocketAddr& decision_destination);
  RouteEntry direct_entry_for_disabled_game_mode(const SocketAddr& destination, std::int32_t game_mode,
                                                 std::shared_ptr<const std::string> detail,
                                                 std::uint64_t detail_len);

  bool register_decision_destination(std::uint64_t generation, const DecisionDestinationKey& key);
  // The stored record (shared, immutable), or none.
  DecisionRecordRef forwarding_decision_record(const DecisionDestinationKey& key) const;
  bool store_first_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                              DecisionRecordRef record);
  bool replace_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                          DecisionRecordRef record);

  // ---- forwarding policy ----------------------------------------------
  std::optional<ForwardingSelectionModeChange> set_forwarding_selection_mode(ForwardingSelectionMode mode);
  ForwardingSelectionMode forwarding_selection_mode() const {
    return forwarding_selection_mode_from_byte(forwarding_selection_mode_.load(std::memory_order_relaxed));
  }
  std::optional<RoutingTestOverridesChange> set_routing_test_overrides(RoutingTestOverrides overrides);
  RoutingTestOverrides routing_test_overrides() const {
    return RoutingTestOverrides::unpack(routing_test_overrides_.load(std::memory_order_relaxed));
  }
  ForwardingPolicySnapshot forwarding_policy_snapshot() const;
  std::uint64_t current_forwarding_policy_generation() const {
    return forwarding_policy_generation_value_.load(std::memory_order_acquire);
  }
  // Refreshes what is derived from the routing inputs and wakes the
  // active-route watchers.
  void republish_route_state();

  // Loss-mitigation word: bit 0 always set, bits 1-5 manual delay + 1, bit 6
  // delayed copy disabled, bits 7-63 settings revision.
  std::expected<void, std::string> set_loss_mitigation(std::uint8_t clear_mask, std::uint8_t bits);
  std::uint64_t loss_mitigation_word() const { return route_details_config_.load(std::memory_order_acquire); }
  LossMitigationView loss_mitigation_settings() const { return loss_mitigation_view(loss_mitigation_word()); }

  // ---- client preferences ---------------------------------------------
  void set_client_preferences(std::unique_ptr<ClientPreferencesStore> store);
  std::expected<std::vector<std::string>, std::string> set_enabled_game_modes(std::vector<std::string> modes);
  std::vector<std::string> enabled_game_modes() const;
  bool is_game_mode_enabled(std::int32_t game_mode) const;

  // ---- route analytics ------------------------------------------------
  // Once per process; a second call throws StateInvariantViolation.
  void install_route_analytics_recorder(std::shared_ptr<RouteAnalyticsRecorder> recorder);
  std::shared_ptr<RouteAnalyticsRecorder> route_analytics_recorder() const;

 private:
  std::expected<void, ClientCoreError> run_transition(std::string_view poison_message, bool needs_config,
                                                      LifecycleTransition input, std::string_view reason);
  void bump_policy_generation_locked();
  std::int32_t destination_game_mode(Ipv4Bits key) const;
  DecisionRecordRef direct_decision_record(const SocketAddr& destination, ForwardingDecisionReason reason,
                                           std::string decision_id) const;

  // Fields that own resources.
  std::string launch_id_;
  std::atomic<RouteAnalyticsRecorder*> recorder_raw_{nullptr};
  std::shared_ptr<RouteAnalyticsRecorder> recorder_;
  PoisonRwLock<ControlState> control_;
  PoisonRwLock<std::unique_ptr<ClientPreferencesStore>> client_preferences_;
  PoisonMutex<bool> game_modes_lock_{false};
  CounterWatch active_route_generation_ = new_watch<std::uint64_t>(0);
  CounterWatch active_route_activation_epoch_ = new_watch<std::uint64_t>(0);
  CounterWatch lifecycle_generation_ = new_watch<std::uint64_t>(0);
  CounterWatch routing_generation_ = new_watch<std::uint64_t>(0);
  CounterWatch valve_sdr_route_generation_ = new_watch<std::uint64_t>(0);
  SwapCell<std::shared_ptr<const ApiSession>> api_session_{std::shared_ptr<const ApiSession>()};
  SwapCell<BypassTrie> bypass_ranges_;
  SwapCell<DestinationRouteMap> destination_routes_{new_ipv4_map<RouteEntry>()};
  PoisonRwLock<std::unordered_map<DecisionDestinationKey, DecisionRecordRef, DecisionDestinationKeyHash>>
      forwarding_decision_records_;
  CounterWatch forwarding_policy_generation_ = new_watch<std::uint64_t>(1);
  PoisonRwLock<std::string> target_exe_;
  PoisonMutex<RouteState> route_state_;
  SwapCell<ValveSdrRouteStore> valve_sdr_route_store_{new_ipv4_map<ValveSdrRouteEntry>()};
  SwapCell<ComparisonRecordMap> comparison_records_{new_ipv4_map<ComparisonRecord>()};
  SwapCell<SdrRelayCatalog> sdr_relay_catalog_;

  // Plain fields.
  MonotonicInstant created_at_;
  std::uint64_t client_instance_id_;
  std::uint64_t random_seed_;
  std::atomic<std::uint64_t> decision_id_counter_{0};
  std::atomic<std::uint64_t> forwarding_policy_generation_value_{1};
  std::atomic<std::uint64_t> route_details_config_{1};
  std::atomic<std::uint32_t> profile_id_{0};
  std::atomic<std::uint32_t> requested_profile_id_{0};
  std::atomic<std::uint32_t> run_settings_revision_{1};
  PoisonRwLock<bool> forwarding_policy_lock_{false};
  std::atomic<bool> lifecycle_is_preparing_{false};
  std::atomic<bool> target_capture_applied_{false};
  std::atomic<bool> sdr_enabled_{false};
  std::atomic<std::uint8_t> forwarding_selection_mode_{1};
  std::atomic<std::uint8_t> routing_test_overrides_{0};
  std::atomic<std::uint16_t> send_stamp_setting_{10};

  friend std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id);
  friend struct ClientCoreStateTestAccess;  // tests poison the locks through it
};

// The store of this process; shared by reference count.
std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id);

}  // namespace tolv::state
