#pragma once

// Small collecting routines over values loaded from the state store's cells:
// the route requests keep the measured points of presence they name, and the
// start-up relay route report keeps the relay-cache entries still valid.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "state/clock.hpp"
#include "state/probing/first_mile.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::state {

// The keys of `map` (ascending) that `wanted` also holds; exact byte comparison.
template <class Value, class Compare, class Alloc>
std::vector<std::string> collect_keys_present_in(const std::map<std::string, Value, Compare, Alloc>& map,
                                                 const std::set<std::string>& wanted) {
  std::vector<std::string> present;
  for (const auto& [key, value] : map) {
    if (wanted.contains(key)) present.push_back(key);
  }
  return present;
}

// Copies of the entries whose deadline lies strictly after `now`, in the
// map's own (unspecified) order.
std::vector<RelayCacheEntry> collect_unexpired_entries(const RelayCacheMap& entries, MonotonicInstant now);

// Most route ids a route sample list holds.
inline constexpr std::size_t kRouteSampleLimit = 24;

// Adds the bundles' egress node ids and their routes' entry node ids (non-empty ones)
// to the sets, and appends non-zero route ids while `route_ids` holds fewer than 24,
// counting ids that earlier calls appended.
void collect_route_samples(const google::protobuf::RepeatedPtrField<tolv::api::v1::BundleCandidate>& bundles,
                           std::set<std::string>& entry_node_ids, std::set<std::string>& egress_node_ids,
                           std::vector<std::uint64_t>& route_ids);

}  // namespace tolv::state
