#pragma once
// Texts beside route choice: the summary of a route answer that the route requests log,
// and the description of a chosen overlay route with its fingerprint and label.

#include <cstdint>
#include <memory>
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

struct OverlayRouteSelection {
  std::optional<double> primary_rtt_ms;    // only with an alternate
  std::optional<double> alternate_rtt_ms;
  bool alternate_faster = false;
  bool single_path = true;
  std::optional<double> full_route_rtt_ms;
  double route_cost = 0.0;
  float bundle_cost_f32 = 0.0f;
  std::vector<std::pair<util::SocketAddress, std::uint64_t>> route_entries;
  std::vector<std::string> entry_node_ids;
  std::vector<pb::CorvanNodeEndpoint> entry_endpoints;
  std::vector<std::uint32_t> hop_counts;
  std::vector<std::shared_ptr<const RouteInfo>> route_infos;
  std::vector<std::pair<std::string, std::uint64_t>> entry_addr_texts;
  std::vector<std::string> multi_hop_entry_addrs;
  std::string egress_node_id;
  pb::CorvanNodeEndpoint egress;
  util::SocketAddress egress_addr;
  std::string egress_addr_text;
  util::SocketAddress destination;
  std::string destination_ip_text;
  std::int32_t destination_kind = 0;
  std::string context_destination_pop_id;
  std::optional<std::string> valve_pop_code;
  std::string route_fingerprint;
  std::shared_ptr<const std::string> route_label;
};

// "unspecified", "sdr", "pendra", "generic".
[[nodiscard]] std::string_view destination_kind_text(std::int32_t kind);

[[nodiscard]] OverlayRouteSelection build_overlay_route_selection(const DestinationBundleSet& set,
                                                                  const BundleSelection& selection,
                                                                  const util::SocketAddress& destination);

}  // namespace tolv::routing
