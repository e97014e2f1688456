#pragma once

// Chaos, first mile, relays and probe arbitration: the chaos state and the SDR
// relay catalogue with the routing-generation watch that the data plane wakes
// on when either changes; the first-mile measurements and the cached
// "unavailable" answer; the Valve relay cache, the overlay nodes of Valve SDR
// answers and the discovered-node list with its watch; and the arbitration
// between background and foreground probing (the activation count, the pause
// count and the probe-exclusivity lock; see probe_permits.hpp). Its cells take
// no lock; the pause count changes only under the traffic-session store's
// route-state mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "probe_observability/probe_outcome_counters.hpp"
#include "state/probing/chaos_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"
#include "state/sync.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::rt {
class RwLock;
}  // namespace tolv::rt

namespace tolv::state {

class ProbingStore {
 public:
  ProbingStore();
  ~ProbingStore();
  ProbingStore(const ProbingStore&) = delete;
  ProbingStore& operator=(const ProbingStore&) = delete;

  // ---- chaos and the SDR relay catalogue ----------------------------------
  SwapCell<ChaosState>& chaos_config() { return chaos_config_; }
  const SwapCell<ChaosState>& chaos_config() const { return chaos_config_; }
  // The control plane cleared the chaos configuration (chaos_reset.cpp).
  bool clear_chaos_config();
  SwapCell<SdrRelayCatalog>& sdr_relay_catalog() { return sdr_relay_catalog_; }
  const SwapCell<SdrRelayCatalog>& sdr_relay_catalog() const { return sdr_relay_catalog_; }
  CounterWatch& routing_generation();
  void bump_routing_generation() { bump_watch_counter(routing_generation()); }

  // ---- first mile ---------------------------------------------------------
  SwapCell<FirstMileMeasurements>& first_mile_measurements() { return first_mile_measurements_; }
  const SwapCell<FirstMileMeasurements>& first_mile_measurements() const { return first_mile_measurements_; }
  SwapCell<std::optional<FirstMileUnavailable>>& first_mile_unavailable() { return first_mile_unavailable_; }
  const SwapCell<std::optional<FirstMileUnavailable>>& first_mile_unavailable() const {
    return first_mile_unavailable_;
  }

  // ---- relays and discovered nodes ----------------------------------------
  SwapCell<RelayCacheMap>& relay_cache() { return relay_cache_; }
  const SwapCell<RelayCacheMap>& relay_cache() const { return relay_cache_; }
  SwapCell<NodeMap>& valve_sdr_relay_nodes() { return valve_sdr_relay_nodes_; }
  const SwapCell<NodeMap>& valve_sdr_relay_nodes() const { return valve_sdr_relay_nodes_; }
  SwapCell<DiscoveredNodeList>& discovered_nodes() { return discovered_nodes_; }
  const SwapCell<DiscoveredNodeList>& discovered_nodes() const { return discovered_nodes_; }
  CounterWatch& discovered_nodes_generation();

  // ---- probe arbitration --------------------------------------------------
  // Always bumped: at every background-probe pause start, at the end of the
  // last pause and at every overlay or direct active-route publication.
  CounterWatch& active_route_activation_count();
  const CounterWatch& active_route_activation_count() const;
  // Foreground pauses in force; changed only under the route-state mutex.
  std::atomic<std::uint64_t>& probe_exclusivity_count() { return probe_exclusivity_count_; }
  const std::atomic<std::uint64_t>& probe_exclusivity_count() const { return probe_exclusivity_count_; }
  rt::RwLock& probe_exclusivity_lock();
  // Held for writing by the destination probe that is measuring, so that
  // destination probes measure one at a time (probe_permits.hpp).
  rt::RwLock& measurement_gate();
  // Advanced after every published first-mile generation.
  CounterWatch& first_mile_generation();

  // ---- overlay probes -----------------------------------------------------
  // The next overlay logical id (1 first), taken by compare-and-swap so that
  // no two overlay flows draw the same one; none once the ids reach 2^48.
  std::optional<std::uint64_t> take_overlay_logical_id();
  std::uint64_t next_overlay_logical_id() const { return overlay_logical_ids_.load(std::memory_order_acquire); }
  // Test seam: the id the next take reads.
  void force_next_overlay_logical_id(std::uint64_t id) { overlay_logical_ids_.store(id, std::memory_order_release); }
  // The cumulative outcomes every probe runner raises.
  const std::shared_ptr<probe_observability::ProbeOutcomeCounters>& probe_outcome_counters() const {
    return probe_outcome_counters_;
  }

 private:
  struct Channels;

  SwapCell<ChaosState> chaos_config_;
  SwapCell<SdrRelayCatalog> sdr_relay_catalog_;
  SwapCell<FirstMileMeasurements> first_mile_measurements_;
  SwapCell<std::optional<FirstMileUnavailable>> first_mile_unavailable_{std::optional<FirstMileUnavailable>()};
  SwapCell<RelayCacheMap> relay_cache_{new_relay_cache_map()};
  SwapCell<NodeMap> valve_sdr_relay_nodes_{new_node_map()};
  SwapCell<DiscoveredNodeList> discovered_nodes_;
  std::unique_ptr<Channels> channels_;
  std::atomic<std::uint64_t> probe_exclusivity_count_{0};
  std::atomic<std::uint64_t> overlay_logical_ids_{1};
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> probe_outcome_counters_ =
      std::make_shared<probe_observability::ProbeOutcomeCounters>();
};

}  // namespace tolv::state
