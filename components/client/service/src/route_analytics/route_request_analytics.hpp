#pragma once
// Route request records: what each path that asks the route provider for routes hands to
// route analytics, and the analytics payload such a record becomes.
//
//   record_route_request_completed(*recorder, context, kRouteOutcomeSucceeded,
//                                  std::move(answer), elapsed_ms);

#include <cstdint>
#include <optional>

#include "routing/route_answer.hpp"
#include "state/sessions/route_events.hpp"
#include "state/clock_fwd.hpp"

namespace tolv::api::v1 {
class RouteRequestCompleted;
}  // namespace tolv::api::v1

namespace tolv::state {
class RouteAnalyticsRecorder;
}  // namespace tolv::state

namespace tolv::route_analytics {

// `RouteResponseOutcome` numbers the requesting paths pass.
inline constexpr std::uint32_t kRouteOutcomeSucceeded = 1;
inline constexpr std::uint32_t kRouteOutcomeRequestFailed = 2;
inline constexpr std::uint32_t kRouteOutcomeTimedOut = 3;
inline constexpr std::uint32_t kRouteOutcomeInvalidResponse = 4;

// Copies the context, takes the answer (none when the request failed) and queues the
// record through `record_route_event`, stamped with the wall-clock time of `clock` and the
// recorder's user. Never waits and never fails: a full or closed queue drops the record
// with its WARN.
void record_route_request_completed(state::RouteAnalyticsRecorder& recorder,
                                    const state::RouteRequestAnalyticsContext& context,
                                    std::uint32_t outcome,
                                    std::optional<routing::RouteAnswer> answer,
                                    std::uint64_t elapsed_ms, const state::StateClock& clock);
// The same on the system clock.
void record_route_request_completed(state::RouteAnalyticsRecorder& recorder,
                                    const state::RouteRequestAnalyticsContext& context,
                                    std::uint32_t outcome,
                                    std::optional<routing::RouteAnswer> answer,
                                    std::uint64_t elapsed_ms);

// The `routeRequestCompleted` payload of a record. Pure: groups and non-routable
// destinations come in the answer's map order; a fallback reason without a name
// becomes 0. convert_route_analytics_event makes the event around it.
[[nodiscard]] tolv::api::v1::RouteRequestCompleted route_request_completed_payload(
    const state::RouteRequestRecord& record);

}  // namespace tolv::route_analytics
