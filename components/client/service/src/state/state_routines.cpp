/*
 * Filters the relay cache down to copies of its live entries, and gathers node ids and a capped
 * list of route ids from route bundles. The gathered sets and list are supplied by the caller, so
 * several calls can add to the same ones.
 */
#include "state/state_routines.hpp"

namespace tolv::state {

std::vector<RelayCacheEntry> collect_unexpired_entries(const RelayCacheMap& entries, MonotonicInstant now) {
  std::vector<RelayCacheEntry> fresh;
  for (const auto& [key, entry] : entries) {
    // The comparison is strict, so an entry whose deadline equals `now` is dropped.
    if (now < entry.expires_at) fresh.push_back(entry);
  }
  return fresh;
}

void collect_route_samples(const google::protobuf::RepeatedPtrField<tolv::api::v1::BundleCandidate>& bundles,
                           std::set<std::string>& entry_node_ids, std::set<std::string>& egress_node_ids,
                           std::vector<std::uint64_t>& route_ids) {
  for (const tolv::api::v1::BundleCandidate& bundle : bundles) {
    if (bundle.has_egress() && !bundle.egress().node_id().empty()) egress_node_ids.insert(bundle.egress().node_id());
    for (const tolv::api::v1::RouteCandidate& route : bundle.routes()) {
      if (route.has_entry() && !route.entry().node_id().empty()) entry_node_ids.insert(route.entry().node_id());
      // The limit is checked before each append, so ids left in `route_ids` by earlier calls count
      // toward the 24. Once it is full, the node id sets still keep filling.
      if (route_ids.size() < kRouteSampleLimit && route.route_id() != 0) route_ids.push_back(route.route_id());
    }
  }
}

}  // namespace tolv::state
