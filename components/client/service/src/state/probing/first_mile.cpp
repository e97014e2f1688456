/*
 * Keeps the first-mile measurements, a cached "unavailable" answer and the relay cache in the
 * probing store, each replaced whole and read through snapshot loads.
 * `install_first_mile_measurements` publishes a new snapshot with the next generation, but only
 * while the background probe generation and the optional session identity still match. The
 * generation ties the parts together: a cached unavailable answer counts only while its generation
 * equals the snapshot's, so each install drops it. The readers sort results into usable, pending
 * and unavailable keys, pick the lowest-cost measurement per node and assemble route-request
 * metrics. Text-keyed sets and the relay cache hash with a seed drawn from `fresh_hash_seed`.
 */
#include "state/probing/first_mile.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/probe_permits.hpp"

namespace tolv::state {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// A round-trip time above this makes a result unusable in `first_mile_result_valid`: 200.0 ms
// passes, 200.1 ms does not.
constexpr double kMaxUsableRttMs = 200.0;

// Reasons of an unavailable answer that a new first-mile measurement may cure.
bool cacheable_unavailable_reason(std::uint32_t reason) { return reason == 8 || reason == 10; }

// Rejects NaN and both infinities as well as negatives.
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

std::size_t SeededTextHash::operator()(std::string_view text) const noexcept {
  // FNV-1a from a seeded basis, then a finaliser: which texts collide depends
  // on the seed, so outside parties cannot pick colliding keys.
  std::uint64_t h = seed ^ 0xCBF29CE484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  // The shift-multiply-shift mixes the whole 64-bit state into every output bit, so texts that
  // differ only in their last bytes still spread apart.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return static_cast<std::size_t>(h ^ (h >> 33));
}

// An empty key set that still gets its own seed.
FirstMileMeasurements::FirstMileMeasurements() : target_key_set(0, SeededTextHash{fresh_hash_seed()}) {}

// `target_key_set` holds the same keys as `target_keys` for constant-time membership checks in
// `first_mile_route_request_metrics`; it is sized to the key count before the insert.
FirstMileMeasurements::FirstMileMeasurements(std::uint64_t generation_in, FirstMileTargetKeys keys,
                                             FirstMileResultMap results_in)
    : generation(generation_in),
      results(std::move(results_in)),
      target_keys(std::move(keys)),
      target_key_set(target_keys.size(), SeededTextHash{fresh_hash_seed()}) {
  target_key_set.insert(target_keys.begin(), target_keys.end());
}

// Usable only when measured, RTT finite and within 0–200 ms, jitter present, finite and
// non-negative, and loss finite within 0–100. A missing jitter alone makes a result invalid.
bool first_mile_result_valid(const FirstMileResult& result) {
  if (result.outcome != FirstMileOutcome::Measured) return false;
  if (!finite_non_negative(result.rtt_ewma_ms) || result.rtt_ewma_ms > kMaxUsableRttMs) return false;
  if (!result.jitter_ewma_ms || !finite_non_negative(*result.jitter_ewma_ms)) return false;
  return finite_non_negative(result.loss_pct) && result.loss_pct <= 100.0;
}

// ---- updates --------------------------------------------------------------

FirstMileInstall install_first_mile_measurements(ClientCoreState& state, std::uint64_t expected_epoch,
                                                 FirstMileTargetKeys keys, FirstMileResultMap results,
                                                 std::optional<std::uint64_t> admission_identity) {
  // Held across the checks and the swap, so that neither an active-route
  // publication nor a session identity change (published under the same
  // mutex) can slip in between.
  auto route_state = state.sessions().route_state().lock();
  // No background probe generation, or one that differs from the caller's, means the measurement
  // round is outdated and nothing is installed.
  const std::optional<std::uint64_t> epoch = background_probe_generation(state);
  if (!epoch || *epoch != expected_epoch) return {};
  // The identity check applies only when the caller passes one.
  if (admission_identity && state.api().current_session_identity() != admission_identity) return {};
  const auto current = state.probing().first_mile_measurements().load();
  // Generation 3 becomes 4; at the maximum it stays there instead of wrapping to 0.
  const std::uint64_t generation = current->generation == kU64Max ? kU64Max : current->generation + 1;
  state.probing().first_mile_measurements().store(
      FirstMileMeasurements(generation, std::move(keys), std::move(results)));
  // Callers learn the generation they installed; the empty answer means nothing was swapped.
  return {true, generation};
}

// Caches only the reasons listed in `cacheable_unavailable_reason`, and only for the generation
// the request was made against. Storing that generation lets `cached_first_mile_unavailable`
// ignore the answer once a new snapshot is installed.
bool cache_first_mile_unavailable(ClientCoreState& state, std::uint32_t reason, std::uint64_t request_generation) {
  if (!cacheable_unavailable_reason(reason)) return false;
  const std::uint64_t current = state.probing().first_mile_measurements().load()->generation;
  if (current != request_generation) {
    // An answer to a request of an older generation must not block the new one.
    TOLV_DEBUG("tolv_service::destination_route_store", "stale first-mile unavailable response not cached",
               {{"reason", reason == 8 ? "client_candidate_set_empty" : "client_first_mile_ineligible"},
                {"request_first_mile_generation", request_generation},
                {"current_first_mile_generation", current}});
    return false;
  }
  state.probing().first_mile_unavailable().store(FirstMileUnavailable{request_generation, reason});
  return true;
}

// The cached answer is returned only while its generation equals the current snapshot's, so any
// install invalidates it without an explicit clear.
std::optional<FirstMileUnavailable> cached_first_mile_unavailable(const ClientCoreState& state) {
  const auto cached = state.probing().first_mile_unavailable().load();
  if (!cached->has_value()) return std::nullopt;
  if ((*cached)->generation != state.probing().first_mile_measurements().load()->generation) return std::nullopt;
  return **cached;
}

// ---- readers --------------------------------------------------------------

FirstMileClassification classify_first_mile_targets(const ClientCoreState& state) {
  // Checks run in order: an Unavailable outcome, then a status below `kFirstMileStatusNone`
  // (pending), then validity. A finished result that fails validity, for example an RTT of 250 ms,
  // counts as unavailable.
  const auto snapshot = state.probing().first_mile_measurements().load();
  FirstMileClassification out;
  // The results map is ordered by key, so every list comes out sorted.
  for (const auto& [key, result] : snapshot->results) {
    if (result.outcome == FirstMileOutcome::Unavailable) {
      out.unavailable.push_back(key);
    } else if (result.status < kFirstMileStatusNone) {
      out.pending.push_back(key);
    } else if (first_mile_result_valid(result)) {
      out.usable.push_back(key);
    } else {
      out.unavailable.push_back(key);
    }
  }
  return out;
}

// Only measured results with a node id count. Cost adds RTT, jitter (0 when absent) and ten times
// the loss: 30 ms RTT, 5 ms jitter and 2% loss give 55.
std::unordered_map<std::string, FirstMileNodeBest> best_first_mile_per_node(const ClientCoreState& state) {
  const auto snapshot = state.probing().first_mile_measurements().load();
  std::unordered_map<std::string, FirstMileNodeBest> best;
  for (const auto& [key, result] : snapshot->results) {
    if (result.outcome != FirstMileOutcome::Measured || result.node_id.empty()) continue;
    const double cost = result.rtt_ewma_ms + result.jitter_ewma_ms.value_or(0.0) + 10.0 * result.loss_pct;
    FirstMileNodeBest candidate{result.rtt_ewma_ms, result.jitter_ewma_ms, result.loss_pct, cost};
    auto [it, inserted] = best.try_emplace(result.node_id, candidate);
    // Only a strictly lower cost replaces: ties keep the first in key order.
    if (!inserted && cost < it->second.cost) it->second = candidate;
  }
  return best;
}

// `target_keys` lists every result key, while `snapshot_target_keys` lists only those also in the
// installed key set. Unavailable results get no metrics. Every other field is copied only when
// finite and in range, so a bad value leaves that metric unset rather than dropping the target.
// When several results share a node, the last key in map order sets its last reply time.
FirstMileRouteRequestMetrics first_mile_route_request_metrics(const ClientCoreState& state) {
  const auto snapshot = state.probing().first_mile_measurements().load();
  FirstMileRouteRequestMetrics out;
  out.generation = snapshot->generation;
  out.target_key_set = snapshot->target_keys;
  for (const auto& [key, result] : snapshot->results) {
    out.target_keys.push_back(key);
    if (snapshot->target_key_set.contains(key)) out.snapshot_target_keys.push_back(key);
    if (result.outcome == FirstMileOutcome::Unavailable) continue;
    FirstMileTargetMetrics metrics;
    if (result.outcome == FirstMileOutcome::Measured && finite_non_negative(result.rtt_ewma_ms)) {
      metrics.rtt_ewma_ms = result.rtt_ewma_ms;
    }
    if (result.jitter_ewma_ms && finite_non_negative(*result.jitter_ewma_ms)) {
      metrics.jitter_ewma_ms = result.jitter_ewma_ms;
    }
    if (finite_non_negative(result.loss_pct) && result.loss_pct <= 100.0) metrics.loss_pct = result.loss_pct;
    metrics.samples = result.samples;
    metrics.status = result.status;
    out.metrics.emplace(key, metrics);
    if (!result.node_id.empty() && result.last_reply_at) out.last_reply_by_node[result.node_id] = *result.last_reply_at;
  }
  return out;
}

// ---- relay cache ----------------------------------------------------------

RelayCacheMap new_relay_cache_map() { return RelayCacheMap(0, SeededTextHash{fresh_hash_seed()}); }

// Looks up by the relay's short name. An entry counts as expired from its `expires_at` onward,
// matching the strict `>` in `fresh_valve_pop_measurements`.
std::optional<RelayCacheEntry> cached_relay_entry(const ClientCoreState& state, std::string_view relay_name) {
  const auto cache = state.probing().relay_cache().load();
  const auto it = cache->find(relay_short_name(relay_name));
  if (it == cache->end()) return std::nullopt;
  if (!(std::chrono::steady_clock::now() < it->second.expires_at)) return std::nullopt;
  return it->second;
}

std::vector<RelayCacheEntry> fresh_valve_pop_measurements(const ClientCoreState& state) {
  const auto cache = state.probing().relay_cache().load();
  const auto now = std::chrono::steady_clock::now();
  std::vector<RelayCacheEntry> fresh;
  for (const auto& [key, entry] : *cache) {
    if (entry.expires_at > now) fresh.push_back(entry);
  }
  // The cache is unordered and its hash is seeded, so sorting by name gives callers a stable
  // order.
  std::sort(fresh.begin(), fresh.end(),
            [](const RelayCacheEntry& a, const RelayCacheEntry& b) { return a.name < b.name; });
  return fresh;
}

}  // namespace tolv::state
