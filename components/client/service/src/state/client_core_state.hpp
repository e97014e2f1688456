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

#include "rt/rwlock.hpp"
#include "bypass/bypass.hpp"
#include "state/chaos_state.hpp"
#include "state/first_mile.hpp"
#include "state/lifecycle.hpp"
#include "state/net.hpp"
#include "state/packet_analysis_registry.hpp"
#include "state/preferences.hpp"
#include "state/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"
#include "state/valve_sdr.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "state/active_route.hpp"
#include "state/api_session.hpp"
#include "state/capture_state.hpp"
#include "state/clock.hpp"
#include "state/route_events.hpp"

namespace tolv::session_report {
class SessionReportStore;
struct SessionPersistenceEntry;
}  // namespace tolv::session_report

namespace corvan::client::session_telemetry::v1 {
class ActiveRoute;
class IndividualPathQuality;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::state {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The record of how the current game traffic travels (WatchActiveRoute).
using ActiveRoute = ::corvan::client::session_telemetry::v1::ActiveRoute;
// `ActiveRoute::state` values.
inline constexpr std::int32_t kActiveRouteWaiting = 1;
inline constexpr std::int32_t kActiveRouteOverlay = 2;
inline constexpr std::int32_t kActiveRouteDirect = 3;
using IndividualPathQuality = ::corvan::client::session_telemetry::v1::IndividualPathQuality;

// An internal invariant of the store broke; it ends the calling task.
class StateInvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Hands route changes to the route-analytics pipeline. The telemetry side
// attaches its queue; the store keeps the signed-in user id current in it.
class RouteAnalyticsRecorder {
 public:
  // Without a queue every event counts as refused by a closed queue.
  RouteAnalyticsRecorder() = default;
  explicit RouteAnalyticsRecorder(rt::mpsc::Sender<RouteEvent> queue) : queue_(std::move(queue)) {}

  void set_route_analytics_user(std::optional<std::string> user_id);
  std::optional<std::string> route_analytics_user() const;

  // Stamps the event with the wall-clock time and the user id and queues it
  // without waiting; a full or closed queue drops it with a WARN.
  bool record_route_event(RouteEvent event, std::uint64_t now_ms);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> user_id_;
  std::optional<rt::mpsc::Sender<RouteEvent>> queue_;
};

// Route-analytics state of the active route, under the `route_state` mutex.
struct RouteState {
  std::optional<std::string> signed_in_user_id;
  // The last route events sent for the active route.
  std::optional<OverlayDetailRouteEvent> last_overlay_detail;
  std::optional<TransportRouteEvent> last_transport;
  bool analytics_enabled = false;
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
  // The process id a run's configuration named; 0 until one does. A run that
  // names none leaves it alone.
  std::uint32_t target_process_id() const { return target_process_id_.load(std::memory_order_acquire); }
  // Wakes the lifecycle watchers when the id changes.
  void set_target_process_id(std::uint32_t process_id);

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
  std::optional<RouteEntry> destination_route(const util::SocketAddress& destination) const;
  std::optional<RouteEntry> destination_route_entry(Ipv4Bits destination) const;
  // False while bypassing is switched off (SDR mode); else the trie decides.
  bool is_bypassed(Ipv4Bits destination) const;
  bool destination_in_bypass(Ipv4Bits destination) const { return is_bypassed(destination); }
  std::optional<JitterStamp> forward_jitter_buffer_stamp(MonotonicInstant now) const;
  // Low byte the delay in milliseconds, bit 8 set while the buffer is active.
  void set_send_stamp_setting(std::uint16_t word) { send_stamp_setting_.store(word, std::memory_order_relaxed); }
  std::uint16_t send_stamp_setting() const { return send_stamp_setting_.load(std::memory_order_relaxed); }
  // The local API's change, in one compare-and-swap so that the data plane never reads
  // a mix: the delay and bit 9 (enabled) replaced, bit 10 kept, bit 8 = enabled and
  // bit 10, every other bit clear. Answers the word stored.
  std::uint16_t update_forward_jitter_buffer(bool enabled, std::uint8_t delay_ms) {
    std::uint16_t word = send_stamp_setting_.load(std::memory_order_relaxed);
    for (;;) {
      const bool kept = (word & 0x400u) != 0;
      const auto next = static_cast<std::uint16_t>(delay_ms | (enabled ? 0x200u : 0u) | (kept ? 0x400u : 0u) |
                                                   (enabled && kept ? 0x100u : 0u));
      if (send_stamp_setting_.compare_exchange_weak(word, next, std::memory_order_relaxed)) return next;
    }
  }
  void set_sdr_enabled(bool enabled) { sdr_enabled_.store(enabled, std::memory_order_relaxed); }
  bool sdr_enabled() const { return sdr_enabled_.load(std::memory_order_relaxed); }

