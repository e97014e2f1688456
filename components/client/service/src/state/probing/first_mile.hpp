#pragma once

// First-mile measurements (client to the overlay's entry nodes) as the state
// store keeps them, the cache of a route-provider "unavailable" answer per
// first-mile generation, and the relay cache of Valve points of presence.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "state/net.hpp"

namespace tolv::state {

class ClientCoreState;

// Hash of texts with a per-container random seed.
struct SeededTextHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(std::string_view text) const noexcept;
};

enum class FirstMileOutcome : std::uint8_t {
  MeasuredWithoutRtt = 0,
  Measured = 1,  // `rtt_ewma_ms` is meaningful
  Unavailable = 2,
};

// Status values below this mean the target is still pending.
inline constexpr std::uint32_t kFirstMileStatusNone = 256;

struct FirstMileResult {
  FirstMileOutcome outcome = FirstMileOutcome::Unavailable;
  double rtt_ewma_ms = 0.0;
  std::optional<double> jitter_ewma_ms;
  double loss_pct = 0.0;
  std::uint32_t samples = 0;
  std::uint32_t consecutive_timeouts = 0;
  std::uint32_t warmup_probes_sent = 0;
  // Timeouts recorded while more than 5 were consecutive, since the last reply.
  std::uint32_t backoff_level = 0;
  std::uint32_t status = kFirstMileStatusNone;
  std::string node_id;  // may be empty
  // When the latest reply was recorded: the age of the figures above.
  std::optional<std::chrono::steady_clock::time_point> last_reply_at;
  // The measured node's further descriptive texts, in this order.
  std::string pop_id;
  std::string city;
  std::string datacenter;
  std::string addr_text;
  util::SocketAddress node_addr;
};

using FirstMileResultMap = std::map<std::string, FirstMileResult>;  // by target key (the POP id)
using FirstMileTargetKeys = std::set<std::string>;

struct FirstMileMeasurements {
  std::uint64_t generation = 0;
  FirstMileResultMap results;
  FirstMileTargetKeys target_keys;
  std::unordered_set<std::string, SeededTextHash, std::equal_to<>> target_key_set;

  FirstMileMeasurements();
  FirstMileMeasurements(std::uint64_t generation, FirstMileTargetKeys keys, FirstMileResultMap results);
};

struct FirstMileUnavailable {
  std::uint64_t generation = 0;
  std::uint32_t reason = 0;
  friend bool operator==(const FirstMileUnavailable&, const FirstMileUnavailable&) = default;
};

// Valid: measured with a round-trip time of 0..200 ms, a finite non-negative
// jitter and a loss of 0..100 %.
bool first_mile_result_valid(const FirstMileResult& result);

// ---- updates --------------------------------------------------------------

struct FirstMileInstall {
  bool installed = false;
  std::uint64_t generation = 0;  // the new generation when installed
  friend bool operator==(const FirstMileInstall&, const FirstMileInstall&) = default;
};

// Installs a batch of results as the next generation, only while background
// probing is allowed, the activation epoch still equals `expected_epoch` and,
// when `admission_identity` is given, the control-plane session identity is
// still that one (checked in the same locked step).
FirstMileInstall install_first_mile_measurements(ClientCoreState& state, std::uint64_t expected_epoch,
                                                 FirstMileTargetKeys keys, FirstMileResultMap results,
                                                 std::optional<std::uint64_t> admission_identity = std::nullopt);

// Remembers an "unavailable" answer (reasons 8 and 10 only) obtained under
// the first-mile generation `request_generation`, while that is still current.
bool cache_first_mile_unavailable(ClientCoreState& state, std::uint32_t reason, std::uint64_t request_generation);
// The cached answer while its generation is still the current one.
std::optional<FirstMileUnavailable> cached_first_mile_unavailable(const ClientCoreState& state);

// ---- readers --------------------------------------------------------------

struct FirstMileClassification {
  std::vector<std::string> usable;
  std::vector<std::string> pending;
  std::vector<std::string> unavailable;
  friend bool operator==(const FirstMileClassification&, const FirstMileClassification&) = default;
};
FirstMileClassification classify_first_mile_targets(const ClientCoreState& state);

struct FirstMileNodeBest {
  double rtt_ewma_ms = 0.0;
  std::optional<double> jitter_ewma_ms;
  double loss_pct = 0.0;
  double cost = 0.0;
  friend bool operator==(const FirstMileNodeBest&, const FirstMileNodeBest&) = default;
};
// Per node id, the measured result of the lowest cost (rtt + jitter + 10 x loss).
std::unordered_map<std::string, FirstMileNodeBest> best_first_mile_per_node(const ClientCoreState& state);

struct FirstMileTargetMetrics {
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  std::optional<double> loss_pct;
  std::uint32_t samples = 0;
  std::uint32_t status = 0;
  friend bool operator==(const FirstMileTargetMetrics&, const FirstMileTargetMetrics&) = default;
};

struct FirstMileRouteRequestMetrics {
  std::map<std::string, FirstMileTargetMetrics> metrics;  // every target not unavailable
  std::vector<std::string> target_keys;                   // every result's key
  std::vector<std::string> snapshot_target_keys;          // those the snapshot's target set holds
  FirstMileTargetKeys target_key_set;                     // the snapshot's target set
  std::uint64_t generation = 0;
  // By node id, when its latest reply was recorded; a later target of the same node
  // replaces an earlier one.
  std::map<std::string, std::chrono::steady_clock::time_point> last_reply_by_node;
};
FirstMileRouteRequestMetrics first_mile_route_request_metrics(const ClientCoreState& state);

// ---- relay cache ----------------------------------------------------------

struct RelayCacheEntry {
  std::string name;
  std::chrono::steady_clock::time_point expires_at;
  std::uint32_t value = 0;
  friend bool operator==(const RelayCacheEntry&, const RelayCacheEntry&) = default;
};
// By relay short name (`relay_short_name`).
using RelayCacheMap = std::unordered_map<std::string, RelayCacheEntry, SeededTextHash, std::equal_to<>>;
RelayCacheMap new_relay_cache_map();

// The entry of a relay name while it has not expired (expiring exactly now
// counts as expired).
std::optional<RelayCacheEntry> cached_relay_entry(const ClientCoreState& state, std::string_view relay_name);
// Every unexpired entry, sorted by its name (byte order).
std::vector<RelayCacheEntry> fresh_valve_pop_measurements(const ClientCoreState& state);

}  // namespace tolv::state
