#pragma once
// The destination route store: per game destination (IPv4 address, every port), the
// candidate group of the route provider's last answer, and the selection of an overlay
// candidate from it under the routing test overrides. The first-mile refusal it is
// checked against lives in the state store (state/probing/first_mile.hpp).
//
// Readers load the candidates map without a lock. Writers merge by read-copy-update;
// the map is split into shards that are shared between versions, so a merge copies
// only the shards it touches, not the whole map.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "destination_route_store/route_store_events.hpp"
#include "routing/route_answer.hpp"
#include "routing/route_fallback.hpp"
#include "state/net.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"
#include "util/socket_address.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::destination_route_store {

// One destination's stored candidate group. `sequence` orders answers: an entry never
// replaces one of a later sequence.
struct DestinationCandidateEntry {
  routing::DestinationBundleSet set;
  std::uint64_t sequence = 0;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
};
using SharedCandidateEntry = std::shared_ptr<const DestinationCandidateEntry>;

inline constexpr std::size_t kCandidateShards = 64;

// An immutable map from IPv4 address to entry. Copies share their shards.
class DestinationCandidateMap {
 public:
  using Shard = state::Ipv4Map<SharedCandidateEntry>;

  DestinationCandidateMap();

  [[nodiscard]] SharedCandidateEntry find(state::Ipv4Bits key) const;
  [[nodiscard]] std::size_t size() const { return size_; }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& shard : shards_) {
      for (const auto& [key, entry] : *shard) f(key, *entry);
    }
  }

  // A new version with `entries` merged in; an entry of an earlier sequence than the
  // stored one is left out. `merged_count` (optional) counts the entries taken.
  [[nodiscard]] DestinationCandidateMap merged(const std::vector<std::pair<state::Ipv4Bits, SharedCandidateEntry>>& entries,
                                               std::size_t* merged_count = nullptr) const;

 private:
  std::size_t shard_of(state::Ipv4Bits key) const;

  std::uint64_t seed_ = 0;
  std::array<std::shared_ptr<const Shard>, kCandidateShards> shards_;
  std::size_t size_ = 0;
};

// The entry a set becomes: its counts and the next sequence of `store`.
class DestinationRouteStore;
SharedCandidateEntry make_candidate_entry(DestinationRouteStore& store, routing::DestinationBundleSet set);

// ---- resolution -----------------------------------------------------------------

// A resolved overlay candidate. Shared and immutable.
struct ResolvedCandidate {
  std::shared_ptr<const state::OverlayRouteRecord> route;
  std::shared_ptr<const routing::DirectMeasurementContext> context;
  std::string destination_pop_id;
  std::uint32_t destination_kind = 0;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
  BundleCandidateSource source = BundleCandidateSource::LocalInventory;
};

// Bundles exist, but the routing test overrides refuse every one of them.
struct FilteredCandidate {
  std::string destination_pop_id;
  std::uint32_t destination_kind = 0;
};

struct NoStoredBundle {};

using StoredBundleResolution =
    std::variant<std::shared_ptr<const ResolvedCandidate>, FilteredCandidate, NoStoredBundle>;

// The overlay route an overlay decision installs for the best bundle of `entry`.
std::shared_ptr<const state::OverlayRouteRecord> resolved_route_record(const DestinationCandidateEntry& entry,
                                                                       const routing::BundleSelection& selection,
                                                                       const util::SocketAddress& destination);

StoredBundleResolution resolve_stored_bundle(const DestinationCandidateEntry& entry,
                                             const util::SocketAddress& destination, BundleCandidateSource source,
                                             const state::RoutingTestOverrides& overrides);

// ---- the store ------------------------------------------------------------------

struct BundleCounts {
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
  friend bool operator==(const BundleCounts&, const BundleCounts&) = default;
};

class DestinationRouteStore {
 public:
  DestinationRouteStore() = default;
  DestinationRouteStore(const DestinationRouteStore&) = delete;
  DestinationRouteStore& operator=(const DestinationRouteStore&) = delete;

  [[nodiscard]] state::CellRef<DestinationCandidateMap> candidates() const { return candidates_.load(); }
  std::uint64_t next_sequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Merges the entries (each replaces the stored entry of its address unless that one
  // is of a later sequence); answers how many were taken.
  std::size_t store_destination_candidates(const std::vector<std::pair<state::Ipv4Bits, SharedCandidateEntry>>& entries);

  // (0, 0) without an entry.
  [[nodiscard]] BundleCounts stored_bundle_counts(state::Ipv4Bits key) const;

  // None without a stored entry for the address.
  [[nodiscard]] std::optional<StoredBundleResolution> select_stored_bundle_for_request(
      const state::ClientCoreState& state, const util::SocketAddress& destination) const;

  // A fresh answer's group: stored when a bundle of it is selectable without overrides,
  // then resolved from what the store holds.
  StoredBundleResolution select_stored_bundle(const state::ClientCoreState& state, routing::DestinationBundleSet fresh,
                                              const util::SocketAddress& destination);

  // Whether a stored Valve relay destination has a bundle selectable without overrides.
  [[nodiscard]] bool any_sdr_destination_selectable() const;

 private:
  state::SwapCell<DestinationCandidateMap> candidates_;
  std::atomic<std::uint64_t> sequence_{0};
};

// Under the runtime guard's read side, while `runtime_identity` is the current run's
// and `policy_generation` the current forwarding policy's: the group's overlay nodes
// are merged into the state, then the group goes to `select_stored_bundle`. None
// (stale) otherwise, with nothing stored.
std::optional<StoredBundleResolution> apply_route_answer_if_current(state::ClientCoreState& state,
                                                                    std::uint64_t runtime_identity,
                                                                    std::uint64_t policy_generation,
                                                                    DestinationRouteStore& store,
                                                                    routing::DestinationBundleSet group,
                                                                    const util::SocketAddress& destination);

// ---- stored route RTTs ----------------------------------------------------------

// What the stored answer says about two routes A and B of a destination. An RTT
// is known only when present, finite and above 0; unknown ones read 0.
struct StoredRouteRttComparison {
  bool a_known = false;
  double a_rtt_ms = 0.0;
  bool b_known = false;
  double b_rtt_ms = 0.0;
  bool b_faster = false;
  bool single_route = false;
  friend bool operator==(const StoredRouteRttComparison&, const StoredRouteRttComparison&) = default;
};

// Route count 1, or 2 with A equal to B: a single route, nothing else known. Any
// count but 1 and 2: nothing known. Otherwise the RTTs the destination's installed
// overlay decision was chosen with when its two routes are exactly A and B, else
// those of the stored entry's route candidates (the last match of an id wins).
StoredRouteRttComparison compare_stored_route_rtts(const state::ClientCoreState& state,
                                                   const DestinationRouteStore& store, state::Ipv4Bits destination,
                                                   std::size_t route_count, std::uint64_t route_a,
                                                   std::uint64_t route_b);

// ---- first-mile refusals --------------------------------------------------------

// Keeps a retryable refusal for reasons 8 and 10 while `request_generation` is the
// current first-mile generation; the generation it was kept under, else none (a stale
// one is logged by the state's cache).
std::optional<std::uint64_t> cache_first_mile_unavailable(state::ClientCoreState& state,
                                                          routing::FallbackClass fallback_class, std::uint32_t reason,
                                                          std::uint64_t request_generation);

}  // namespace tolv::destination_route_store
