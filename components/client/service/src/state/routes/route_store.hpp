#pragma once

// Routes, decisions and forwarding policy: the forwarding decisions and their
// records (decision-records lock), the policy - selection mode, routing test
// overrides and the policy generation - ordered by the forwarding-policy lock,
// the client preferences' enabled game modes (preferences lock, with changes
// serialised by the game-modes lock), the direct-against-overlay comparison
// records, and the Valve SDR route answers with their readiness watch.
//
// Writes the destination routes of the packet-path cells, reads the SDR relay
// catalogue of the probing store, and has the traffic-session store republish
// the active route after every change of the routes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/packet_path/packet_path_cells.hpp"
#include "state/control/preferences.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"

namespace tolv::state {

class ProbingStore;
class TrafficSessionStore;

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

class RouteStore {
 public:
  RouteStore(PacketPathCells& packet_path, const ProbingStore& probing, TrafficSessionStore& sessions);
  ~RouteStore();
  RouteStore(const RouteStore&) = delete;
  RouteStore& operator=(const RouteStore&) = delete;

  // ---- forwarding decisions -----------------------------------------------
  // Next id of the process-wide decision counter (starts at 0, never reused).
  std::uint64_t next_decision_id() { return decision_id_counter_.fetch_add(1, std::memory_order_relaxed); }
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

  // ---- decision records ---------------------------------------------------
  bool register_decision_destination(std::uint64_t generation, const DecisionDestinationKey& key);
  // The stored record (shared, immutable), or none.
  DecisionRecordRef forwarding_decision_record(const DecisionDestinationKey& key) const;
  bool store_first_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                              DecisionRecordRef record);
  bool replace_forwarding_decision_record(std::uint64_t generation, const DecisionDestinationKey& key,
                                          DecisionRecordRef record);

  // ---- comparison records -------------------------------------------------
  SwapCell<ComparisonRecordMap>& comparison_records() { return comparison_records_; }
  const SwapCell<ComparisonRecordMap>& comparison_records() const { return comparison_records_; }
  void store_comparison_record(Ipv4Bits key, ComparisonRecord record);
  void remove_comparison_record(Ipv4Bits key);
  // Publishes an empty map; answers how many records the old one held.
  std::uint64_t clear_comparison_records();
  void retain_comparison_records_with_routes(const DestinationRouteTable& routes);

  // ---- forwarding policy --------------------------------------------------
  std::optional<ForwardingSelectionModeChange> set_forwarding_selection_mode(ForwardingSelectionMode mode);
  ForwardingSelectionMode forwarding_selection_mode() const {
    return forwarding_selection_mode_from_byte(forwarding_selection_mode_.load(std::memory_order_relaxed));
  }
  std::optional<RoutingTestOverridesChange> set_routing_test_overrides(RoutingTestOverrides overrides);
  RoutingTestOverrides routing_test_overrides() const {
    return RoutingTestOverrides::unpack(routing_test_overrides_.load(std::memory_order_relaxed));
  }
  ForwardingPolicySnapshot forwarding_policy_snapshot() const;
  // Runs `record` under the policy lock's read side while `generation` is
  // current, so that no policy change lands between the check and the record;
  // none (stale) otherwise. The caller holds no lock below the runtime guard.
  std::optional<std::expected<void, std::string>> apply_valve_sdr_routes_if_current(
      std::uint64_t generation, const std::function<std::expected<void, std::string>()>& record) const;
  std::uint64_t current_forwarding_policy_generation() const {
    return forwarding_policy_generation_value_.load(std::memory_order_acquire);
  }
  CounterWatch& forwarding_policy_generation();
  WatchReceiver<std::uint64_t> subscribe_forwarding_policy_generation();

  // ---- client preferences -------------------------------------------------
  void set_client_preferences(std::unique_ptr<ClientPreferencesStore> store);
  std::expected<std::vector<std::string>, std::string> set_enabled_game_modes(std::vector<std::string> modes);
  std::vector<std::string> enabled_game_modes() const;
  bool is_game_mode_enabled(std::int32_t game_mode) const;

  // ---- Valve SDR route answers --------------------------------------------
  SwapCell<ValveSdrRouteStore>& valve_sdr_route_store() { return valve_sdr_route_store_; }
  const SwapCell<ValveSdrRouteStore>& valve_sdr_route_store() const { return valve_sdr_route_store_; }
  // Moves while the store holds a usable route; 0 when it holds none.
  CounterWatch& valve_sdr_route_generation();

  // ---- test seams ---------------------------------------------------------
  // A policy generation no run of changes reaches quickly; publishes nothing.
  void force_policy_generation_for_test(std::uint64_t generation);

 private:
  struct Channels;

  void bump_policy_generation_locked();
  std::int32_t destination_game_mode(Ipv4Bits key) const;
  DecisionRecordRef direct_decision_record(const util::SocketAddress& destination, ForwardingDecisionReason reason,
                                           std::string decision_id) const;

  PacketPathCells& packet_path_;
  const ProbingStore& probing_;
  TrafficSessionStore& sessions_;

  PoisonRwLock<std::unique_ptr<ClientPreferencesStore>> client_preferences_;
  PoisonMutex<bool> game_modes_lock_{false};
  PoisonRwLock<bool> forwarding_policy_lock_{false};
  PoisonRwLock<std::unordered_map<DecisionDestinationKey, DecisionRecordRef, DecisionDestinationKeyHash>>
      forwarding_decision_records_;
  std::unique_ptr<Channels> channels_;
  SwapCell<ComparisonRecordMap> comparison_records_{new_ipv4_map<ComparisonRecord>()};
  SwapCell<ValveSdrRouteStore> valve_sdr_route_store_{new_ipv4_map<ValveSdrRouteEntry>()};
  std::atomic<std::uint64_t> decision_id_counter_{0};
  std::atomic<std::uint64_t> forwarding_policy_generation_value_{1};
  std::atomic<std::uint8_t> forwarding_selection_mode_{1};
  std::atomic<std::uint8_t> routing_test_overrides_{0};
};

}  // namespace tolv::state
