#pragma once
// A route provider's answer as the route requests hand it on: the same content for the
// answers by Valve relay, by destination point of presence and by destination address
// (the traffic session of the last is not part of it).

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "tolv_api_v1.pb.h"

namespace tolv::routing {

// The routing state the answer was computed from. The route provider's destination
// endpoints counter is not carried over: it stays 0.
struct TolvApiRoutingSnapshotSummary {
  std::uint64_t corvan_pop_matrix_seq = 0;
  std::uint64_t terminal_pop_matrix_seq = 0;
  std::uint64_t corvan_node_registry_seq = 0;
  std::uint64_t destination_pops_seq = 0;
  std::uint64_t destination_nodes_seq = 0;
  std::uint64_t destination_endpoints_seq = 0;
  std::uint64_t node_cordon_seq = 0;
  std::uint64_t pop_cordon_seq = 0;
  friend bool operator==(const TolvApiRoutingSnapshotSummary&,
                         const TolvApiRoutingSnapshotSummary&) = default;
};

struct RouteAnswer {
  std::optional<TolvApiRoutingSnapshotSummary> routing_snapshot;
  // By destination POP id.
  std::unordered_map<std::string, tolv::api::v1::BundleCandidates> destination_groups;
  // By destination IP text: the `RouteFallbackReason` number.
  std::unordered_map<std::string, std::int32_t> non_routable_destination_ips;
  // By destination POP id.
  std::unordered_map<std::string, tolv::api::v1::DestinationDirectMeasurementContext>
      direct_measurement_contexts;
  std::int32_t fallback_reason = 0;
};

}  // namespace tolv::routing
