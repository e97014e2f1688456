/*
 * Builds protobuf route answers for tests from the bottom up, endpoint into route into bundle into
 * group, with each builder returning a fresh message by value.
 */
#pragma once
// Tests only: small builders of route answers.

#include <cstdint>
#include <string>
#include <vector>

#include "tolv_api_v1.pb.h"

namespace tolv::routing::test {

namespace pb = ::tolv::api::v1;

inline pb::CorvanNodeEndpoint endpoint(std::string node_id, std::string addr) {
  pb::CorvanNodeEndpoint e;
  e.set_node_id(std::move(node_id));
  e.set_addr(std::move(addr));
  return e;
}

// The defaults make a complete, parseable route, so a test names only the fields it varies through
// designated initializers.
struct RouteSpec {
  std::uint64_t id = 1;
  std::string entry_node = "entry";
  std::string entry_addr = "198.51.100.2:7000";
  double rtt_ms = 20.0;
  std::uint32_t hop_count = 3;
  double cost = 1.0;
};

inline pb::RouteCandidate route(const RouteSpec& spec) {
  pb::RouteCandidate r;
  r.set_route_id(spec.id);
  // The entry is attached only when the node id or the address is non-empty; clearing both gives a
  // route with no entry.
  if (!spec.entry_addr.empty() || !spec.entry_node.empty()) *r.mutable_entry() = endpoint(spec.entry_node, spec.entry_addr);
  r.set_rtt_ms(spec.rtt_ms);
  r.set_hop_count(spec.hop_count);
  r.set_cost(spec.cost);
  return r;
}

inline pb::BundleCandidate bundle(std::string egress_node, double cost, const std::vector<RouteSpec>& routes,
                                  std::string egress_addr = "203.0.113.3:7000") {
  pb::BundleCandidate b;
  *b.mutable_egress() = endpoint(std::move(egress_node), std::move(egress_addr));
  b.set_cost(cost);
  for (const RouteSpec& spec : routes) *b.add_routes() = route(spec);
  return b;
}

inline pb::BundleCandidates group(int kind, const std::vector<std::string>& ips,
                                  const std::vector<pb::BundleCandidate>& bundles) {
  pb::BundleCandidates g;
  // The int is cast to DestinationKind unchecked, so tests can pass any number.
  g.set_destination_kind(static_cast<pb::DestinationKind>(kind));
  for (const std::string& ip : ips) g.add_destination_ips(ip);
  for (const auto& b : bundles) *g.add_bundle_candidates() = b;
  return g;
}

}  // namespace tolv::routing::test
