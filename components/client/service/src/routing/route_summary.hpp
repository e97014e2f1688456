#pragma once
// Texts beside route choice: the summary of a route answer that the route requests log,
// and the names of destination kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/route_answer.hpp"

namespace tolv::routing {

struct TolvApiDestinationGroupSummary {
  std::string destination_group;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
  std::optional<double> best_bundle_cost;  // the first bundle's, as answered
  std::vector<std::string> egress_node_sample;
  std::vector<std::string> ingress_node_sample;
  std::vector<std::uint64_t> route_id_sample;
  friend bool operator==(const TolvApiDestinationGroupSummary&, const TolvApiDestinationGroupSummary&) = default;
};

struct TolvApiRouteResponseSummary {
  std::uint64_t destination_group_count = 0;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
  std::uint64_t non_routable_destination_ip_count = 0;
  std::optional<TolvApiRoutingSnapshotSummary> routing_snapshot;
  std::vector<TolvApiDestinationGroupSummary> destination_group_sample;  // the first 8 POP ids
  std::vector<std::string> ingress_node_sample;                          // at most 12
  std::vector<std::string> egress_node_sample;                           // at most 12
  std::vector<std::uint64_t> route_id_sample;                            // at most 24
  friend bool operator==(const TolvApiRouteResponseSummary&, const TolvApiRouteResponseSummary&) = default;
};

inline constexpr std::size_t kGroupSampleLimit = 8;
inline constexpr std::size_t kNodeSampleLimit = 12;

[[nodiscard]] TolvApiRouteResponseSummary route_response_summary(const pb::RouteByValveSdrResponse& answer);
[[nodiscard]] TolvApiRouteResponseSummary route_response_summary(const pb::RouteByDestinationPopResponse& answer);
[[nodiscard]] TolvApiRouteResponseSummary route_response_summary(const pb::RouteByDestinationAddrResponse& answer);
[[nodiscard]] TolvApiDestinationGroupSummary destination_group_summary(std::string_view pop_id,
                                                                       const pb::BundleCandidates& group);
// Compact JSON, members in declaration order, absent values and non-finite floats null.
[[nodiscard]] std::string route_response_summary_json(const TolvApiRouteResponseSummary& summary);
// "TolvApiRoutingSnapshotSummary { corvan_pop_matrix_seq: 1, ... }"; "None" when absent.
[[nodiscard]] std::string debug_text(const std::optional<TolvApiRoutingSnapshotSummary>& snapshot);
// "[TolvApiDestinationGroupSummary { destination_group: \"fra\", ... }, ...]"
[[nodiscard]] std::string debug_text(const std::vector<TolvApiDestinationGroupSummary>& groups);

// "unspecified", "sdr", "pendra", "generic".
[[nodiscard]] std::string_view destination_kind_text(std::int32_t kind);

}  // namespace tolv::routing
