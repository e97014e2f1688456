#pragma once
// A Valve relay bulk answer applied to the run: its overlay nodes registered, its
// bundles stored as destination candidates per relay address, and the best bundle of
// every relay POP reported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "routing/route_answer.hpp"
#include "routing/valve_sdr_routes.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::destination_route_store {
class DestinationRouteStore;
}  // namespace tolv::destination_route_store

namespace tolv::runtime {

inline constexpr std::string_view kNoUsableValveSdrRoutes =
    "valve sdr route response contained no usable routes after materialization";

// The answer's POP codes sorted, at most the first five, joined by ",".
std::string valve_sdr_pop_sample(const routing::RouteAnswer& answer);

// `context`: given to every relay destination in place of the answer's; none keeps
// the answer's own.
std::expected<void, std::string> record_valve_sdr_routes(
    state::ClientCoreState& state, destination_route_store::DestinationRouteStore& store,
    const routing::RouteAnswer& answer, const routing::ValveSdrFirstMileTable& first_mile, std::uint64_t elapsed_ms,
    std::uint64_t candidate_count, const std::optional<routing::DirectMeasurementContext>& context = std::nullopt);

// The same under the runtime guard's read side, then the routing policy's
// (apply_valve_sdr_routes_if_current). Outer none: `runtime_identity` is no
// longer the current run's; inner none: the policy moved on from `policy_generation`.
std::optional<std::optional<std::expected<void, std::string>>> record_valve_sdr_routes_if_current(
    state::ClientCoreState& state, std::uint64_t runtime_identity, std::uint64_t policy_generation,
    destination_route_store::DestinationRouteStore& store, const routing::RouteAnswer& answer,
    const routing::ValveSdrFirstMileTable& first_mile, std::uint64_t elapsed_ms, std::uint64_t candidate_count);

}  // namespace tolv::runtime
