#pragma once
// A route provider's answer as the route requests hand it on: the same content for the
// answers by Valve relay, by destination point of presence and by destination address
// (the traffic session of the last is not part of it), and the bundles and routes a
// destination can use, with the choice among them.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "routing/route_provider_error.hpp"
#include "state/routes/routes.hpp"
#include "tolv_api_v1.pb.h"
#include "util/socket_address.hpp"

namespace tolv::routing {

namespace pb = ::tolv::api::v1;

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

[[nodiscard]] TolvApiRoutingSnapshotSummary routing_snapshot_summary(const pb::RoutingSnapshot& snapshot);

// A destination group keeps the answer's message form, converted: destination kinds
// outside 0..3 read as 0, the strategy as one of the three that `direct_strategy`
// names, and each route's entry is its entry endpoint, else its ingress (the ingress
// itself is cleared).
using DestinationGroup = pb::BundleCandidates;
using DirectMeasurementContext = pb::DestinationDirectMeasurementContext;

struct RouteAnswer {
  std::optional<TolvApiRoutingSnapshotSummary> routing_snapshot;
  // By destination POP id.
  std::unordered_map<std::string, DestinationGroup> destination_groups;
  // By destination IP text: the `RouteFallbackReason` number (validated).
  std::unordered_map<std::string, std::int32_t> non_routable_destination_ips;
  // By destination POP id.
  std::unordered_map<std::string, DirectMeasurementContext> direct_measurement_contexts;
  std::int32_t fallback_reason = 0;  // validated
};

[[nodiscard]] RouteAnswer convert_route_answer(const pb::RouteByDestinationAddrResponse& answer);
[[nodiscard]] RouteAnswer convert_route_answer(const pb::RouteByDestinationPopResponse& answer);
[[nodiscard]] RouteAnswer convert_route_answer(const pb::RouteByValveSdrResponse& answer);

// "a.b.c.d" of an address as util::SocketAddress::v4_bits() gives it.
[[nodiscard]] std::string ipv4_text(std::uint32_t addr);

// 0 for kinds outside 1..3.
[[nodiscard]] std::int32_t valid_destination_kind(std::int64_t kind);

enum class DirectStrategy : std::uint8_t { Unavailable = 0, SteamworksRelay = 1, RepresentativeNodeEcho = 2 };
[[nodiscard]] DirectStrategy direct_strategy(const DirectMeasurementContext& context);
// Empty texts, no targets, kind 0, the unavailable strategy.
[[nodiscard]] DirectMeasurementContext default_direct_measurement_context();

// ---- usable bundles ----------------------------------------------------------------

// What a route is, shared by every copy of it.
struct RouteInfo {
  std::vector<pb::RouteHop> hops;
  std::string entry_node_id;
  pb::CorvanNodeEndpoint entry;
  util::SocketAddress entry_addr;
  std::uint64_t route_id = 0;
  std::uint32_t hop_count = 0;  // as answered; the hop list's length is not used
};

struct OverlayRoute {
  std::optional<double> full_route_rtt_ms;  // rttMs when finite and > 0
  // The entry node's first mile, the first figure its RTT in ms; empty until filled.
  std::array<std::optional<double>, 4> first_mile_figures{};
  std::optional<double> estimated_rtt_ms;
  std::optional<double> route_cost;
  std::shared_ptr<const RouteInfo> info;
  float route_cost_f32 = 0.0f;
};

struct OverlayBundle {
  std::optional<double> estimated_rtt_ms;
  std::optional<double> cost;
  std::string egress_node_id;
  pb::CorvanNodeEndpoint egress;
  std::vector<OverlayRoute> routes;
  util::SocketAddress egress_addr;
  float cost_f32 = 0.0f;  // every cost comparison uses this
};

struct DestinationBundleSet {
  DirectMeasurementContext direct_measurement_context;
  std::string destination_pop_id;
  std::vector<OverlayBundle> bundles;  // by cost_f32, ascending
  std::int32_t destination_kind = 0;
};

// Points into the set it was taken from: valid while that set lives unchanged (moving
// the set keeps it valid, copying does not carry it over).
struct BundleSelection {
  const OverlayBundle* bundle = nullptr;
  const OverlayRoute* primary = nullptr;
  const OverlayRoute* alternate = nullptr;  // null: none
};

// The set serving one IPv4 destination.
struct DestinationRoute {
  DestinationBundleSet set;
  std::uint32_t addr = 0;  // IPv4, as util::SocketAddress::v4_bits()
};

enum class BundleConversionError : std::uint8_t { EgressMissing, EgressUnparseable };
struct BundleConversionFailure {
  BundleConversionError kind;
  std::string parse_error;  // with EgressUnparseable
};

[[nodiscard]] std::expected<OverlayBundle, BundleConversionFailure> to_overlay_bundle(
    const pb::BundleCandidate& candidate);
// The route's entry endpoint, else its ingress; null without either.
[[nodiscard]] const pb::CorvanNodeEndpoint* route_entry_endpoint(const pb::RouteCandidate& route);
// A route kept with its entry endpoint (the entry, else the ingress) and that endpoint's
// parsed address.
[[nodiscard]] OverlayRoute make_overlay_route(const pb::RouteCandidate& route, const pb::CorvanNodeEndpoint& entry,
                                              const util::SocketAddress& entry_addr);
[[nodiscard]] std::vector<OverlayBundle> retain_usable_bundles(
    const google::protobuf::RepeatedPtrField<pb::BundleCandidate>& candidates);
// The route as an overlay choice carries it; `position` in the choice names it
// ("Path A" first, "?" past "Path Z").
[[nodiscard]] state::OverlayIngressRoute ingress_route(const OverlayRoute& route, std::size_t position);

// The route filter of the routing test overrides.
[[nodiscard]] bool route_passes_overrides(const OverlayRoute& route, const OverlayBundle& bundle,
                                          const state::RoutingTestOverrides& overrides);
[[nodiscard]] bool bundle_has_eligible_route(const state::RoutingTestOverrides& overrides,
                                             const OverlayBundle& bundle);

// Stable insertion under `less`: an item moves before another only when `less` says
// so, so a comparison that NaN makes false stops it there, and every run gives the
// same order (std::stable_sort would need a strict weak order, which NaN breaks).
template <class T, class Less>
void stable_insertion_sort(std::vector<T>& items, Less less) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && less(items[i], items[j - 1])) --j;
    if (j == i) continue;
    T moved = std::move(items[i]);
    for (std::size_t k = i; k > j; --k) items[k] = std::move(items[k - 1]);
    items[j] = std::move(moved);
  }
}

