/*
 * Reads the active route once and returns its traffic session id and selection time only while the
 * route is overlay or direct, has an id and a nonzero selection time, and the session is not
 * finished.
 */
#include "state/sessions/active_traffic_session.hpp"

#include "state/client_core_state.hpp"

namespace tolv::state {

std::optional<ActiveTrafficSession> active_traffic_session(const ClientCoreState& state) {
  // A single load, so every check and both returned fields come from the same route value.
  const auto route = state.sessions().active_route().load();
  if ((route->state() != kActiveRouteOverlay && route->state() != kActiveRouteDirect) ||
      route->traffic_session_id().empty() || route->selected_at_ms() == 0) {
    return std::nullopt;
  }
  if (state.sessions().is_traffic_session_finished(route->traffic_session_id())) return std::nullopt;
  return ActiveTrafficSession{.traffic_session_id = route->traffic_session_id(),
                              .selected_at_ms = route->selected_at_ms()};
}

}  // namespace tolv::state
