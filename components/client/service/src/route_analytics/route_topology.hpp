#pragma once
// Whether a route's hop list is a whole, clean path from its first overlay node to the
// bundle's egress node, and the node snapshot analytics records carry for an endpoint.

#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "util/text_trim.hpp"

namespace tolv::api::v1 {
class CorvanNodeEndpoint;
class RouteNodeSnapshot;
}  // namespace tolv::api::v1

namespace tolv::route_analytics {

// `hops`: any list whose elements have node_id(). An expected hop count of 0 means the
// route states none; a caller without a first or last node id passes "". Node ids are
// compared byte for byte; only the blank test trims (Unicode white space).
template <class Hops>
[[nodiscard]] bool route_topology_complete(const Hops& hops, std::uint32_t expected_hop_count,
                                           std::string_view first_node_id,
                                           std::string_view last_node_id) {
  const auto n = static_cast<std::size_t>(std::size(hops));
  if (n == 0) return false;
  if (expected_hop_count != 0 && n != expected_hop_count) return false;
  const auto first = std::begin(hops);
  if (std::string_view(first->node_id()) != first_node_id) return false;
  if (std::string_view(std::next(first, static_cast<std::ptrdiff_t>(n - 1))->node_id()) !=
      last_node_id) {
    return false;
  }
  for (const auto& hop : hops) {
    if (util::trim_white_space(hop.node_id()).empty()) return false;
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(n);
  for (const auto& hop : hops) ids.insert(hop.node_id());
  return ids.size() == n;
}

[[nodiscard]] tolv::api::v1::RouteNodeSnapshot node_snapshot_from_endpoint(
    const tolv::api::v1::CorvanNodeEndpoint& endpoint);

}  // namespace tolv::route_analytics
