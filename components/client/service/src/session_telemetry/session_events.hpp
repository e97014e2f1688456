#pragma once
// Analytics events of a traffic session built from its active route: the session
// context every session event carries and the session-started event.

#include <cstdint>
#include <optional>
#include <string>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry {

// The session as analytics describe it; an overlay route brings its one bundle with a
// path per route entry. No location and no match id.
[[nodiscard]] ::tolv::api::v1::SessionContext session_context_from_route(
    const ::corvan::client::session_telemetry::v1::ActiveRoute& route);

// A `sessionStarted` event with a fresh id, occurring at `started_at_ms`; the origin
// gives the context its city and country.
[[nodiscard]] ::tolv::api::v1::AnalyticsEvent session_started_event(
    const ::corvan::client::session_telemetry::v1::ActiveRoute& route, std::uint64_t started_at_ms,
    const std::optional<::corvan::client::session_telemetry::v1::SessionOriginContext>& origin,
    const std::optional<std::string>& match_id);

}  // namespace tolv::session_telemetry