// By cost_f32 with "<", stable; nothing moves past a NaN cost.
void sort_bundles_by_cost(std::vector<OverlayBundle>& bundles);

[[nodiscard]] std::optional<DestinationBundleSet> destination_bundle_set(const RouteAnswer& answer,
                                                                         std::string_view pop_id,
                                                                         const DestinationGroup& group);
[[nodiscard]] std::optional<BundleSelection> select_best_bundle(const DestinationBundleSet& set,
                                                                const state::RoutingTestOverrides& overrides);
// Fallback first; among matching groups the cheapest first bundle, equal costs going to
// the smaller POP id.
[[nodiscard]] std::expected<DestinationRoute, RouteProviderError> pick_route_for_ip(const RouteAnswer& answer,
                                                                                    std::uint32_t addr);
[[nodiscard]] std::expected<DirectMeasurementContext, RouteProviderError> destination_pop_direct_context(
    const RouteAnswer& answer, std::string_view pop_id);

struct SingleDestinationPop {
  std::string pop_id;
  std::int32_t destination_kind = 0;
  friend bool operator==(const SingleDestinationPop&, const SingleDestinationPop&) = default;
};
[[nodiscard]] std::optional<SingleDestinationPop> single_destination_pop(const RouteAnswer& answer);

struct RouteEntryRef {
  std::string entry_node_id;
  util::SocketAddress entry_addr;
  std::uint64_t route_id = 0;
  friend bool operator==(const RouteEntryRef&, const RouteEntryRef&) = default;
};
// The primary's entry, then the alternate's.
[[nodiscard]] std::vector<RouteEntryRef> selection_route_entries(const BundleSelection& selection);

}  // namespace tolv::routing
