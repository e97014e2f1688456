#pragma once
// The start-up bulk answer for the Valve relay points of presence: usable bundles per
// relay IPv4 address, first-mile figures copied into their routes, and one route choice
// per relay address.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing/route_answer.hpp"

namespace tolv::routing {

inline constexpr std::string_view kValveSdrTarget = "tolv_service::routing::by_valve_sdr";

// By relay IPv4 address (util::SocketAddress::v4_bits() form), ascending.
using ValveSdrBundleMap = std::map<std::uint32_t, DestinationBundleSet>;

// Entry node id to its four first-mile figures, the first the RTT in ms.
using ValveSdrFirstMileTable = std::unordered_map<std::string, std::array<double, 4>>;

struct ValveSdrRouteChoice {
  std::uint32_t relay_addr = 0;
  std::optional<double> estimated_rtt_ms;
  std::optional<double> selected_cost;
  std::string relay_pop;
  std::vector<std::string> selected_ingress_nodes;
  std::vector<std::uint64_t> selected_route_ids;
  std::vector<std::optional<double>> selected_full_route_rtts_ms;
  std::vector<std::optional<double>> selected_first_mile_rtts_ms;
  std::optional<std::string> selected_egress_node;
  std::uint64_t bundle_count = 0;
  std::uint64_t total_route_count = 0;
  std::uint64_t selected_route_count = 0;
};

class ValveSdrRouteError {
 public:
  enum class Kind : std::uint8_t {
    EmptyBundle,
    CandidateIngressSetEmpty,
    RateLimited,
    ProtoVersionUnsupported,
    Transport,
    Decode,
  };
  explicit ValveSdrRouteError(Kind kind, std::string error = {}) : kind_(kind), error_(std::move(error)) {}
  Kind kind() const { return kind_; }
  const std::string& error() const { return error_; }  // with Transport and Decode
  [[nodiscard]] std::string display() const;

 private:
  Kind kind_;
  std::string error_;
};

// Unusable parts of the answer are logged (WARN) and skipped. Groups are read in POP
// id order, so the first group listing an address is the same on every run. A later
// group's bundle of an already filed number joins that bundle only when both end at
// the same egress node; otherwise it stays a bundle of its own.
[[nodiscard]] ValveSdrBundleMap parse_valve_sdr_bundles(const RouteAnswer& answer);

void apply_valve_sdr_first_mile(ValveSdrBundleMap& bundles, const ValveSdrFirstMileTable& first_mile);

// One choice per address, sorted: by selected cost (present first), then estimated RTT
// (present first), then relay POP; stable, and nothing moves past a NaN.
[[nodiscard]] std::vector<ValveSdrRouteChoice> finish_valve_sdr_routes(const ValveSdrBundleMap& bundles,
                                                                       const state::RoutingTestOverrides& overrides);

}  // namespace tolv::routing