  // ---- swappable cells ------------------------------------------------
  SwapCell<DestinationRouteMap>& destination_routes() { return destination_routes_; }
  const SwapCell<DestinationRouteMap>& destination_routes() const { return destination_routes_; }
  SwapCell<ComparisonRecordMap>& comparison_records() { return comparison_records_; }
  SwapCell<ValveSdrRouteStore>& valve_sdr_route_store() { return valve_sdr_route_store_; }
  SwapCell<SdrRelayCatalog>& sdr_relay_catalog() { return sdr_relay_catalog_; }
  SwapCell<bypass::BypassTrie>& bypass_ranges() { return bypass_ranges_; }
  SwapCell<std::shared_ptr<const ApiSession>>& api_session() { return api_session_; }
  std::shared_ptr<const ApiSession> current_api_session() const { return *api_session_.load(); }

  // ---- per-destination route updates ----------------------------------
  // Next id of the process-wide decision counter (starts at 0, never reused).
  std::uint64_t next_decision_id() { return decision_id_counter_.fetch_add(1, std::memory_order_relaxed); }
  void store_destination_route(Ipv4Bits key, std::uint64_t decision_id, DecisionRecordRef record,
                               const util::SocketAddress& destination, std::int32_t game_mode,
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
  void record_forwarding_decision(const util::SocketAddress& destination, ForwardingDecisionReason reason,
                                  std::int32_t game_mode);
  // Data plane, for a destination without a usable decision: the immediate
  // entry when its game mode is off, else none after marking it pending.
  std::optional<RouteEntry> begin_forwarding_decision(const util::SocketAddress& destination, std::uint64_t decision_id,
                                                      std::uint64_t started_at_ms);
  bool clear_forwarding_decision(const util::SocketAddress& destination, std::uint64_t decision_id);
  bool accept_forwarding_decision_entry(const util::SocketAddress& destination, std::uint64_t decision_id,
                                        DecidedRoute route, DecisionRecordRef record);
  bool accept_forwarding_decision_under_policy(const util::SocketAddress& destination, std::uint64_t decision_id,
                                               DecidedRoute route, DecisionRecordRef record,
                                               const util::SocketAddress& decision_destination);
  RouteEntry direct_entry_for_disabled_game_mode(const util::SocketAddress& destination, std::int32_t game_mode,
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

  // ---- chaos, first mile, Valve relay nodes, probe arbitration --------
  SwapCell<ChaosState>& chaos_config() { return chaos_config_; }
  const SwapCell<ChaosState>& chaos_config() const { return chaos_config_; }
  SwapCell<ActiveRoute>& active_route() { return active_route_; }
  const SwapCell<ActiveRoute>& active_route() const { return active_route_; }
  // Guards the publication of the active route and the probe pause count.
  PoisonMutex<RouteState>& route_state() { return route_state_; }
  // Always bumped: at every background-probe pause start, at the end of the
  // last pause and at every overlay or direct active-route publication.
  CounterWatch& active_route_activation_count() { return active_route_activation_count_; }
  const CounterWatch& active_route_activation_count() const { return active_route_activation_count_; }
  // Foreground pauses in force; changed only under the route-state mutex.
  std::atomic<std::uint64_t>& probe_exclusivity_count() { return probe_exclusivity_count_; }
  const std::atomic<std::uint64_t>& probe_exclusivity_count() const { return probe_exclusivity_count_; }
  rt::RwLock& probe_exclusivity_lock() { return probe_exclusivity_lock_; }
  SwapCell<FirstMileMeasurements>& first_mile_measurements() { return first_mile_measurements_; }
  const SwapCell<FirstMileMeasurements>& first_mile_measurements() const { return first_mile_measurements_; }
  SwapCell<std::optional<FirstMileUnavailable>>& first_mile_unavailable() { return first_mile_unavailable_; }
  const SwapCell<std::optional<FirstMileUnavailable>>& first_mile_unavailable() const {
    return first_mile_unavailable_;
  }
  SwapCell<RelayCacheMap>& relay_cache() { return relay_cache_; }
  const SwapCell<RelayCacheMap>& relay_cache() const { return relay_cache_; }
  SwapCell<NodeMap>& valve_sdr_relay_nodes() { return valve_sdr_relay_nodes_; }
  const SwapCell<NodeMap>& valve_sdr_relay_nodes() const { return valve_sdr_relay_nodes_; }
  SwapCell<DiscoveredNodeList>& discovered_nodes() { return discovered_nodes_; }
  const SwapCell<DiscoveredNodeList>& discovered_nodes() const { return discovered_nodes_; }
  CounterWatch& discovered_nodes_generation() { return discovered_nodes_generation_; }
  const SwapCell<ValveSdrRouteStore>& valve_sdr_route_store() const { return valve_sdr_route_store_; }
  // A probe cycle's result for `target` (probed_route_quality.cpp). Counts
  // only while the target's route is still the active route and the newest
  // route episode of its traffic session is `route_generation` and still
  // open; a late result is dropped without a trace. `revision` is the
  // alternative-route probe revision the cycle ran under.
  void record_probed_route_quality(const ActiveRouteProbeTarget& target, std::uint64_t route_generation,
                                   std::optional<ActiveRouteQuality> quality,
                                   std::vector<IndividualPathQuality> paths, std::uint64_t revision);

  // ---- target-process capture (capture_state.cpp) ---------------------
  // The sign-in gate is not closed (a gate never set counts as open).
  bool capture_gate() const;
  TargetProcessCapture current_target_capture() const;
  void set_capture_gate(bool open);
  // Answers whether the watch changed.
  bool request_target_capture(TargetProcessCapture value);
  // Stores the current value again so that the runtime applies it once more.
  void reapply_target_capture();
  // Enabling failed because the driver is not ready: arms a retry when the
  // gate's own enabling is still pending.
  bool reapply_pending_capture();
  // The driver is ready: re-publishes enabled when an armed retry is due.
  void request_capture_retry();
  bool capture_retry_armed() const { return capture_retry_armed_.load(std::memory_order_relaxed); }
  void set_target_capture_applied(TargetProcessCapture value);
  WatchReceiver<TargetProcessCapture> subscribe_target_capture() const { return target_process_capture_.subscribe(); }

  // ---- control-plane API session (api_session.cpp) --------------------
  // A usable session, or none when revoked, timed out or refreshed to the
  // rejected token again. Raises at most one refresh request per wait.
  boost::asio::awaitable<ApiSessionRef> next_api_session(std::chrono::nanoseconds timeout,
                                                         std::chrono::nanoseconds min_validity,
                                                         std::optional<std::string> rejected_token);
  // After the server refused `rejected` (HTTP 401).
  boost::asio::awaitable<ApiSessionRefresh> wait_for_api_session(ApiSessionRef rejected);
  // 30-second rounds until a session comes; null only once `cancel` fired.
  boost::asio::awaitable<ApiSessionRef> wait_for_api_session_or_cancel(rt::CancellationToken cancel);
  boost::asio::awaitable<ApiSessionWait> next_api_session_or_cancel(rt::CancellationToken cancel,
                                                                    std::chrono::nanoseconds timeout,
                                                                    std::chrono::nanoseconds min_validity,
                                                                    std::optional<std::string> rejected_token);
  // A listener registered now sees every later session store.
  WatchReceiver<std::uint64_t> subscribe_api_session_changes() const { return api_session_changed_.subscribe(); }
  boost::asio::awaitable<WaitBranch> api_session_change_or_cancel(rt::CancellationToken cancel,
                                                                  WatchReceiver<std::uint64_t>& listener);
  void set_api_session(std::string base_url, std::string access_token, bool has_expiry, std::uint64_t expiry);
  void set_basic_api_session(std::string base_url, std::string credential);
  void set_local_api_session(std::string base_url, std::string token);
  // The desktop sign-in's store; leaves the revoked flag alone.
  void install_desktop_api_session(ApiSessionRef session);
  // Desktop sign-out: clears the session and ends every wait at once.
  void revoke_api_session();
  // The app withdrew its session: none until the next store, the desktop user cleared,
  // the change listeners woken. Unlike a sign-out, waits for a session go on.
  void clear_api_session();
  bool api_session_revoked() const { return api_session_revoked_.load(std::memory_order_acquire); }
  // What the last refresh request asked for.
  std::optional<std::string> rejected_api_token() const;
  std::uint64_t required_token_expiry() const {
    return api_session_refresh_min_valid_until_.load(std::memory_order_acquire);
  }
  CounterWatch& api_session_refresh_requests() { return api_session_refresh_requests_; }
  // Follows the desktop user of a new session; answers whether it changed.
  bool set_desktop_user(const ApiSessionRef& session);
  std::optional<DesktopUserIdentity> desktop_user() const;

  // ---- active route publication (active_route_publication.cpp) --------
  void publish_active_route_state(ActiveRoute record, std::optional<util::SocketAddress> game_server);
  void publish_direct_active_route(const util::SocketAddress& game_server, std::string traffic_session_id,
                                   const DirectRouteDestination& destination, const DecisionRecord* explanation);
  void publish_waiting_active_route();
  // The copy plan of an overlay record whose decision is the destination's current one.
  std::optional<CurrentCopyPlan> derive_active_route_details(const ActiveRoute& record, std::uint64_t word) const;
  // Recomputes the route the active-route quality prober measures.
  void refresh_active_route_probe_state();
  SwapCell<std::optional<ActiveRoute>>& quality_probed_route();
  // The route-analytics switch of the active route.
  void set_route_analytics_enabled(bool enabled);
  CounterWatch& alternative_route_probe_generation();

  // ---- traffic sessions (traffic_sessions.cpp) ------------------------
  void finalize_traffic_session(TrafficSessionSnapshot record);
  void set_client_access_network_type(std::string_view traffic_session_id, std::uint32_t type);
  std::optional<PacketAccounting> live_session_summary(std::string_view traffic_session_id) const;
  bool is_latest_route_episode_open(std::string_view traffic_session_id, std::uint64_t generation) const;
  bool open_route_episode(const ActiveRouteProbeTarget& target, std::uint64_t generation);
  void mark_capture_stopping();
  void forget_persisted_report(const TrafficSessionSnapshotRef& snapshot);
  void record_route_quality(std::string_view traffic_session_id, const ActiveRouteQuality& sample);
  void record_path_state(std::string_view traffic_session_id, std::uint32_t value, bool overlay, bool present);
  std::optional<std::uint64_t> traffic_session_started_at(std::string_view traffic_session_id) const;
  void begin_traffic_session_origin(const SessionLocation& location);
  std::optional<SessionOriginContext> traffic_session_origin_context(std::string_view traffic_session_id) const;
  bool is_traffic_session_finished(std::string_view traffic_session_id) const;
  void publish_packet_metrics(PacketMetrics metrics);
  void record_active_route_quality(ActiveRouteQuality record);
  std::optional<session_report::SessionPersistenceEntry> peek_pending_session_report() const;
  void reset_for_desktop_session_change();
  bool set_alternative_route_probe_config(bool enabled);
  std::uint64_t alternative_route_probe_revision() const;
  // The control plane cleared the chaos configuration (chaos_reset.cpp).
  bool clear_chaos_config();

  PoisonMutex<session_report::SessionReportStore>& session_registry();
  CellRef<ActiveRouteQuality> active_route_quality() const;
  CellRef<PacketMetrics> packet_metrics() const;
  CellRef<TrafficSessionSnapshot> last_ended_traffic_session() const;
  CellRef<std::optional<SessionOriginContext>> active_route_origin_context() const;
  LatenessRecorderRef lateness_recorder() const;
  CounterWatch& packet_metrics_generation();
  CounterWatch& active_route_quality_generation();
  CounterWatch& traffic_session_ended_generation();
  rt::broadcast::Receiver<TrafficSessionSnapshotRef> subscribe_traffic_session_ended();

  // The packet-analysis registry (packet_analysis_registry.hpp).
  PoisonMutex<PacketAnalysisRegistry>& packet_analysis() { return packet_analysis_; }

  // ---- timed work and hooks -------------------------------------------
  const StateClock& clock() const;
  // The run-time that deferred work is spawned on; without one it runs at once.
  void attach_runtime(boost::asio::any_io_executor executor);
  void set_lateness_recorder_factory(LatenessRecorderFactory factory);

  struct TrafficFields;  // traffic_fields.hpp

 private:
  void refresh_active_route_details(PoisonMutex<RouteState>::Guard& route_state);
  void update_route_analytics(PoisonMutex<RouteState>::Guard& route_state);
  static std::shared_ptr<TrafficFields> new_traffic_fields(std::shared_ptr<const StateClock> clock);

  std::expected<void, ClientCoreError> run_transition(std::string_view poison_message, bool needs_config,
                                                      LifecycleTransition input, std::string_view reason);
  void bump_policy_generation_locked();
  std::int32_t destination_game_mode(Ipv4Bits key) const;
  DecisionRecordRef direct_decision_record(const util::SocketAddress& destination, ForwardingDecisionReason reason,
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
  SwapCell<bypass::BypassTrie> bypass_ranges_;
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
  std::atomic<std::uint32_t> target_process_id_{0};
  PoisonRwLock<bool> forwarding_policy_lock_{false};
  std::atomic<bool> lifecycle_is_preparing_{false};
  std::atomic<bool> target_capture_applied_{false};
  std::atomic<bool> sdr_enabled_{false};
  std::atomic<std::uint8_t> forwarding_selection_mode_{1};
  std::atomic<std::uint8_t> routing_test_overrides_{0};
  std::atomic<std::uint16_t> send_stamp_setting_{10};

  // Chaos, first mile, Valve relay nodes, probe arbitration.
  SwapCell<ChaosState> chaos_config_;
  SwapCell<ActiveRoute> active_route_;
  CounterWatch active_route_activation_count_ = new_watch<std::uint64_t>(0);
  std::atomic<std::uint64_t> probe_exclusivity_count_{0};
  rt::RwLock probe_exclusivity_lock_;
  SwapCell<FirstMileMeasurements> first_mile_measurements_;
  SwapCell<std::optional<FirstMileUnavailable>> first_mile_unavailable_{std::optional<FirstMileUnavailable>()};
  SwapCell<RelayCacheMap> relay_cache_{new_relay_cache_map()};
  SwapCell<NodeMap> valve_sdr_relay_nodes_{new_node_map()};
  SwapCell<DiscoveredNodeList> discovered_nodes_;
  CounterWatch discovered_nodes_generation_ = new_watch<std::uint64_t>(0);

  // Capture, API session, traffic sessions. Lock order: the capture gate
  // before the capture watch; the desktop-user lock, then the route-state
  // mutex, then the session registry (traffic_fields.hpp).
  mutable PoisonMutex<CaptureGate> capture_gate_;
  std::atomic<bool> capture_retry_armed_{false};
  WatchSender<TargetProcessCapture> target_process_capture_ = new_watch(TargetProcessCapture::Enabled);
  CounterWatch api_session_changed_ = new_watch<std::uint64_t>(0);
  CounterWatch api_session_refresh_requests_ = new_watch<std::uint64_t>(0);
  rt::Mutex api_session_refresh_lock_;
  PoisonRwLock<std::optional<std::string>> api_session_rejected_token_;
  std::atomic<std::uint64_t> api_session_refresh_min_valid_until_{0};
  std::atomic<bool> api_session_revoked_{false};
  mutable PoisonMutex<std::optional<DesktopUserIdentity>> desktop_user_;
  std::shared_ptr<TrafficFields> traffic_ = new_traffic_fields(system_state_clock());
  PoisonMutex<PacketAnalysisRegistry> packet_analysis_;

  friend std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id);
  friend std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                                std::shared_ptr<const StateClock> clock);
  friend struct ClientCoreStateTestAccess;  // tests poison the locks through it
};

// The store of this process; shared by reference count.
std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id);
// The same with another time source (tests use a ManualClock).
std::shared_ptr<ClientCoreState> new_client_core_state(std::uint64_t client_instance_id,
                                                       std::shared_ptr<const StateClock> clock);

}  // namespace tolv::state
