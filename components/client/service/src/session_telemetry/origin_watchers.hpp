#pragma once
// Two watchers that fill in where a session's traffic comes from, whether or not the
// telemetry database ever starts: the user's approximate location, asked once per
// process (again every 30 s while every source fails), and the kind of access network
// each traffic session leaves the machine on, classified once per session.
//
//   co_await run_user_location_lookup(state, lookup, token);  // ends after the first answer
//   co_await run_access_network_detection(state, token);      // until cancelled

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "rt/cancellation.hpp"
#include "session_telemetry/location_and_match.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::session_telemetry {

inline constexpr std::chrono::seconds kLocationRetryPeriod{30};
inline constexpr std::chrono::seconds kAccessNetworkTimeout{5};
inline constexpr std::uint32_t kAccessNetworkUnknown = 7;

// Blocking: the access network code (1 to 7) of the route's traffic, or none when there
// is nothing to classify.
using ClassifyAccessNetwork =
    std::function<std::optional<std::uint32_t>(const ::corvan::client::session_telemetry::v1::ActiveRoute&)>;

// A running traffic session (overlay or direct, a valid telemetry id, not listed as
// ended) that has no access network code yet.
[[nodiscard]] bool access_network_detection_due(state::ClientCoreState& state,
                                                const ::corvan::client::session_telemetry::v1::ActiveRoute& route);

// The interface towards the route's game server, as the system would choose it.
[[nodiscard]] std::optional<std::uint32_t> classify_route_access_network(
    const ::corvan::client::session_telemetry::v1::ActiveRoute& route);

// Hands the first location found to the state store, then ends. A null lookup has
// nothing to ask: the task ends at once. Times follow the state store's clock.
boost::asio::awaitable<void> run_user_location_lookup(std::shared_ptr<state::ClientCoreState> state,
                                                      std::shared_ptr<UserLocationLookup> lookup,
                                                      rt::CancellationToken token);

// For each running traffic session (overlay or direct, valid id, no code yet, not
// ended) records the classification's code, or 7 when it fails or takes over 5 s.
// Ends when cancelled or when the active-route watch's publisher is gone.
boost::asio::awaitable<void> run_access_network_detection(std::shared_ptr<state::ClientCoreState> state,
                                                          rt::CancellationToken token,
                                                          ClassifyAccessNetwork classify = {});

}  // namespace tolv::session_telemetry
